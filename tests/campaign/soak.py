"""Soak under faults: `vek start --freq 1` against a misbehaving simulated cluster while HTTP
clients query without pause. Afterwards the store holds one readable entry per schedule slot,
error entries name the failing nodes, /v1/health agrees with the store, and the agent's threads,
descriptors and memory did not grow between the first and the last part of the run."""

import collections
import json
import re
import statistics
import threading
import time

from harness import (Bxsim, entry_seconds, http_get, start_agent, ping_answers, store_lines,
                     vek_log, wait_until)

PASSWORD = "soak-Pw-41c7e2"
NODES = 4

# Faults that make the named node fail the cycle's queries while they last.
NODE_FAULTS = ["hang", "drop", "close-after", "garbage", "oversized"]
# Faults whose entries need not name a node: error lines instead of answers (an answer without
# the asked name reads as an empty value, so the node's figures are missing, not failing), a
# member that disagrees on the cluster key, logins refused, sessions expired.
OTHER_FAULTS = ["error", "key", "login", "expire", "join"]
# A member leaves and comes back at the same address: its errors name it while it is away.
MEMBER_FAULTS = ["leave"]

# Tolerances of the resource comparison (medians of the first and last windows).
THREAD_SLACK = 2
FD_SLACK = 4
RSS_FACTOR = 1.25
RSS_SLACK_KIB = 4096


def scenario():
    return f"""
[cluster]
name = "soak"
security = true
[users]
admin = "{PASSWORD}"
[[namespaces]]
name = "test"
replication_factor = 2
stats = {{ master_objects = 1000, device_used_bytes = 409600 }}
[[nodes]]
count = {NODES}
"""


class Queries:
    """HTTP clients querying every route of the API until stopped."""

    ROUTES = ["/v1/ping", "/v1/health", "/v1/entries", "/v1/entries/range/index?start=0&end=3",
              "/v1/entries/range/time?start=2000-01-01T00:00:00Z",
              "/v1/entries?key=level&val=error",
              "/v1/raw-store"]

    def __init__(self, port, clients=2):
        self.port = port
        self.served = collections.Counter()
        self.failures = []
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.loop, args=(i,)) for i in range(clients)]
        for t in self.threads:
            t.start()

    def loop(self, offset):
        i = offset
        while not self.stop.is_set():
            route = self.ROUTES[i % len(self.ROUTES)]
            i += 1
            status, body = http_get(self.port, route, timeout=30)
            ok = status == 200
            if ok and route.startswith("/v1/entries"):
                doc = json.loads(body)
                ok = doc["count"] == len(doc["entries"])
            if ok:
                self.served[route.split("?")[0]] += 1
            else:
                self.failures.append((route, status, body[:300]))

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join()


class Sampler:
    """The agent's threads, descriptors and memory once a second."""

    def __init__(self, agent):
        self.agent = agent
        self.samples = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.loop)
        self.thread.start()

    def loop(self):
        while not self.stop.wait(1.0):  # the sampling period
            self.samples.append((time.time(), self.agent.figures()))

    def window(self, start, end):
        return [f for t, f in self.samples if start <= t < end]

    def finish(self):
        self.stop.set()
        self.thread.join()


def apply_fault(ctx, bx, kind, name, members):
    """Starts fault `kind` on member `name`; returns the commands that undo it."""
    rng = ctx.rng
    if kind in ("hang", "drop"):
        bx.must(f"fault {name} {kind} on")
        bx.must(f"close {name}")  # these act on new connections: end the open ones
        return [f"fault {name} {kind} off"]
    if kind == "garbage":
        bx.must(f"fault {name} garbage on")
        return [f"fault {name} garbage off"]
    if kind == "close-after":
        bx.must(f"fault {name} close-after {rng.randrange(1, 40)}")
        return [f"fault {name} close-after off"]
    if kind == "oversized":
        bx.must(f"fault {name} oversized {rng.choice([200_000_000, 1 << 40])}")
        return [f"fault {name} oversized off"]
    if kind == "error":
        bx.must(f"fault {name} error ERROR:4:simulated-node-failure")
        return [f"fault {name} error off"]
    if kind == "key":
        bx.must(f"key {name} 0000DEADBEEF")
        return [f"key {name} reset"]
    if kind in ("login", "expire"):
        if kind == "login":
            bx.must("user remove admin")
        bx.must("sessions expire")
        for member in members:  # new connections must authenticate again
            bx.must(f"close {member}")
        return [f"user add admin {PASSWORD}"] if kind == "login" else []
    if kind == "join":  # a new member, announced to the others, leaves again afterwards
        reply = bx.must("join")
        return [f"leave {reply.split()[1]}"]
    if kind == "leave":
        port = bx.nodes[name].rsplit(":", 1)[1]
        bx.must(f"leave {name}")
        return [f"join {name} {port}"]
    raise ValueError(kind)


