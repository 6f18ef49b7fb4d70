"""Secrets and TLS: the agent runs against a TLS cluster with a password, a client certificate
whose key is encrypted with a pass phrase, logins that start failing and a node that cuts its
answers short; every byte it prints, logs, stores (after decryption) and answers over HTTP is
searched for the known test secrets, which must not appear. TLS refuses a server signed by an
unknown CA, a server whose name does not match and an expired server certificate. The store and
its directories are created with the intended modes (0777 and 0664 before the umask)."""

import base64
import os
import stat
import subprocess
import warnings

from harness import (Bxsim, start_agent, free_port, http_get, read_bytes, read_text, store_lines,
                     vek_log, wait_until)

PASSWORD = "Campaign-Pw-9d41be07"
WRONG_PASSWORD = "Wrong-Pw-c3a8f215"
KEY_PASS = "Campaign-KeyPass-5e2a6b"
WRONG_KEY_PASS = "Wrong-KeyPass-71f0c4"
TLS_NAME = "node.test"


def openssl(ctx, *args):
    r = subprocess.run(["openssl", *args], cwd=ctx.path("tls"), capture_output=True, text=True)
    ctx.check(r.returncode == 0, f"openssl {' '.join(args[:2])} failed", r.stderr[-2000:])


def make_tls(ctx):
    """A CA, an unrelated CA, a server certificate (node.test, 127.0.0.1), the same server
    expired, and a client certificate for "admin" whose key is encrypted (legacy PEM)."""
    os.makedirs(ctx.path("tls"))
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl(ctx, "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=Campaign CA")
    openssl(ctx, "req", "-x509", *ec, "-keyout", "other.key", "-out", "other.pem", "-days", "2",
            "-subj", "/CN=Unknown CA")
    openssl(ctx, "req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj",
            f"/CN={TLS_NAME}", "-addext", f"subjectAltName=DNS:{TLS_NAME},IP:127.0.0.1")
    with open(ctx.path("tls", "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca = c\n[c]\ndatabase = index.txt\nnew_certs_dir = .\n"
                "serial = serial\ndefault_md = sha256\npolicy = p\ncopy_extensions = copy\n"
                "unique_subject = no\n[p]\ncommonName = supplied\n")
    open(ctx.path("tls", "index.txt"), "w").close()
    with open(ctx.path("tls", "serial"), "w") as f:
        f.write("01\n")
    sign = ["ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key",
            "-notext"]
    openssl(ctx, *sign, "-in", "server.csr", "-out", "server.pem", "-days", "2")
    openssl(ctx, *sign, "-in", "server.csr", "-out", "expired.pem",
            "-startdate", "20200101000000Z", "-enddate", "20200102000000Z")
    openssl(ctx, "req", *ec, "-keyout", "client-plain.key", "-out", "client.csr",
            "-subj", "/CN=admin")
    openssl(ctx, *sign, "-in", "client.csr", "-out", "client.pem", "-days", "2")
    openssl(ctx, "ec", "-in", "client-plain.key", "-aes128", "-passout", f"pass:{KEY_PASS}",
            "-out", "client.key")
    ctx.check("DEK-Info" in read_text(ctx.path("tls", "client.key")),
              "the client key is not encrypted in the legacy form")


def scenario(cert):
    return f"""
[cluster]
name = "secrets"
security = true
tls_name = "{TLS_NAME}"
[users]
admin = "{PASSWORD}"
[tls]
cert = "tls/{cert}"
key = "tls/server.key"
client_ca = "tls/ca.pem"
require_client_cert = true
[[namespaces]]
name = "test"
replication_factor = 2
stats = {{ master_objects = 100, device_used_bytes = 40960 }}
[[nodes]]
count = 2
"""


def secrets_of(ctx):
    """Every text that must never be shown."""
    found = {"password": PASSWORD, "wrong password": WRONG_PASSWORD, "key pass phrase": KEY_PASS,
             "wrong key pass phrase": WRONG_KEY_PASS,
             "password in base64": base64.b64encode(PASSWORD.encode()).decode().rstrip("=")}
    key_body = [l for l in read_text(ctx.path("tls", "client-plain.key")).splitlines()
                if l and not l.startswith("-----")]
    found["client private key"] = key_body[0][-40:]
    for name in ("store-key", "store-iv"):
        if ctx.extra.get(name):
            found[name] = ctx.extra[name].lower()
    salt = ctx.extra.get("bcrypt-salt")
    if salt:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            import crypt
            hashed = crypt.crypt(PASSWORD, "$2a$10$" + salt)
        if hashed and hashed.startswith("$2a$"):
            found["password hash"] = hashed[29:]  # the part after the salt
    return found


class Captured:
    """Everything the runs showed, by where it came from."""

    def __init__(self):
        self.texts = []

    def add(self, where, text):
        if isinstance(text, bytes):
            text = text.decode(errors="replace")
        self.texts.append((where, text))

    def run(self, ctx, where, args, env=None, status=None):
        r = subprocess.run(args, capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, **(env or {})), cwd=ctx.dir)
        self.add(where + " stdout", r.stdout)
        self.add(where + " stderr", r.stderr)
        if status is not None:
            ctx.check(r.returncode == status, f"{where}: status {r.returncode}, wanted {status}",
                      r.stdout[-1500:] + r.stderr[-1500:])
        return r


