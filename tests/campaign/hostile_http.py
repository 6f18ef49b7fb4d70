"""Hostile HTTP: malformed and abusive requests against a running agent. Each gets a 4xx answer
or its connection is dropped (a few well-formed oddities may be answered normally), never a 5xx
or a hang, and /v1/ping answers after every case. Idle and trickling connections are closed by
the server's read timeout while other clients are served."""

import collections
import os
import socket
import threading
import time

from harness import Bxsim, one_node_scenario, ping_answers, start_agent, wait_until

FOUR_XX = "4xx"
DROPPED = "dropped"
OK = "200"

# The server's read timeout for one request (ServerLimits::readTimeout) and a margin.
READ_TIMEOUT = 15
MARGIN = 10


def cases(rng):
    """(name, request bytes, acceptable outcomes)."""
    params = "&".join(f"p{i}=v" for i in range(3000))
    short_params = "&".join("a" for _ in range(1500))
    garbage = bytes(rng.randrange(256) for _ in range(4096))
    headers = "".join(f"X-H{i}: v\r\n" for i in range(5000))
    get = "GET {} HTTP/1.1\r\nHost: x\r\n\r\n"
    return [
        ("huge URI", get.format("/v1/ping?" + "a" * 100_000).encode(), {FOUR_XX, DROPPED}),
        ("huge header", ("GET /v1/ping HTTP/1.1\r\nX-Big: " + "b" * 100_000 + "\r\n\r\n").encode(),
         {FOUR_XX, DROPPED}),
        ("thousands of headers", ("GET /v1/ping HTTP/1.1\r\n" + headers + "\r\n").encode(),
         {FOUR_XX, DROPPED}),
        ("thousands of parameters", get.format("/v1/entries?" + params).encode(),
         {FOUR_XX, DROPPED}),
        ("1500 parameters within the limits", get.format("/v1/ping?" + short_params).encode(),
         {OK, FOUR_XX}),
        ("invalid percent-encoding in key", get.format("/v1/entries?key=%zz&val=%G").encode(),
         {FOUR_XX, OK}),
        # A pair with a broken escape is left out, as if it had not been sent.
        ("invalid percent-encoding in index",
         get.format("/v1/entries/range/index?start=%").encode(), {FOUR_XX, OK}),
        ("percent-encoded NUL and CR LF", get.format("/v1/entries?key=a%00b&val=%0d%0aX:%20y")
         .encode(), {FOUR_XX, OK}),
        ("index overflow",
         get.format("/v1/entries/range/index?start=99999999999999999999").encode(), {FOUR_XX}),
        ("bad time", get.format("/v1/entries/range/time?start=2021-13-45T99:99:99Z").encode(),
         {FOUR_XX}),
        ("path traversal", get.format("/v1/swagger/../../../../etc/passwd").encode(), {FOUR_XX}),
        ("encoded traversal", get.format("/v1/swagger/%2e%2e/%2e%2e/%2e%2e/etc/passwd").encode(),
         {FOUR_XX}),
        ("garbage bytes", garbage, {FOUR_XX, DROPPED}),
        ("HTTP/0.9", b"GET /v1/ping\r\n\r\n", {FOUR_XX, DROPPED}),
        ("unknown version", b"GET /v1/ping HTTP/7.5\r\nHost: x\r\n\r\n", {FOUR_XX, DROPPED}),
        ("bad method FOO", b"FOO /v1/ping HTTP/1.1\r\nHost: x\r\n\r\n", {FOUR_XX, DROPPED}),
        ("POST", b"POST /v1/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi",
         {FOUR_XX}),
        ("DELETE", b"DELETE /v1/raw-store HTTP/1.1\r\nHost: x\r\n\r\n", {FOUR_XX}),
        ("CONNECT", b"CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: x\r\n\r\n", {FOUR_XX, DROPPED}),
        ("method with control bytes", b"G\x01T /v1/ping HTTP/1.1\r\n\r\n", {FOUR_XX, DROPPED}),
        ("body over the limit",
         b"GET /v1/ping HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + b"x" * 100_000,
         {FOUR_XX, DROPPED}),
        ("huge content length", b"GET /v1/ping HTTP/1.1\r\nContent-Length: 99999999999999999999999"
         b"\r\n\r\n", {FOUR_XX, DROPPED}),
        ("negative content length", b"GET /v1/ping HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
         {FOUR_XX, DROPPED}),
        ("huge chunk", b"GET /v1/ping HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"fffffffffff\r\n" + b"x" * 70_000, {FOUR_XX, DROPPED}),
        ("header without colon", b"GET /v1/ping HTTP/1.1\r\nNoColonHere\r\n\r\n",
         {FOUR_XX, DROPPED}),
        ("NUL in header", b"GET /v1/ping HTTP/1.1\r\nX-A: a\x00b\r\n\r\n", {FOUR_XX, DROPPED}),
        ("absolute URI", b"GET http://evil.example/v1/ping HTTP/1.1\r\nHost: x\r\n\r\n",
         {FOUR_XX, OK}),
        ("request line only LF", b"GET /v1/ping HTTP/1.1\n\n", {FOUR_XX, DROPPED, OK}),
    ]


def exchange(request, deadline=10, trickle=0.0, source="127.0.0.1", port=0):
    """Sends `request` (byte by byte with `trickle` seconds between bytes) and reads the answer.
    Returns ("<status>", body) or (DROPPED, b"") or ("hang", b"")."""
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(deadline)
    try:
        s.connect(("127.0.0.1", port))
        if trickle:
            for b in request:
                s.sendall(bytes([b]))
                time.sleep(trickle)  # the slow client's pace
        else:
            s.sendall(request)
    except (BrokenPipeError, ConnectionResetError):
        pass  # the server may close before reading everything; the answer may still be there
    except socket.timeout:
        s.close()
        return "hang", b""
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        return "hang", data
    except (ConnectionResetError, OSError):
        pass
    finally:
        s.close()
    if not data.startswith(b"HTTP/1."):
        return DROPPED, data
    return data.split(b" ", 2)[1].decode(), data


def outcome_class(status):
    if status in (DROPPED, "hang"):
        return status
    if status.startswith("4"):
        return FOUR_XX
    return status


def idle_connections(count, sources, port):
    """Opens `count` connections spread over `sources` that never send a byte."""
    socks = []
    for i in range(count):
        s = socket.socket()
        s.bind((sources[i % len(sources)], 0))
        s.setblocking(False)
        try:
            s.connect_ex(("127.0.0.1", port))
        except OSError:
            pass
        socks.append(s)
    return socks


def closed_by_peer(sock):
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def run(ctx):
    rounds = 20 if ctx.full else 1
    idle = 1000 if ctx.full else 300
    trickling = 100 if ctx.full else 10
    bx = Bxsim(ctx, one_node_scenario("http"))
    store = ctx.path("store", "vek.store")
    agent, port, _ = start_agent(
        ctx, ["start", "-h", bx.seeds(), "--freq", "1", "--store-file", store], "agent")
    outcomes = collections.Counter()
    served = 0
    try:
        ctx.check(ping_answers(port, 10), "no ping at start")
        # Connections from other loopback addresses that hold slots and never finish: idle ones
        # and slow ones that trickle a header forever.
        # Eight addresses keep each one within the server's share per client address.
        sources = [f"127.0.0.{i}" for i in range(2, 10)]
        idlers = idle_connections(idle, sources, port)
        stop = threading.Event()

        def slowloris(i):
            s = socket.socket()
            s.bind((sources[i % len(sources)], 0))
            try:
                s.connect(("127.0.0.1", port))
                s.sendall(b"GET /v1/ping HTTP/1.1\r\n")
                while not stop.wait(1.0):  # a byte a second, for ever
                    s.sendall(b"X")
            except OSError:
                outcomes["slow client cut off"] += 1
            finally:
                s.close()
        slow = [threading.Thread(target=slowloris, args=(i,)) for i in range(trickling)]
        for t in slow:
            t.start()
        opened = time.monotonic()
        ctx.check(ping_answers(port, 5), "ping failed beside idle and slow connections")

        for r in range(rounds):
            for name, request, allowed in cases(ctx.rng):
                status, answer = exchange(request, port=port)
                got = outcome_class(status)
                outcomes[f"{name}: {status}"] += 1
                ctx.check(got in allowed, f"{name}: answered {status}, wanted one of {allowed}",
                          answer[:400].decode(errors="replace"))
                ctx.check(b"root:x:0" not in answer, f"{name}: a file outside the API was served")
                served += status not in (DROPPED, "hang")
                ctx.check(ping_answers(port, 5), f"no ping within 5 s after {name}",
                          agent.stderr()[-2000:])
                served += 1
            # A complete request that arrives slowly is still answered.
            status, _ = exchange(b"GET /v1/ping HTTP/1.1\r\nHost: x\r\n\r\n", trickle=0.05,
                                 port=port)
            ctx.check(status == "200", f"a slowly sent request was answered {status}")
            served += 1

        # The server's read timeout closes the idle and trickling connections.
        left = READ_TIMEOUT + MARGIN - (time.monotonic() - opened)
        ctx.check(wait_until(lambda: all(closed_by_peer(s) for s in idlers), max(left, 1), 0.2),
                  f"{sum(not closed_by_peer(s) for s in idlers)} idle connections still open "
                  f"after {READ_TIMEOUT + MARGIN} s")
        # A trickling client notices at its next byte after the close.
        cut_off = wait_until(lambda: outcomes["slow client cut off"] == trickling, 5)
        stop.set()
        for t in slow:
            t.join()
        for s in idlers:
            s.close()
        ctx.check(cut_off, f"{trickling - outcomes['slow client cut off']} trickling clients "
                  f"never cut off")
        ctx.check(ping_answers(port, 5), "no ping at the end")
        served += 1
        logged = agent.stdout().count("API Request -") + agent.stderr().count("API Request -")
    finally:
        agent.kill()
        bx.stop()
    ctx.figures.update({
        "rounds": rounds,
        "cases per round": len(cases(ctx.rng)),
        "requests answered (client count)": served,
        "requests logged by the agent": logged,
        "idle connections": idle,
        "trickling connections": trickling,
        "outcomes": dict(sorted(outcomes.items())),
    })
