"""Disk faults under a running agent: the store's file system fills up, then becomes read-only.
While a fault lasts each cycle logs an error and writes nothing readable; once the fault ends the
next cycle writes a readable entry, and nothing written before the fault is changed or lost (a
write cut short by the full disk leaves at most one torn line, which readers skip). The
missed-sample counters stay as the cluster's answers set them: a sample lost to the store is
logged, not counted as missed; /metrics counts it in vek_store_failures_total.

As root the store lives on a small tmpfs of its own (filled with a file, remounted read-only).
Otherwise the store path is a symbolic link that is pointed at /dev/full while the disk is
"full", and the store file is made read-only with chmod (which does not stop root, so that part
is skipped for a root user who may not mount)."""

import errno
import json
import os
import subprocess
import time

from harness import (Bxsim, entry_seconds, http_get, one_node_scenario, read_bytes, start_agent,
                     store_lines, vek_log, wait_until)


class Tmpfs:
    """A 64 KiB tmpfs holding the store."""

    def __init__(self, ctx):
        self.mnt = ctx.path("mnt")
        os.makedirs(self.mnt)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", self.mnt],
                           capture_output=True, text=True)
        self.ok = r.returncode == 0
        self.why = r.stderr.strip()
        self.store = os.path.join(self.mnt, "sub", "vek.store")
        self.real = self.store
        self.filler = os.path.join(self.mnt, "filler")

    def fill(self):
        with open(self.filler, "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise

    def unfill(self):
        os.remove(self.filler)

    def read_only(self, on):
        subprocess.run(["mount", "-o", "remount," + ("ro" if on else "rw"), self.mnt], check=True)

    def close(self):
        subprocess.run(["umount", "-l", self.mnt], capture_output=True)


class DevFull:
    """The store path as a link: to the real file, or to /dev/full while the disk is "full"."""

    def __init__(self, ctx):
        os.makedirs(ctx.path("store"))
        self.store = ctx.path("store", "vek.store")
        self.real = ctx.path("store", "real.store")
        open(self.real, "ab").close()
        self.point(self.real)
        self.ok = True

    def point(self, target):
        tmp = self.store + ".new"
        os.symlink(target, tmp)
        os.replace(tmp, self.store)

    def fill(self):
        self.point("/dev/full")

    def unfill(self):
        self.point(self.real)

    def read_only(self, on):
        os.chmod(self.real, 0o444 if on else 0o644)

    def close(self):
        pass


def run(ctx):
    disk = Tmpfs(ctx) if os.geteuid() == 0 else None
    if disk is not None and not disk.ok:
        print(f"tmpfs cannot be mounted ({disk.why}); using /dev/full instead", flush=True)
        disk = None
    variant = "tmpfs" if disk else "/dev/full link"
    disk = disk or DevFull(ctx)
    rounds = 5 if ctx.full else 1
    bx = Bxsim(ctx, one_node_scenario("disk"))
    agent, port, _ = start_agent(
        ctx, ["start", "-h", bx.seeds(), "--freq", "1", "--store-file", disk.store], "agent")
    figures = {"variant": variant, "rounds": rounds, "failed cycles logged": 0}
    try:

        def entries_after(moment):
            entries, skipped, _ = vek_log(ctx, disk.real)
            return [e for e in entries if entry_seconds(e) >= moment]

        def store_failures():
            status, body = http_get(port, "/metrics")
            ctx.check(status == 200, f"/metrics answered {status}")
            for line in body.decode().splitlines():
                if line.startswith("vek_store_failures_total{"):
                    return float(line.rsplit(" ", 1)[1])
            ctx.check(False, "/metrics has no vek_store_failures_total", body[-2000:])

        def error_lines():
            return [l for l in agent.stderr().splitlines() if "level=error" in l]

        def fault(name, start, stop, expect):
            """Runs one fault: at least two failed cycles, then a readable entry after it."""
            ctx.check(wait_until(lambda: len(store_lines(disk.real)[0]) >= 2, 30),
                      "no entries before the fault", agent.stderr()[-3000:])
            before_bytes = read_bytes(disk.real)
            before, skipped_before, _ = vek_log(ctx, disk.real)
            marked = len(error_lines())
            health_before = json.loads(http_get(port, "/v1/health")[1])
            failures_before = store_failures()
            start()
            logged = wait_until(lambda: len(error_lines()) >= marked + 2, 30)
            new = error_lines()[marked:]
            ctx.check(logged, f"{name}: the failed cycles logged no errors", agent.stderr()[-3000:])
            ctx.check(any(expect in l.lower() for l in new), f"{name}: no error says {expect!r}",
                      "\n".join(new[:5]))
            ctx.check(wait_until(lambda: store_failures() >= failures_before + 2, 30),
                      f"{name}: vek_store_failures_total did not count the failed cycles "
                      f"(from {failures_before} to {store_failures()})")
            status, body = http_get(port, "/v1/health")
            health = json.loads(body)
            # A sample lost to the store is logged, not counted: the counters follow the
            # cluster's answers only, and the cluster is healthy here.
            ctx.check(all(health[k] == health_before[k] for k in
                          ("recent_missed_since_start", "total_missed_since_start")),
                      f"{name}: the missed-sample counters moved: {health_before} -> {health}")
            # (Through the /dev/full link the store would read as endless zero bytes.)
            status_entries = http_get(port, "/v1/entries")[0] if disk.real == disk.store else 200
            ctx.check(status == 200 and status_entries == 200,
                      f"{name}: the API stopped answering while the disk failed")
            stop()
            returned = time.time()
            ctx.check(wait_until(lambda: entries_after(returned), 30),
                      f"{name}: no readable entry after the fault ended", agent.stderr()[-3000:])
            after, skipped, log_err = vek_log(ctx, disk.real)
            ctx.check(read_bytes(disk.real).startswith(before_bytes),
                      f"{name}: bytes written before the fault changed")
            ctx.check(after[:len(before)] == before, f"{name}: entries before the fault changed")
            ctx.check(skipped - skipped_before <= 1,
                      f"{name}: {skipped - skipped_before} more lines skipped (at most one torn "
                      f"line)", log_err[-2000:])
            figures["failed cycles logged"] += len(error_lines()) - marked
            figures.setdefault(f"{name}: health during the fault", health)
            figures[f"{name}: vek_store_failures_total"] = store_failures()
            figures.setdefault(f"{name}: first error", new[0][:200])

        for _ in range(rounds):
            fault("full disk", disk.fill, disk.unfill, "no space left on device")
            if isinstance(disk, DevFull) and os.geteuid() == 0:
                figures["read-only"] = "skipped: root ignores file modes and may not mount"
                continue
            refusal = "read-only file system" if isinstance(disk, Tmpfs) else "permission denied"
            fault("read-only", lambda: disk.read_only(True), lambda: disk.read_only(False),
                  refusal)
        entries, skipped, _ = vek_log(ctx, disk.real)
        lines, tail = store_lines(disk.real)
        ctx.check(len(entries) + skipped == len(lines) and skipped <= rounds,
                  f"{len(lines)} lines, {len(entries)} read, {skipped} skipped")
        figures.update({"entries": len(entries), "store lines": len(lines),
                        "torn lines skipped": skipped})
    finally:
        agent.kill()
        bx.stop()
        disk.close()
    ctx.figures.update(figures)