def match_slots(times, first_slot, last_slot, max_lag):
    """Pairs the sorted entry times with the slots in order; returns the first mismatch or None."""
    slots = list(range(first_slot, last_slot + 1))
    if len(times) != len(slots):
        return f"{len(times)} entries for {len(slots)} slots"
    for t, s in zip(sorted(times), slots):
        if not s <= t <= s + max_lag:
            return f"entry at {t} cannot be the entry of slot {s}"
    return None


def run(ctx):
    full = ctx.full
    # Seconds: settling after start, the first window, the faults, the last window.
    settle, warm, storm, cool = (20, 60, 200, 60) if full else (3, 4, 14, 4)
    bx = Bxsim(ctx, scenario())
    members = list(bx.nodes)
    addresses = dict(bx.nodes)
    store = ctx.path("store", "vek.store")
    agent, port, first_slot = start_agent(
        ctx, ["start", "-h", bx.seeds(), "-U", "admin", "-P", "env:SOAK_PASSWORD", "--freq", "1",
              "--store-file", store], "agent", env={"SOAK_PASSWORD": PASSWORD})
    first_slot = int(first_slot)
    ctx.check(ping_answers(port, 10), "the agent's API did not answer")
    queries = Queries(port)
    sampler = Sampler(agent)
    faults = collections.Counter()
    phases = []
    try:
        time.sleep(settle)  # calm: the process reaches its working size
        begin = time.time()
        first_window = (begin, begin + warm)
        time.sleep(warm)  # calm: the first measuring window
        kinds = NODE_FAULTS + OTHER_FAULTS + MEMBER_FAULTS
        deck = []
        while time.time() < begin + warm + storm:
            if not deck:  # every kind once per round, in a seeded order
                deck = ctx.rng.sample(kinds, len(kinds))
            kind = deck.pop()
            name = ctx.rng.choice(members)
            start = time.time()
            undo = apply_fault(ctx, bx, kind, name, members)
            time.sleep(ctx.rng.uniform(2, 5) if full else ctx.rng.uniform(1.5, 3))  # the schedule
            for line in undo:
                bx.must(line)
            phases.append({"kind": kind, "node": name, "address": addresses[name],
                           "start": start, "end": time.time()})
            faults[kind] += 1
            time.sleep(ctx.rng.uniform(1, 3) if full else ctx.rng.uniform(0.5, 1.5))
        # Calm again: wait for healthy entries before the last measuring window.
        def healthy_tail():
            lines, _ = store_lines(store)
            entries, _, _ = vek_log(ctx, store) if lines else ([], 0, "")
            return len(entries) >= 3 and all(e["level"] == "info" for e in entries[-3:])
        ctx.check(wait_until(healthy_tail, 150, step=1),
                  "the agent did not recover after the faults", agent.stderr()[-6000:])
        last_start = time.time()
        time.sleep(cool)  # the last measuring window
        # End half-way between two slots, when no healthy cycle is running.
        now = time.time()
        time.sleep((int(now) + 1.5) - now)
        health_status, health_body = http_get(port, "/v1/health")
        kill_time = time.time()
        last_window = (last_start, kill_time)
    finally:
        queries.finish()
        sampler.finish()
        status = agent.kill()
        bx.stop()

    ctx.check(status == 128 + 9 or status == -9, f"agent ended on its own (status {status})",
              agent.stderr()[-4000:])
    lines, tail = store_lines(store)
    entries, skipped, log_err = vek_log(ctx, store)
    ctx.check(tail == b"", "the store ends in a torn line", repr(tail[:200]))
    ctx.check(skipped == 0 and len(entries) == len(lines),
              f"{skipped} of {len(lines)} store lines do not decode", log_err[-3000:])
    times = [entry_seconds(e) for e in entries]
    mismatch = match_slots(times, first_slot, int(kill_time - 0.5), max_lag=60)
    ctx.check(mismatch is None, f"not one entry per slot: {mismatch}",
              f"first slot {first_slot}, end {kill_time}, times {times}")

    errors = [e for e in entries if e["level"] == "error"]
    ctx.check(all(e["errors"] for e in errors), "an error entry without error texts")
    ctx.check(all(not e["errors"] for e in entries if e["level"] == "info"),
              "an info entry with error texts")
    # Every node fault shows in some error entry that names the node.
    for p in phases:
        if p["kind"] not in NODE_FAULTS + MEMBER_FAULTS:
            continue
        named = [e for e in errors if p["start"] - 1 <= entry_seconds(e) <= p["end"] + 30
                 and any(p["address"] in text for text in e["errors"])]
        ctx.check(named, f"no error entry names {p['address']} during its {p['kind']} fault",
                  json.dumps(p))
    # Refused logins show as the cluster's refusal.
    for p in (p for p in phases if p["kind"] == "login"):
        refused = [e for e in errors if p["start"] - 1 <= entry_seconds(e) <= p["end"] + 30
                   and any("INVALID_CREDENTIAL" in text for text in e["errors"])]
        ctx.check(refused, "no error entry shows the refused login", json.dumps(p))
    ctx.check(health_status == 200, f"/v1/health answered {health_status}")
    health = json.loads(health_body)
    ctx.check(health["total_missed_since_start"] == len(errors)
              and health["recent_missed_since_start"] == 0,
              f"/v1/health {health} does not match {len(errors)} error entries")
    ctx.check(not queries.failures, f"{len(queries.failures)} HTTP queries failed",
              "\n".join(map(repr, queries.failures[:20])))

    first = sampler.window(*first_window)
    last = sampler.window(*last_window)
    ctx.check(first and last, "no resource samples")
    med = {w: {k: statistics.median(f[k] for f in fs) for k in first[0]}
           for w, fs in (("first", first), ("last", last))}
    growth = (med["last"]["threads"] > med["first"]["threads"] + THREAD_SLACK
              or med["last"]["fds"] > med["first"]["fds"] + FD_SLACK
              or med["last"]["rss_kib"] > med["first"]["rss_kib"] * RSS_FACTOR + RSS_SLACK_KIB)
    ctx.check(not growth, "the agent's resources grew", json.dumps(med))

    texts = collections.Counter(re.sub(r"127\.0\.0\.1:\d+", "<node>", t)[:90]
                                for e in errors for t in e["errors"])
    ctx.figures.update({
        "cycles (entries)": len(entries),
        "slots": int(kill_time - 0.5) - first_slot + 1,
        "error entries": len(errors),
        "lost entries": int(kill_time - 0.5) - first_slot + 1 - len(entries),
        "longest delay of an entry behind its slot (s)": max(
            t - s for t, s in zip(sorted(times), range(first_slot, first_slot + len(times)))),
        "faults injected": dict(faults),
        "control commands": bx.commands,
        "HTTP requests served": sum(queries.served.values()),
        "by route": dict(queries.served),
        "health": health,
        "resources first window (median)": med["first"],
        "resources last window (median)": med["last"],
        # Whether memory levels off: the median of each fifth of the run.
        "RSS KiB by fifth of the run": [
            statistics.median(f["rss_kib"] for _, f in part) for part in
            (sampler.samples[i * len(sampler.samples) // 5:(i + 1) * len(sampler.samples) // 5]
             for i in range(5))],
        "tolerance": f"threads +{THREAD_SLACK}, fds +{FD_SLACK}, "
                     f"RSS x{RSS_FACTOR} + {RSS_SLACK_KIB} KiB",
        "error texts (most common)": texts.most_common(8),
    })

