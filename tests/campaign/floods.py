"""Clients of the many-address floods that the hostile-HTTP campaign and
bench/server/auth_many.py share: TLS requests from any loopback address, an attacker loop on an
event loop (many connections in one process), a ClientHello left unanswered, and the server's
certificate. Every connection goes to 127.0.0.1 only, from addresses of 127.0.0.0/8."""

import asyncio
import collections
import os
import random
import socket
import ssl
import subprocess
import time

from harness import basic

ANSWER_TIMEOUT = 10.0


def loopback(block, i):
    """The i-th address of 127.<block>.0.0/16 (the last byte never 0 or 255)."""
    return f"127.{block}.{i // 250}.{i % 250 + 1}"


def self_signed(folder):
    """A certificate and key (EC P-256, one day) written as cert.pem and key.pem in `folder`."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-keyout",
                    os.path.join(folder, "key.pem"), "-out", os.path.join(folder, "cert.pem"),
                    "-subj", "/CN=localhost"], check=True, capture_output=True)
    os.chmod(os.path.join(folder, "key.pem"), 0o600)


def client_context():
    """A TLS client that takes any certificate (the floods measure the server, not trust)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def request(target, authorization=None):
    auth = f"Authorization: {authorization}\r\n" if authorization else ""
    return f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n{auth}\r\n".encode()


def parse_head(head):
    """(status, content length, whether the connection closes) of an answer's head."""
    lines = head.split(b"\r\n")
    status = int(lines[0].split(b" ", 2)[1])
    length, closes = 0, False
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        name = name.strip().lower()
        if name == b"content-length":
            length = int(value)
        elif name == b"connection" and value.strip().lower() == b"close":
            closes = True
    return status, length, closes


def read_answer(sock, deadline):
    """Reads one answer from `sock`: (status, whether the connection closes after it)."""
    data = b""
    while b"\r\n\r\n" not in data:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status, length, closes = parse_head(head)
    while len(body) < length:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        body += chunk
    return status, closes


def tls_ask(port, source, target, authorization, timeout=ANSWER_TIMEOUT):
    """A new TLS connection from `source` and one request on it: (status or None when it failed,
    seconds from the connect to the answer's end)."""
    start = time.perf_counter()
    deadline = time.monotonic() + timeout
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout, (source, 0))
        with client_context().wrap_socket(raw) as s:
            s.sendall(request(target, authorization))
            status, _ = read_answer(s, deadline)
            return status, time.perf_counter() - start
    except (OSError, ValueError, IndexError, ConnectionError):
        return None, time.perf_counter() - start


async def _answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status, length, closes = parse_head(head[:-4])
    if length:
        await reader.readexactly(length)
    return status, closes


async def attacker(port, source, make_request, new_connection, running, counts, tls=True,
                   first_answer=None):
    """Sends `make_request()` from `source` as soon as the last one is answered, while `running()`
    is true; counts the answers by status (None: the exchange failed). With
    `new_connection`, every request opens a connection (and a TLS handshake) of its own.
    `first_answer` is called once, when this attacker has had its first answer. (A connection
    that failed is no answer: its attacker tries again later, as a new address to the server.)"""
    context = client_context() if tls else None
    writer = None
    while running():
        try:
            if writer is None:
                reader, writer = await asyncio.wait_for(asyncio.open_connection(
                    "127.0.0.1", port, ssl=context, local_addr=(source, 0)), ANSWER_TIMEOUT)
            writer.write(make_request())
            status, closes = await asyncio.wait_for(_answer(reader), ANSWER_TIMEOUT)
            counts[status] += 1
            if first_answer is not None:
                first_answer()
                first_answer = None
            if closes or new_connection:
                writer.close()
                writer = None
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ValueError,
                IndexError, ssl.SSLError):
            counts[None] += 1
            if writer is not None:
                writer.close()
            writer = None
            await asyncio.sleep(0.01)  # a refused connection is not tried again at once
    if writer is not None:
        writer.close()


def flood(port, plan, seconds, seed, out=None, under_way=None, stop=None):
    """Runs the attackers of `plan` for `seconds` (or until the event `stop` is set) on one event
    loop and returns (or puts on the
    queue `out`) their answers by status. `plan` is a list of (source, kind, new_connection);
    kind "wrong" sends `user`'s name with a wrong password, "unknown" a random unknown user,
    "none" no credential at all (and an 8 KB target). The event `under_way` is set once every
    attacker has had its first answer: the first wave of the attack is over."""
    rng = random.Random(seed)
    counts = collections.Counter()
    stop_at = time.monotonic() + seconds

    def running():
        return time.monotonic() < stop_at and (stop is None or not stop.is_set())

    long_target = "/v1/entries?x=" + "A" * (8000 - len("/v1/entries?x="))
    makers = {
        "wrong": lambda: request("/metrics", basic("prometheus", "wrong")),
        "unknown": lambda: request("/metrics", basic(f"user{rng.randrange(1 << 30)}", "guess")),
        "none": lambda: request(long_target),
    }
    waiting = [len(plan)]

    def answered():
        waiting[0] -= 1
        if waiting[0] == 0 and under_way is not None:
            under_way.set()

    async def main():
        await asyncio.gather(*[attacker(port, source, makers[kind], new_connection, running,
                                        counts, first_answer=answered)
                               for source, kind, new_connection in plan])

    asyncio.run(main())
    if out is not None:
        out.put(("attack", dict(counts)))
    return dict(counts)


def client_hello():
    """The bytes of a TLS ClientHello from a fresh client, whose handshake is left pending."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = client_context().wrap_bio(incoming, outgoing)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def rss_kib(pid):
    """The resident memory of process `pid` in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0
