"""The hostile-HTTP campaign's attacks from many addresses, against an agent with TLS and basic
authentication (bcrypt cost 10):

- wrong passwords from hundreds of addresses, each on a kept-alive connection, and more
  addresses opening a new TLS connection for every guess: meanwhile a new client (an address
  never seen, a user and password not yet remembered) logs in every 0.5 s, and a client whose
  password is remembered scrapes every 0.5 s;
- requests without credentials and with 8 KB targets: the log grows by a few lines at most;
- connections that send a ClientHello and nothing more: the server's memory stays bounded
  while they are open and is given back (to within 16 MiB of the start) once they are gone.
"""

import collections
import multiprocessing
import os
import socket
import time

from floods import client_hello, flood, loopback, rss_kib, self_signed, tls_ask
from harness import Agent, KeepAlive, basic, bcrypt_hash, free_port, percentile, wait_until

USER = "prometheus"
PASSWORD = "campaign-scrape-password"


def start(ctx, probes):
    """An agent (server only) with TLS and the users: the scraper and client0..client<probes-1>.
    Returns (agent, port)."""
    self_signed(ctx.dir)
    with multiprocessing.Pool(2) as pool:
        hashes = pool.starmap(bcrypt_hash, [(PASSWORD, 10)] +
                              [(f"secret-{i}", 10) for i in range(probes)])
    web = ctx.path("many.yml")
    with open(web, "w") as f:
        f.write("tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n")
        f.write(f"basic_auth_users:\n  {USER}: {hashes[0]}\n")
        for i, h in enumerate(hashes[1:]):
            f.write(f"  client{i}: {h}\n")
    os.chmod(web, 0o600)
    store = ctx.path("many.store")
    open(store, "w").close()
    right = basic(USER, PASSWORD)
    for _ in range(10):
        port = free_port()
        agent = Agent(ctx, ["start", "--server-only", "--store-file", store, "--agent-address",
                            "127.0.0.1", "-a", str(port), "--web-config-file", web],
                      "many-agent", binary=ctx.vek_dev)
        if wait_until(lambda: tls_ask(port, "127.0.0.1", "/v1/ping", right, 1)[0] == 200
                      or agent.proc.poll() is not None, 20, 0.1) and agent.proc.poll() is None:
            return agent, port
        agent.kill()
    ctx.check(False, "the agent with TLS and basic authentication did not start",
              agent.stderr()[-2000:])


def log_size(agent):
    return sum(os.path.getsize(p) for p in (agent.out, agent.err))


def logins_under_attack(ctx, agent, port, seconds, addresses, new_connection_addresses):
    """The attack and the clients; returns the figures, failing on a broken promise."""
    plan = [(loopback(1, i), "wrong", False) for i in range(addresses)]
    plan += [(loopback(1, addresses + i), "unknown", True) for i in range(new_connection_addresses)]
    out = multiprocessing.Queue()
    lead = 20  # at most, for every attacker to have had its first answer before the clients come
    under_way = [multiprocessing.Event() for _ in range(2)]
    stop = multiprocessing.Event()
    attackers = [multiprocessing.Process(target=flood,
                                         args=(port, plan[k::2], seconds + lead + 1, ctx.seed + k,
                                               out, under_way[k], stop)) for k in range(2)]
    for p in attackers:
        p.start()
    try:
        ctx.check(wait_until(lambda: all(e.is_set() for e in under_way), lead, 0.1),
                  f"the attackers were not all answered within {lead} s", agent.stderr()[-2000:])
        first, cached = [], []
        remembered = KeepAlive(port, loopback(3, 0), tls=True)
        next_at = time.monotonic()
        end = next_at + seconds
        i = 0
        while time.monotonic() < end:
            first.append(tls_ask(port, loopback(2, i), "/v1/ping",
                                 basic(f"client{i}", f"secret-{i}")))
            cached.append(remembered.ask("/metrics", basic(USER, PASSWORD)))
            i += 1
            next_at += 0.5
            time.sleep(max(0.0, next_at - time.monotonic()))  # the clients' own pace
        remembered.close()
        stop.set()
        answers = collections.Counter()
        for _ in attackers:
            answers.update(out.get(timeout=60)[1])  # an attacker that died fails the run
    finally:
        stop.set()
        for p in attackers:
            p.join()
    ms = [s * 1000 for _, s in first]
    share = 100 * sum(status == 200 for status, _ in first) / len(first)
    figures = {"first logins": len(first), "first logins answered 200 %": round(share, 1),
               "first login p50 ms": round(percentile(ms, 50)),
               "first login p99 ms": round(percentile(ms, 99)),
               "first login statuses": dict(collections.Counter(s for s, _ in first)),
               "cached scrapes": len(cached),
               "cached scrapes answered 200": sum(s == 200 for s in cached),
               "attacker answers": {str(k): v for k, v in sorted(answers.items(), key=str)}}
    want = 95 if ctx.full else 90
    ctx.check(share >= want, f"{share:.0f} % of first logins answered 200 under the attack, "
              f"wanted {want} %", str(figures))
    if ctx.full:
        ctx.check(percentile(ms, 99) < 2000, "first logins took 2 s or more (p99)", str(figures))
    ctx.check(all(s == 200 for s in cached), "a remembered client was refused under the attack",
              str(figures))
    ctx.check(set(answers) <= {401, 429, None} and answers[429] > 0,
              f"attackers were answered {dict(answers)}, wanted 401 and 429 only")
    return figures