def tls_args(ctx, port, name=TLS_NAME, ca="ca.pem", key_pass="env:KEY_PASS"):
    def t(f):
        return ctx.path("tls", f)
    return ["--tls-enable", "-h", f"127.0.0.1:{name}:{port}", "--tls-cafile", t(ca),
            "--tls-certfile", t("client.pem"), "--tls-keyfile", t("client.key"),
            "--tls-keyfile-password", key_pass, "-U", "admin"]


def run(ctx):
    make_tls(ctx)
    cap = Captured()
    env = {"KEY_PASS": KEY_PASS, "CLUSTER_PASSWORD": PASSWORD}
    with open(ctx.path("password.txt"), "w") as f:
        f.write(PASSWORD + "\n")
    bx = Bxsim(ctx, scenario("server.pem"), "bxsim")
    expired = Bxsim(ctx, scenario("expired.pem"), "bxsim-expired")
    port = int(next(iter(bx.nodes.values())).rsplit(":", 1)[1])
    expired_port = int(next(iter(expired.nodes.values())).rsplit(":", 1)[1])
    refusals = {}
    try:
        # One measurement with each password form, then the failures that show error texts.
        for form in (PASSWORD, "env:CLUSTER_PASSWORD", "file:" + ctx.path("password.txt")):
            r = cap.run(ctx, f"data -P {form[:4]}",
                        ctx.vek_command(["data", *tls_args(ctx, port), "-P", form]), env, status=0)
            ctx.check("msg=Entry - {" in r.stdout, "vek data showed no entry", r.stderr[-2000:])
        # The same from a configuration file, the password and the pass phrase written in it.
        conf = ctx.path("bxtools.conf")
        with open(conf, "w") as f:
            f.write(f'[cluster]\nuser = "admin"\npassword = "{PASSWORD}"\n'
                    f'tls-keyfile-password = "{KEY_PASS}"\n')
        r = cap.run(ctx, "data --config-file",
                    ctx.vek_command(["--config-file", conf, "data",
                                     *tls_args(ctx, port, key_pass="x")]), status=0)
        ctx.check("msg=Entry - {" in r.stdout, "vek data with a configuration file showed no entry",
                  r.stderr[-2000:])
        cap.run(ctx, "data, wrong password",
                ctx.vek_command(["data", *tls_args(ctx, port), "-P", WRONG_PASSWORD]), env,
                status=1)
        cap.run(ctx, "data, wrong pass phrase",
                ctx.vek_command(["data", *tls_args(ctx, port, key_pass=WRONG_KEY_PASS), "-P",
                                 PASSWORD]),
                env, status=1)
        for what, args, expect in (
                ("unknown CA", tls_args(ctx, port, ca="other.pem"), "failed to verify certificate"),
                ("wrong TLS name", tls_args(ctx, port, name="other.test"),
                 "failed to verify certificate"),
                ("expired certificate", tls_args(ctx, expired_port), "certificate has expired")):
            r = cap.run(ctx, f"data, {what}", ctx.vek_command(["data", *args, "-P", PASSWORD]),
                        env, status=1)
            ctx.check("Failed to generate client" in r.stderr, f"{what}: no client error",
                      r.stderr[-2000:])
            ctx.check(expect in r.stderr, f"{what}: the error does not say {expect!r}",
                      r.stderr[-2000:])
            refusals[what] = r.stderr.strip().splitlines()[-1][-160:]
        ctx.check(expired.command("list").startswith("OK"), "the expired cluster stopped")

        # The agent: entries, then failing logins and cut answers, then queries of every route.
        store = ctx.path("store", "new", "vek.store")
        agent, agent_port, _ = start_agent(
            ctx, ["start", *tls_args(ctx, port), "-P", "env:CLUSTER_PASSWORD", "--freq", "1",
                  "--store-file", store], "agent", env=env, umask=0o027)
        ctx.check(wait_until(lambda: len(store_lines(store)[0]) >= 2, 30), "no entries",
                  agent.stderr()[-2000:])
        bx.must("user remove admin")
        bx.must("sessions expire")
        for name in bx.nodes:
            bx.must(f"close {name}")
        mark = len(store_lines(store)[0])
        ctx.check(wait_until(lambda: len(store_lines(store)[0]) >= mark + 2, 30),
                  "no entries while logins fail", agent.stderr()[-2000:])
        bx.must(f"user add admin {PASSWORD}")
        bx.must(f"fault {next(iter(bx.nodes))} close-after 5")
        mark = len(store_lines(store)[0])
        ctx.check(wait_until(lambda: len(store_lines(store)[0]) >= mark + 2, 30),
                  "no entries while a node cuts its answers short")
        for route in ("/v1/entries", "/v1/health", "/v1/raw-store", "/v1/swagger/doc.json",
                      "/v1/entries?key=level&val=error", "/v1/entries/range/index?start=0",
                      "/v1/nonexistent"):
            status, body = http_get(agent_port, route)
            cap.add(f"GET {route.split('?')[0]} ({status})", body)
        agent.kill()
        cap.add("agent stdout", agent.stdout())
        cap.add("agent stderr", agent.stderr())
        entries, _, log_err = vek_log(ctx, store)
        cap.add("vek log", "\n".join(str(e) for e in entries) + log_err)
        cap.add("store bytes", read_bytes(store))
        errors = [t for e in entries for t in e["errors"]]
        ctx.check(errors, "no error entries to search")
        modes = check_modes(ctx, store, 0o027)
        modes.update(check_modes(ctx, None, 0o000, port))
    finally:
        bx.stop()
        expired.stop()
    cap.add("bxsim output", read_text(bx.out) + read_text(bx.err))

    # The search itself finds a secret where one is.
    ctx.check(any(PASSWORD.lower() in t.lower() for t in [read_text(ctx.path("password.txt"))]),
              "the secret search does not find a planted secret")
    leaks = []
    for name, secret in secrets_of(ctx).items():
        for where, text in cap.texts:
            if secret.lower() in text.lower():
                leaks.append(f"{name} in {where}")
    ctx.check(not leaks, "secrets shown", "\n".join(leaks))
    ctx.figures.update({
        "outputs searched": len(cap.texts),
        "bytes searched": sum(len(t) for _, t in cap.texts),
        "secrets searched for": sorted(secrets_of(ctx)),
        "error texts in entries": len(errors),
        "TLS refusals": refusals,
        "modes": modes,
    })


