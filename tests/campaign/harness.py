"""Shared pieces of the campaigns: the simulated cluster program, the agent, HTTP requests (and a
kept-alive client with basic authentication, which bench/server/auth_flood.py uses too), process
figures, the store read back through `vek log`, and failure reports that name the seed.

Everything talks to 127.0.0.1 only. Waits poll a condition with a deadline; the only timed
pauses are the fault schedules' own (seeded) delays.
"""

import base64
import calendar
import ctypes
import http.client
import json
import os
import random
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time


class CampaignFailure(Exception):
    """A broken promise: the message carries the evidence."""


class Context:
    """Binaries, seed, mode and a scratch directory of one campaign run."""

    def __init__(self, args, name):
        self.vek = args.vek
        self.vek_dev = args.vek_dev
        self.bxsim = args.bxsim
        self.full = args.full
        self.seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)
        self.rng = random.Random(self.seed)
        self.name = name
        self.dir = tempfile.mkdtemp(prefix=f"vek-campaign-{name}-")
        # An empty configuration file for every run of `vek` that names none of its own, so that
        # the machine's /etc/brontavix/bxtools.conf takes no part.
        self.empty_config = self.path("empty.conf")
        open(self.empty_config, "w").close()
        self.figures = {}
        self.processes = []  # every program started, ended by end_all whatever happened

    def end_all(self):
        for proc in self.processes:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def check(self, condition, what, evidence=""):
        if not condition:
            raise CampaignFailure(
                f"{self.name} (seed {self.seed}, {'full' if self.full else 'short'}): {what}"
                + (f"\n--- evidence ---\n{evidence}" if evidence else ""))

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def vek_command(self, args, binary=None):
        """The command line that runs `vek` (or `binary`) with `args`; the empty configuration
        file goes in front unless `args` name a file of their own."""
        args = list(args)
        if "--config-file" not in args:
            args = ["--config-file", self.empty_config] + args
        return [binary or self.vek] + args


def one_node_scenario(name):
    """A bxsim scenario of one node with one small namespace, for campaigns whose faults are not
    the cluster's."""
    return f"""
[cluster]
name = "{name}"
[[namespaces]]
name = "test"
replication_factor = 1
stats = {{ master_objects = 10, device_used_bytes = 4096 }}
[[nodes]]
count = 1
"""


