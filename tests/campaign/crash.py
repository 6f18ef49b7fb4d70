"""Crash campaign: `vek start --freq 1` is killed with SIGKILL at seeded random moments (around
the appends of the schedule's slots, and while HTTP queries read the store), then started again,
over and over. Some kills are followed by a torn tail (a prefix of a line without its line feed,
what a write cut short by a power cut leaves), which a signal alone cannot produce.

Acknowledged entries are those the agent announced ("Entry - {...}" on standard output): the
agent logs that line only after the line's write and its fdatasync returned. Promises checked:
  - every acknowledged entry is read back (by `vek log`), equal field for field;
  - the store only ever grows: the bytes before a kill are a prefix of the bytes after it;
  - the readers skip at most one line per kill (only torn tails), and every line written after a
    restart decodes;
  - /v1/entries of a restarted agent serves the same entries as `vek log`.
"""

import collections
import json
import signal
import threading
import time

from harness import (Bxsim, http_get, logged_entries, read_bytes, start_agent,
                     store_lines, vek_log, wait_until)


def scenario():
    return """
[cluster]
name = "crash"
[[namespaces]]
name = "test"
replication_factor = 2
stats = { master_objects = 1000, device_used_bytes = 409600 }
[[nodes]]
count = 2
"""


class QueryLoad:
    """Queries that read the store while the agent is killed."""

    def __init__(self, port):
        self.port = port
        self.done = threading.Event()
        self.answers = 0
        self.thread = threading.Thread(target=self.loop)
        self.thread.start()

    def loop(self):
        routes = ["/v1/entries", "/v1/entries/range/index?start=0&end=10", "/v1/raw-store"]
        i = 0
        while not self.done.is_set():
            status, _ = http_get(self.port, routes[i % len(routes)], timeout=5)
            i += 1
            if status == 200:
                self.answers += 1

    def stop(self):
        self.done.set()
        self.thread.join()


def run(ctx):
    kills = 500 if ctx.full else 20
    bx = Bxsim(ctx, scenario())
    store = ctx.path("store", "vek.store")
    acked = []
    kinds = collections.Counter()
    torn = 0
    queries_answered = 0
    previous = b""
    try:
        for i in range(kills):
            agent, port, first_slot = start_agent(
                ctx, ["start", "-h", bx.seeds(), "--freq", "1", "--store-file", store],
                f"agent-{i % 2}")
            # The fault schedule: a seeded moment around one of the first appends, or a moment
            # while queries are running.
            if ctx.rng.random() < 0.7:
                kinds["during append"] += 1
                moment = first_slot + ctx.rng.randrange(2) + ctx.rng.uniform(-0.005, 0.03)
                load = None
            else:
                kinds["during query"] += 1
                moment = first_slot + ctx.rng.uniform(0.2, 1.5)
                wait_until(lambda: http_get(port, "/v1/ping", timeout=2)[0] == 200, 10)
                load = QueryLoad(port)
            pause = moment - time.time()
            if pause > 0:
                time.sleep(pause)
            status = agent.kill(signal.SIGKILL)
            if load:
                load.stop()
                queries_answered += load.answers
            ctx.check(status in (-9, 137), f"kill {i}: the agent ended with {status} first",
                      agent.stderr()[-3000:])
            acked.extend(logged_entries(agent.stdout()))
            now = read_bytes(store)
            ctx.check(now.startswith(previous),
                      f"kill {i}: bytes written before the kill changed",
                      f"before {len(previous)} bytes, after {len(now)} bytes")
            if ctx.rng.random() < 0.2:
                lines, tail = store_lines(store)
                if lines and not tail:
                    cut = lines[ctx.rng.randrange(len(lines))]
                    with open(store, "ab") as f:
                        f.write(cut[:ctx.rng.randrange(1, len(cut))])
                    torn += 1
            previous = read_bytes(store)

        # One more run, not killed, so the last torn tail (if any) is followed by an append.
        agent, port, _ = start_agent(
            ctx, ["start", "-h", bx.seeds(), "--freq", "1", "--store-file", store], "agent-last")
        count_before = len(store_lines(store)[0])
        ctx.check(wait_until(lambda: len(store_lines(store)[0]) >= count_before + 2, 30),
                  "the last agent did not append", agent.stderr()[-3000:])
        entries, skipped, log_err = vek_log(ctx, store)
        status, body = http_get(port, "/v1/entries", timeout=60)
        agent.kill(signal.SIGTERM)
        acked.extend(logged_entries(agent.stdout()))
    finally:
        bx.stop()

    lines, tail = store_lines(store)
    ctx.check(status == 200, f"/v1/entries answered {status}", body[:500])
    served = json.loads(body)["entries"]
    ctx.check(served[:len(entries)] == entries, "/v1/entries and vek log disagree")
    ctx.check(skipped <= torn and skipped <= kills,
              f"{skipped} lines skipped for {torn} torn tails and {kills} kills", log_err[-3000:])
    ctx.check(len(entries) + skipped == len(lines),
              f"{len(lines)} lines, {len(entries)} entries read, {skipped} skipped")
    readable = collections.Counter(json.dumps(e, sort_keys=True) for e in entries)
    missing = [a for a in acked if readable[json.dumps(a, sort_keys=True)] == 0]
    ctx.check(not missing, f"{len(missing)} acknowledged entries are missing",
              "\n".join(json.dumps(m) for m in missing[:5]))
    ctx.figures.update({
        "kills": kills,
        "kills by moment": dict(kinds),
        "torn tails added": torn,
        "lines skipped by readers": skipped,
        "acknowledged entries": len(acked),
        # Written but not announced: the kill fell between the write and its log line.
        "entries stored but not announced": len(entries) - len(acked),
        "entries read back": len(entries),
        "store lines": len(lines),
        "lost acknowledged entries": len(missing),
        "queries answered before kills": queries_answered,
    })
