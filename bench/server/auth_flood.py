#!/usr/bin/env python3
"""The legitimate scrape under an authentication flood, beside the same scrape unattacked, in
one run. The development build's server alone (`start --server-only`) with basic
authentication (one user, bcrypt cost 10), listening on 127.0.0.1 only:

  baseline: a client with the right password asks /metrics (and /v1/ping, /v1/entries) every
            0.5 s;
  attack:   the same client, while 64 connections from 127.0.0.1 send wrong passwords as fast
            as they are answered and 8 more addresses (127.0.0.2..9) cycle random unknown users.

Prints one line per phase and route: p50 and p99 in ms and the share of 200 answers, then the
attackers' answers by status. The attackers run on the same machine and take processor time of
their own; AUTH_FLOOD_ATTACK_NICE=n runs them at that niceness to see the server's part alone.
  bench/server/auth_flood.py [BUILD_DIR] [SECONDS] [WRONG_PASSWORD_CONNECTIONS]
  (default: build 20 64)
"""

import multiprocessing
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

# The campaign's kept-alive client and basic authentication helpers.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "campaign"))
from harness import KeepAlive, basic, bcrypt_hash, free_port, percentile  # noqa: E402

USER = "prometheus"
PASSWORD = "scrape-password-1234"
ROUTES = ["/metrics", "/v1/ping", "/v1/entries"]


def scrape(port, seconds, out):
    """The legitimate client: every 0.5 s each route once, on one keep-alive connection."""
    conn = KeepAlive(port)
    auth = basic(USER, PASSWORD)
    figures = {r: [] for r in ROUTES}
    end = time.monotonic() + seconds
    next_at = time.monotonic()
    while time.monotonic() < end:
        for route in ROUTES:
            start = time.perf_counter()
            status = conn.ask(route, auth)
            figures[route].append((status, (time.perf_counter() - start) * 1000))
        next_at += 0.5
        time.sleep(max(0.0, next_at - time.monotonic()))
    conn.close()
    out.put(figures)


def attack(port, seconds, wrong, out):
    """`wrong` connections from 127.0.0.1 with a wrong password and one per address 127.0.0.2..9
    cycling random unknown users, each sending as soon as it is answered."""
    os.nice(int(os.environ.get("AUTH_FLOOD_ATTACK_NICE", "0")))
    stop = time.monotonic() + seconds
    counts = {}
    lock = threading.Lock()

    def loop(source, make):
        conn = KeepAlive(port, source)
        local = {}
        while time.monotonic() < stop:
            status = conn.ask("/metrics", make())
            local[status] = local.get(status, 0) + 1
        conn.close()
        with lock:
            for k, v in local.items():
                counts[k] = counts.get(k, 0) + v

    rng = random.Random(7)
    threads = [threading.Thread(target=loop, args=("127.0.0.1", lambda: basic(USER, "wrong")))
               for _ in range(wrong)]
    threads += [threading.Thread(
        target=loop, args=(f"127.0.0.{2 + i}",
                           lambda: basic(f"user{rng.randrange(1 << 30)}", "guess")))
        for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.put(counts)


def report(phase, figures):
    for route in ROUTES:
        got = figures[route]
        ok = [ms for status, ms in got if status == 200]
        share = 100.0 * len(ok) / len(got) if got else 0.0
        all_ms = [ms for _, ms in got]
        print(f"{phase} {route} p50_ms={percentile(all_ms, 50):.1f} "
              f"p99_ms={percentile(all_ms, 99):.1f} success={share:.0f}% requests={len(got)}")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    wrong = int(sys.argv[3]) if len(sys.argv) > 3 else 64
    vek_dev = os.path.join(build, "tests", "support", "vek_dev")
    if not os.access(vek_dev, os.X_OK):
        sys.exit(f"no {vek_dev}: build the target vek_dev first")
    tmp = tempfile.mkdtemp(prefix="vek-auth-flood-")
    web = os.path.join(tmp, "web.yml")
    with open(web, "w") as f:
        f.write(f"basic_auth_users:\n  {USER}: {bcrypt_hash(PASSWORD, 10)}\n")
    os.chmod(web, 0o600)
    open(os.path.join(tmp, "vek.store"), "w").close()  # an empty store: /v1/entries answers 200
    port = free_port()
    # An empty configuration file: the machine's /etc/brontavix/bxtools.conf takes no part.
    empty = os.path.join(tmp, "empty.conf")
    open(empty, "w").close()
    server = subprocess.Popen(
        [vek_dev, "--config-file", empty, "start", "--server-only",
         "--store-file", os.path.join(tmp, "vek.store"), "--agent-address", "127.0.0.1",
         "-a", str(port), "--web-config-file", web],
        stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "vek.err"), "w"))
    try:
        deadline = time.monotonic() + 10
        while KeepAlive(port, timeout=1).ask("/v1/ping", basic(USER, PASSWORD)) != 200:
            if time.monotonic() > deadline:
                sys.exit("the server did not answer")
            time.sleep(0.1)
        out = multiprocessing.Queue()
        base = multiprocessing.Process(target=scrape, args=(port, seconds, out))
        base.start()
        baseline = out.get()
        base.join()
        attackers = multiprocessing.Process(target=attack, args=(port, seconds + 1, wrong, out))
        attackers.start()
        time.sleep(1)  # the attack is under way before the scrape starts
        scraper = multiprocessing.Process(target=scrape, args=(port, seconds, out))
        scraper.start()
        results = [out.get(), out.get()]
        scraper.join()
        attackers.join()
        attacked = next(r for r in results if "/metrics" in r)
        counts = next(r for r in results if "/metrics" not in r)
        print(f"server vek basic auth, bcrypt cost 10; {seconds:.0f} s per phase; "
              f"attack: {wrong} wrong-password connections + 8 addresses of unknown users")
        report("baseline", baseline)
        report("attack", attacked)
        print("attackers " + " ".join(f"{k if k is not None else 'failed'}={v}"
                                      for k, v in sorted(counts.items(), key=str)))
    finally:
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