def wait_until(condition, timeout, step=0.02):
    """Polls `condition` until it returns a true value (returned) or `timeout` seconds pass
    (None)."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(step)


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
        if 1024 <= low <= high:
            return low, high
    except (OSError, ValueError):
        pass
    return 32768, 60999


_port_random = random.Random()


def free_port():
    """A port free a moment ago, from outside the range the kernel hands out to other sockets:
    no connection made meanwhile can be given it, as it could be one from binding port 0."""
    low, high = _ephemeral_range()
    candidates = [(10000, low - 1), (high + 1, 65535)]
    candidates = [(a, b) for a, b in candidates if a <= b]
    for _ in range(1000):
        a, b = _port_random.choice(candidates)
        port = _port_random.randint(a, b)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
        return port
    raise RuntimeError("no free port outside the ephemeral range")


def read_text(path):
    try:
        with open(path, "r", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


class Bxsim:
    """The `bxsim` program on a scenario file, driven through its control port."""

    def __init__(self, ctx, scenario_text, tag="bxsim"):
        self.ctx = ctx
        scenario = ctx.path(f"{tag}.toml")
        with open(scenario, "w") as f:
            f.write(scenario_text)
        self.out = ctx.path(f"{tag}.out")
        self.err = ctx.path(f"{tag}.err")
        with open(self.out, "w") as o, open(self.err, "w") as e:
            self.proc = subprocess.Popen(
                [ctx.bxsim, "--scenario", scenario, "--control-port", "0"],
                stdout=o, stderr=e, stdin=subprocess.DEVNULL)
        ctx.processes.append(self.proc)
        ready = wait_until(lambda: "ready\n" in read_text(self.out) or self.proc.poll() is not None,
                           30)
        text = read_text(self.out)
        ctx.check(ready and "ready\n" in text, "bxsim did not start", text + read_text(self.err))
        self.nodes = {}
        for line in text.splitlines():
            words = line.split()
            if words[:1] == ["node"]:
                self.nodes[words[1]] = words[2]
            elif words[:1] == ["control"]:
                host, port = words[1].rsplit(":", 1)
                self.control_addr = (host, int(port))
        self.sock = socket.create_connection(self.control_addr, timeout=30)
        self.pending = b""
        self.commands = 0

    def command(self, line):
        """Runs one control command and returns its reply line ("OK ..." or "ERR ...")."""
        self.sock.sendall(line.encode() + b"\n")
        while b"\n" not in self.pending:
            chunk = self.sock.recv(65536)
            self.ctx.check(chunk, f"bxsim control connection closed after {line!r}")
            self.pending += chunk
        reply, self.pending = self.pending.split(b"\n", 1)
        self.commands += 1
        return reply.decode()

    def must(self, line):
        reply = self.command(line)
        self.ctx.check(reply.startswith("OK"), f"control command {line!r} failed: {reply}")
        return reply

    def seeds(self):
        return ",".join(self.nodes.values())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.sock.close()


class Agent:
    """One `vek start` process, its output going to files in the scratch directory."""

    def __init__(self, ctx, args, tag, binary=None, env=None, umask=None):
        self.ctx = ctx
        self.out = ctx.path(f"{tag}.out")
        self.err = ctx.path(f"{tag}.err")
        full_env = dict(os.environ, TZ="UTC")
        full_env.update(env or {})
        with open(self.out, "w") as o, open(self.err, "w") as e:
            self.proc = subprocess.Popen(
                ctx.vek_command(args, binary), stdout=o, stderr=e, stdin=subprocess.DEVNULL,
                env=full_env, preexec_fn=(lambda: os.umask(umask)) if umask is not None else None)
        self.pid = self.proc.pid
        ctx.processes.append(self.proc)

    def stdout(self):
        return read_text(self.out)

    def stderr(self):
        return read_text(self.err)

    def wait_started(self, timeout=30):
        """Waits for the schedule's first-run line; returns the first slot as a UNIX time, or None
        when the agent port was taken meanwhile (the agent has ended)."""
        def started():
            for line in self.stdout().splitlines():
                if "msg=Starting Server on port" in line:
                    return line
            return self.proc.poll() is not None and "exited"
        line = wait_until(started, timeout)
        if line == "exited" and "Address already in use" in self.stderr():
            return None
        self.ctx.check(line and line != "exited", "the agent did not start",
                       self.stdout()[-4000:] + self.stderr()[-4000:])
        stamp = line.split("Logging will begin at ", 1)[1].split(" +")[0]
        return calendar.timegm(time.strptime(stamp, "%Y-%m-%d %H:%M:%S"))

    def kill(self, sig=signal.SIGKILL):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.proc.wait(20)

    def figures(self):
        """Threads, open descriptors and resident memory (KiB) of the running agent."""
        threads = len(os.listdir(f"/proc/{self.pid}/task"))
        fds = len(os.listdir(f"/proc/{self.pid}/fd"))
        rss = 0
        for line in read_text(f"/proc/{self.pid}/status").splitlines():
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
        return {"threads": threads, "fds": fds, "rss_kib": rss}


def start_agent(ctx, args, tag, **options):
    """Starts `vek` with `args` and a free agent port, again with another port when that one was
    taken between choosing and binding it. Returns (agent, port, first slot as a UNIX time)."""
    for _ in range(10):
        port = free_port()
        agent = Agent(ctx, args + ["--agent-port", str(port)], tag, **options)
        first_slot = agent.wait_started()
        if first_slot is not None:
            return agent, port, first_slot
    raise CampaignFailure(f"{ctx.name} (seed {ctx.seed}): no free agent port in ten tries")


def http_get(port, path, timeout=10, host="127.0.0.1"):
    """GET `path`; returns (status, body bytes) or (None, error text) when the exchange failed."""
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        return resp.status, resp.read()
    except (OSError, http.client.HTTPException) as e:
        return None, str(e).encode()
    finally:
        conn.close()


def ping_answers(port, timeout=5):
    """True when /v1/ping answers "ping" within `timeout` seconds (retrying refused connects)."""
    def ok():
        status, body = http_get(port, "/v1/ping", timeout=timeout)
        return status == 200 and body == b"ping"
    return bool(wait_until(ok, timeout, step=0.05))


def bcrypt_hash(password, cost):
    """A bcrypt hash ("$2y$") made by libcrypt (the library the agent checks with)."""
    crypt = ctypes.CDLL("libcrypt.so.1")
    crypt.crypt_gensalt.restype = ctypes.c_char_p
    crypt.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
    crypt.crypt.restype = ctypes.c_char_p
    crypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    return crypt.crypt(password.encode(), crypt.crypt_gensalt(b"$2y$", cost, None, 0)).decode()


def basic(user, password):
    """The Authorization value of basic authentication."""
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


class KeepAlive:
    """One kept-alive connection from `source` to 127.0.0.1:`port`, over TLS with `tls` (any
    certificate taken): `ask` sends a GET and returns the status of its answer, or None when the
    connection failed. A failed connection, or one the answer closes, is opened again for the
    next request."""

    def __init__(self, port, source="127.0.0.1", timeout=10.0, tls=False):
        self.port, self.source, self.timeout, self.sock, self.rest = port, source, timeout, None, b""
        self.tls = None
        if tls:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            self.tls.check_hostname = False
            self.tls.verify_mode = ssl.CERT_NONE

    def ask(self, target, authorization):
        data = (f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {authorization}\r\n"
                "\r\n").encode()
        try:
            if self.sock is None:
                self.sock = socket.create_connection(("127.0.0.1", self.port), self.timeout,
                                                     (self.source, 0))
                self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                if self.tls is not None:
                    self.sock = self.tls.wrap_socket(self.sock)
                self.rest = b""
            self.sock.sendall(data)
            buf = self.rest
            while b"\r\n\r\n" not in buf:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise ConnectionError("closed")
                buf += chunk
            head, _, body = buf.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            while len(body) < length:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise ConnectionError("closed")
                body += chunk
            self.rest = body[length:]
            if b"connection: close" in head.lower():
                self.close()
            return int(head.split(b" ", 2)[1])
        except (OSError, ConnectionError, ValueError, IndexError):
            self.close()
            return None

    def close(self):
        if self.sock is not None:
            self.sock.close()
        self.sock = None


def percentile(values, p):
    """The `p`th percentile (nearest rank) of `values`; NaN when there are none."""
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def store_lines(path):
    """(complete lines, trailing partial bytes) of a store file."""
    data = read_bytes(path)
    *lines, tail = data.split(b"\n")
    return lines, tail


def vek_log(ctx, store):
    """Reads a store with `vek log`: (entries, number of lines the reader skipped, stderr)."""
    r = subprocess.run(ctx.vek_command(["log", "-f", store]), capture_output=True, text=True,
                       timeout=120)
    ctx.check(r.returncode == 0, f"vek log ended with {r.returncode}", r.stderr[-4000:])
    try:
        doc = json.loads(r.stdout)
    except ValueError as e:
        raise CampaignFailure(f"{ctx.name} (seed {ctx.seed}): vek log printed no JSON: {e}\n"
                              + r.stdout[:2000] + r.stderr[:2000])
    ctx.check(doc["count"] == len(doc["entries"]), "vek log count differs from its entries")
    skipped = r.stderr.count("Failed to read entry, possibly manipulated")
    return doc["entries"], skipped, r.stderr


def logged_entries(text):
    """The entries an agent announced ("Entry - {...}") after writing them, as dictionaries."""
    entries = []
    for line in text.splitlines():
        marker = "msg=Entry - "
        if marker in line:
            entries.append(json.loads(line.split(marker, 1)[1]))
    return entries


def rfc3339_seconds(text):
    """An RFC 3339 time (whole seconds, "Z" or a numeric offset) as whole UNIX seconds."""
    stamp, zone = text[:19], text[19:]
    seconds = calendar.timegm(time.strptime(stamp, "%Y-%m-%dT%H:%M:%S"))
    if zone not in ("Z", ""):
        sign = 1 if zone[0] == "+" else -1
        hours, minutes = zone[1:].split(":")
        seconds -= sign * (int(hours) * 3600 + int(minutes) * 60)
    return int(seconds)


def entry_seconds(entry):
    """An entry's time as whole UNIX seconds."""
    return rfc3339_seconds(entry["time"])


def run_standalone(name, args, run):
    """Runs `run(ctx, args)` as a test of its own: prints its figures, keeps the scratch
    directory when it failed (or with --keep) and returns the exit status."""
    ctx = Context(args, name)
    failed = False
    try:
        run(ctx, args)
    except CampaignFailure as e:
        failed = True
        print(f"FAILED: {e}", flush=True)
    finally:
        ctx.end_all()
    print(json.dumps(ctx.figures, indent=2), flush=True)
    if failed or args.keep:
        print(f"scratch kept in {ctx.dir}")
    else:
        shutil.rmtree(ctx.dir, ignore_errors=True)
    print(f"{name}: {'FAILED' if failed else 'passed'}")
    return 1 if failed else 0
