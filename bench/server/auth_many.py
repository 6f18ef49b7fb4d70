#!/usr/bin/env python3
"""First logins, the log and the server's memory under attacks from many addresses, for one or
more builds in one run (a build before a change beside the one after it). Each scenario starts a
fresh development server (`start --server-only`) with TLS and basic authentication (bcrypt cost
10), listening on 127.0.0.1 only; the attackers run on the same machine at the server's own
niceness, each address bound on 127.0.0.0/8.

Attack scenarios (no attacker ever has a right credential):
  none                    no attack
  wrong-500               500 addresses, one kept-alive connection each, a known user's wrong
                          password as fast as answered
  unknown-500             500 addresses, random unknown users
  wrong-20x5              20 addresses, 5 connections each, wrong passwords
  newconn-100             100 addresses, a new TLS connection for every request
  shared-nat              one address, 5 connections, wrong passwords; the new clients below
                          come from that same address (a shared NAT)
During each, from 2 s after the attack began:
  first login             every 0.5 s a new client (its own address, never seen, its own user and
                          password, not yet remembered by the server) opens a TLS connection and
                          asks /v1/ping once: success is a 200 within 10 s; the time is from the
                          connect to the answer's end
  cached                  a client whose password the server remembers asks /metrics every 0.5 s
                          on one kept-alive connection
Other scenarios:
  log-8k                  10 s of requests without credentials, 8 KB targets, from 4 kept-alive
                          connections: bytes the server wrote to its log meanwhile
  half-open               2,000 connections from 10 addresses each send a ClientHello and
                          nothing more: the server's RSS before, at its highest while they are
                          open (5 s), and 30 s after they closed

  bench/server/auth_many.py [--seconds S] [--only NAME]... [LABEL=BUILD_DIR ...]
  (default: 20 s per attack scenario, every scenario, build=build)
Prints one line per build and scenario, then a Markdown table of them.
"""

import argparse
import collections
import multiprocessing
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "campaign"))
from harness import KeepAlive, basic, bcrypt_hash, free_port, percentile  # noqa: E402
from floods import (client_hello, flood, loopback, rss_kib,  # noqa: E402
                    self_signed, tls_ask)

USER = "prometheus"
PASSWORD = "scrape-password-1234"
# (addresses, connections per address, kind of credential, a new connection per request)
ATTACKS = {
    "none": None,
    "wrong-500": (500, 1, "wrong", False),
    "unknown-500": (500, 1, "unknown", False),
    "wrong-20x5": (20, 5, "wrong", False),
    "newconn-100": (100, 1, "wrong", True),
    # The new clients come from the attacker's own address (a shared NAT).
    "shared-nat": (1, 5, "wrong", False),
}
OTHERS = ["log-8k", "half-open"]
ATTACKER_PROCESSES = 2
PROBE_PAUSE = 0.5


def plans(attack):
    """The attack's connections, split between the attacker processes."""
    addresses, per_address, kind, new_connection = attack
    every = [(loopback(1, i), kind, new_connection) for i in range(addresses)
             for _ in range(per_address)]
    return [every[part::ATTACKER_PROCESSES] for part in range(ATTACKER_PROCESSES)]


class Server:
    """A development server with TLS and basic authentication in a scratch folder."""

    def __init__(self, vek_dev, users_file, folder):
        self.folder = folder
        for name in ("cert.pem", "key.pem"):
            os.link(os.path.join(os.path.dirname(users_file), name), os.path.join(folder, name))
        web = os.path.join(folder, "web.yml")
        with open(users_file) as f:
            users = f.read()
        with open(web, "w") as f:
            f.write("tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n" + users)
        os.chmod(web, 0o600)
        store = os.path.join(folder, "vek.store")
        open(store, "w").close()
        empty = os.path.join(folder, "empty.conf")  # the machine's configuration takes no part
        open(empty, "w").close()
        self.log_paths = [os.path.join(folder, "vek.out"), os.path.join(folder, "vek.err")]
        self.port = free_port()
        self.proc = subprocess.Popen(
            [vek_dev, "--config-file", empty, "start", "--server-only", "--store-file", store,
             "--agent-address", "127.0.0.1", "-a", str(self.port), "--web-config-file", web],
            stdout=open(self.log_paths[0], "w"), stderr=open(self.log_paths[1], "w"))
        deadline = time.monotonic() + 20
        while tls_ask(self.port, "127.0.0.1", "/v1/ping", basic(USER, PASSWORD))[0] != 200:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                self.stop()
                sys.exit(f"{vek_dev}: the server did not answer")
            time.sleep(0.1)

    def log_bytes(self):
        return sum(os.path.getsize(p) for p in self.log_paths)

    def rss_kb(self):
        return rss_kib(self.proc.pid)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def first_logins(port, seconds, shared, out):
    """A new client every PROBE_PAUSE s, each with its own user and password and its own address,
    or with the attacker's when `shared`."""
    got = []
    next_at = time.monotonic()
    end = next_at + seconds
    i = 0
    while time.monotonic() < end:
        source = loopback(1, 0) if shared else loopback(2, i)
        got.append(tls_ask(port, source, "/v1/ping", basic(f"client{i}", f"secret-{i}")))
        i += 1
        next_at += PROBE_PAUSE
        time.sleep(max(0.0, next_at - time.monotonic()))
    out.put(("first", got))