def check_modes(ctx, store, umask, port=None):
    """The new store's mode and its new directories' modes under `umask`."""
    if store is None:
        # The start-up check creates the store before the cluster is tried.
        store = ctx.path("umask0", "a", "b", "vek.store")
        r = subprocess.run(ctx.vek_command(["start", "-h", f"127.0.0.1:{free_port()}",
                                            "--store-file", store, "--agent-port",
                                            str(free_port())]), capture_output=True,
                           text=True, preexec_fn=lambda: os.umask(umask), timeout=60)
        ctx.check(r.returncode == 125, f"start without a cluster ended with {r.returncode}")
    want_dir = 0o777 & ~umask
    want_file = 0o664 & ~umask
    got = {}
    path = store
    for _ in range(2):
        path = os.path.dirname(path)
        got[os.path.relpath(path, ctx.dir)] = oct(stat.S_IMODE(os.stat(path).st_mode))
        ctx.check(stat.S_IMODE(os.stat(path).st_mode) == want_dir,
                  f"directory {path} has mode {got[os.path.relpath(path, ctx.dir)]}, "
                  f"wanted {oct(want_dir)} (umask {oct(umask)})")
    mode = stat.S_IMODE(os.stat(store).st_mode)
    got[os.path.relpath(store, ctx.dir)] = oct(mode)
    ctx.check(mode == want_file, f"store has mode {oct(mode)}, wanted {oct(want_file)} "
              f"(umask {oct(umask)})")
    return {f"umask {oct(umask)}": got}