def half_open_handshakes(ctx, agent, port, count):
    """`count` connections that each send a ClientHello and never finish; the server's memory
    while they are open and after they are gone."""
    before = rss_kib(agent.pid)
    socks = []
    peak = before
    try:
        for i in range(count):
            s = socket.socket()
            s.bind((loopback(4, i % 10), 0))
            s.settimeout(5)
            try:
                s.connect(("127.0.0.1", port))
                s.sendall(client_hello())
            except OSError:
                pass
            socks.append(s)
            if i % 100 == 0:
                peak = max(peak, rss_kib(agent.pid))
        held = time.monotonic() + 3
        while time.monotonic() < held:  # samples the memory while they are open
            peak = max(peak, rss_kib(agent.pid))
            time.sleep(0.1)
    finally:
        for s in socks:
            s.close()
    back = wait_until(lambda: rss_kib(agent.pid) <= before + 16 * 1024, 30, 0.5)
    after = rss_kib(agent.pid)
    figures = {"handshakes left unfinished": count, "rss before MiB": round(before / 1024, 1),
               "rss highest MiB": round(peak / 1024, 1), "rss after MiB": round(after / 1024, 1)}
    ctx.check(peak <= before + 64 * 1024, "unfinished handshakes grew the memory by 64 MiB or more",
              str(figures))
    ctx.check(back, "the memory of unfinished handshakes was not given back within 30 s",
              str(figures))
    ctx.check(tls_ask(port, "127.0.0.1", "/v1/ping", basic(USER, PASSWORD))[0] == 200,
              "no ping after the unfinished handshakes")
    return figures


def run(ctx):
    """The three attacks on one agent; returns their figures."""
    seconds = 20 if ctx.full else 5
    probes = int(seconds / 0.5) + 2
    agent, port = start(ctx, probes)
    try:
        logins = logins_under_attack(ctx, agent, port, seconds, 500 if ctx.full else 200,
                                     100 if ctx.full else 40)
        log_seconds = 10 if ctx.full else 5
        before = log_size(agent)
        answers = flood(port, [(loopback(5, i), "none", False) for i in range(4)], log_seconds,
                        ctx.seed)
        # What the server still writes about the last requests has been written once a new
        # request is answered after them.
        tls_ask(port, "127.0.0.1", "/v1/ping", basic(USER, PASSWORD))
        grown = log_size(agent) - before
        ctx.check(grown < 100 * 1024, f"{log_seconds} s of refused 8 KB targets wrote {grown} "
                  f"bytes of log", agent.stderr()[-2000:])
        memory = half_open_handshakes(ctx, agent, port, 2000 if ctx.full else 600)
    finally:
        agent.kill()
    return {"first logins under attack": logins,
            "log of refused 8 KB targets": {"seconds": log_seconds,
                                            "requests": sum(answers.values()),
                                            "log bytes": grown},
            "unfinished TLS handshakes": memory}
