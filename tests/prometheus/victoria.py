"""A VictoriaMetrics single-node server (Debian's victoria-metrics) started by a test on
127.0.0.1 with its data in the scratch directory, for the long-term store tests: the fleet's
Prometheus remote-writes into it, and the backfill test imports a store's history into it.
"""

import base64
import json
import os
import ssl
import subprocess
import time
import urllib.error
import urllib.parse
import urllib.request

from harness import free_port, read_text, wait_until


class VictoriaMetrics:
    """victoria-metrics on 127.0.0.1 with a data directory of its own under the scratch
    directory; `user`/`password` turn on its basic authentication, `cert`/`key` its TLS (then
    `ca` is the file the test trusts)."""

    def __init__(self, ctx, binary, tag="victoria-metrics", user=None, password=None,
                 cert=None, key=None, ca=None):
        self.ctx = ctx
        self.out = ctx.path(f"{tag}.log")
        self.data = ctx.path(f"{tag}-data")
        self.scheme = "https" if cert else "http"
        self.auth = None
        self.context = ssl.create_default_context(cafile=ca) if ca else None
        args = [binary, f"-storageDataPath={self.data}", "-retentionPeriod=100y",
                # Samples are visible at once (the fleet compares the last seconds), and no
                # answer is served from a cache filled before an import.
                "-search.latencyOffset=0s", "-search.disableCache",
                "-memory.allowedPercent=10"]
        if user:
            args += [f"-httpAuth.username={user}", f"-httpAuth.password={password}"]
            self.auth = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
        if cert:
            args += ["-tls", f"-tlsCertFile={cert}", f"-tlsKeyFile={key}"]
        for _ in range(10):
            self.port = free_port()
            with open(self.out, "w") as log:
                self.proc = subprocess.Popen(
                    args + [f"-httpListenAddr=127.0.0.1:{self.port}"],
                    stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            ctx.processes.append(self.proc)
            if wait_until(lambda: self.ready() or self.proc.poll() is not None, 60, 0.1) and \
                    self.proc.poll() is None:
                return
            if "address already in use" not in read_text(self.out):
                break
        ctx.check(False, "victoria-metrics did not start", read_text(self.out)[-4000:])

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def _open(self, path, data=None, timeout=30):
        request = urllib.request.Request(f"{self.scheme}://{self.address}{path}", data=data)
        if self.auth:
            request.add_header("Authorization", self.auth)
        return urllib.request.urlopen(request, timeout=timeout, context=self.context)

    def ready(self):
        try:
            with self._open("/health", timeout=5) as r:
                return r.status == 200
        except (OSError, urllib.error.URLError):
            return False

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=60)

    def import_file(self, path):
        """Posts an exposition file to the import API; returns its seconds."""
        started = time.monotonic()
        with open(path, "rb") as f, self._open("/api/v1/import/prometheus", f.read(),
                                               timeout=600) as r:
            self.ctx.check(r.status == 204, f"import answered {r.status}")
        seconds = time.monotonic() - started
        self.flush()
        return seconds

    def flush(self):
        """Makes every sample received so far visible to queries."""
        with self._open("/internal/force_flush") as r:
            r.read()

    def api(self, path, **params):
        with self._open(f"/api/v1/{path}?" + urllib.parse.urlencode(params)) as r:
            doc = json.load(r)
        self.ctx.check(doc.get("status") == "success", f"{path} {params} failed", str(doc))
        return doc["data"]

    def query(self, expr, at):
        """The instant vector of `expr` at `at` (seconds) as [(labels, value)]."""
        return [(s["metric"], float(s["value"][1]))
                for s in self.api("query", query=expr, time=str(at))["result"]]

    def data_bytes(self):
        total = 0
        for root, _, files in os.walk(self.data):
            total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
        return total