def cached(port, seconds, out):
    """The remembered client on one kept-alive TLS connection."""
    got = []
    conn = KeepAlive(port, loopback(3, 0), tls=True)
    next_at = time.monotonic()
    end = next_at + seconds
    while time.monotonic() < end:
        start = time.perf_counter()
        status = conn.ask("/metrics", basic(USER, PASSWORD))
        got.append((status, time.perf_counter() - start))
        next_at += PROBE_PAUSE
        time.sleep(max(0.0, next_at - time.monotonic()))
    conn.close()
    out.put(("cached", got))


def spawn(target, *args):
    p = multiprocessing.Process(target=target, args=args)
    p.start()
    return p


def summary(got):
    """Success share, p50 and p99 in ms of (status, seconds) pairs."""
    if not got:
        return {"success": 0.0, "p50": float("nan"), "p99": float("nan"), "n": 0, "statuses": {}}
    ms = [s * 1000 for _, s in got]
    return {"success": 100.0 * sum(status == 200 for status, _ in got) / len(got),
            "p50": percentile(ms, 50), "p99": percentile(ms, 99), "n": len(got),
            "statuses": dict(collections.Counter(status for status, _ in got))}


def run_attack(vek_dev, users, folder, plan, seconds):
    server = Server(vek_dev, users, folder)
    try:
        out = multiprocessing.Queue()
        procs = []
        lead = 2.0 if ATTACKS[plan] else 0.0
        if ATTACKS[plan]:
            procs = [spawn(flood, server.port, part, seconds + lead + 1, n, out)
                     for n, part in enumerate(plans(ATTACKS[plan]))]
            time.sleep(lead)  # the attack is under way before the clients come
        log_before = server.log_bytes()
        clients = [spawn(first_logins, server.port, seconds, plan == "shared-nat", out),
                   spawn(cached, server.port, seconds, out)]
        results = collections.defaultdict(list)
        attack_counts = collections.Counter()
        for _ in range(len(clients) + len(procs)):
            kind, value = out.get()
            if kind == "attack":
                attack_counts.update(value)
            else:
                results[kind] = value
        for p in clients + procs:
            p.join()
        return {"first": summary(results["first"]), "cached": summary(results["cached"]),
                "attackers": dict(attack_counts),
                "log": server.log_bytes() - log_before, "alive": server.proc.poll() is None}
    finally:
        server.stop()


def run_log(vek_dev, users, folder, seconds=10):
    server = Server(vek_dev, users, folder)
    try:
        before = server.log_bytes()
        counts = flood(server.port, [(loopback(5, i), "none", False) for i in range(4)], seconds,
                       0)
        time.sleep(0.5)  # what the server still writes about the last requests
        return {"log": server.log_bytes() - before, "requests": sum(counts.values()),
                "answers": counts}
    finally:
        server.stop()


def run_half_open(vek_dev, users, folder, count=2000, sources=10, hold=5.0, after=30.0):
    server = Server(vek_dev, users, folder)
    socks = []
    try:
        time.sleep(1)
        before = server.rss_kb()
        for i in range(count):
            s = socket.socket()
            s.bind((loopback(4, i % sources), 0))
            s.settimeout(5)
            try:
                s.connect(("127.0.0.1", server.port))
                s.sendall(client_hello())
            except OSError:
                pass
            socks.append(s)
        peak = server.rss_kb()
        held_until = time.monotonic() + hold
        while time.monotonic() < held_until:
            peak = max(peak, server.rss_kb())
            time.sleep(0.1)
        for s in socks:
            s.close()
        socks = []
        closed_at = time.monotonic()
        while time.monotonic() < closed_at + after:
            time.sleep(0.5)
        return {"before": before / 1024, "peak": peak / 1024, "after": server.rss_kb() / 1024,
                "ping": tls_ask(server.port, "127.0.0.1", "/v1/ping",
                                 basic(USER, PASSWORD))[0]}
    finally:
        for s in socks:
            s.close()
        server.stop()


def make_users(folder, probes):
    """The web configuration's users (the remembered client and one per first-login probe, bcrypt
    cost 10) and a certificate, in `folder`; returns the users file."""
    self_signed(folder)
    with multiprocessing.Pool(2) as pool:
        hashes = pool.starmap(bcrypt_hash, [(PASSWORD, 10)] +
                              [(f"secret-{i}", 10) for i in range(probes)])
    path = os.path.join(folder, "users.yml")
    with open(path, "w") as f:
        f.write("basic_auth_users:\n")
        f.write(f"  {USER}: {hashes[0]}\n")
        for i, h in enumerate(hashes[1:]):
            f.write(f"  client{i}: {h}\n")
    return path


def line(label, name, r):
    if "first" in r:
        f, c = r["first"], r["cached"]
        attackers = " ".join(f"{k}={v}" for k, v in sorted(r["attackers"].items(), key=str))
        return (f"{label} {name} first_success={f['success']:.0f}% first_p50_ms={f['p50']:.0f} "
                f"first_p99_ms={f['p99']:.0f} first_n={f['n']} first_statuses={f['statuses']} "
                f"cached_success={c['success']:.0f}% "
                f"cached_p99_ms={c['p99']:.0f} log_bytes={r['log']} alive={r['alive']} "
                f"attackers: {attackers}")
    if "requests" in r:
        return f"{label} {name} log_bytes={r['log']} requests={r['requests']} answers={r['answers']}"
    return (f"{label} {name} rss_before_mb={r['before']:.1f} rss_peak_mb={r['peak']:.1f} "
            f"rss_after_30s_mb={r['after']:.1f} ping_after={r['ping']}")


def cell(r):
    if "first" in r:
        f, c = r["first"], r["cached"]
        return (f"{f['success']:.0f} % ({f['p50']:.0f} / {f['p99']:.0f} ms); "
                f"cached {c['success']:.0f} %")
    if "requests" in r:
        return f"{r['log'] / 1024:.0f} KB for {r['requests']} requests"
    return f"{r['before']:.0f} → {r['peak']:.0f} → {r['after']:.0f} MB"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--only", action="append", choices=list(ATTACKS) + OTHERS,
                        help="a scenario to run (again for more); default: every one")
    parser.add_argument("builds", nargs="*", default=["build=build"])
    args = parser.parse_args()
    builds = []
    for b in args.builds:
        label, _, folder = b.partition("=")
        vek_dev = os.path.join(folder or label, "tests", "support", "vek_dev")
        if not os.access(vek_dev, os.X_OK):
            sys.exit(f"no {vek_dev}: build the target vek_dev first")
        builds.append((label, vek_dev))
    names = args.only or list(ATTACKS) + OTHERS
    tmp = tempfile.mkdtemp(prefix="vek-auth-many-")
    users = make_users(tmp, int(args.seconds / PROBE_PAUSE) + 4)
    results = {}
    for name in names:
        for label, vek_dev in builds:  # the builds side by side, scenario by scenario
            folder = tempfile.mkdtemp(dir=tmp)
            if name in ATTACKS:
                r = run_attack(vek_dev, users, folder, name, args.seconds)
            elif name == "log-8k":
                r = run_log(vek_dev, users, folder)
            else:
                r = run_half_open(vek_dev, users, folder)
            results[(label, name)] = r
            print(line(label, name, r), flush=True)
    print()
    print("| scenario | " + " | ".join(label for label, _ in builds) + " |")
    print("|---" * (len(builds) + 1) + "|")
    for name in names:
        print(f"| {name} | " + " | ".join(cell(results[(label, name)]) for label, _ in builds)
              + " |")


if __name__ == "__main__":
    main()
