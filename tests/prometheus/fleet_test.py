#!/usr/bin/env python3
"""A fleet on a real Prometheus: three simulated clusters, one `vek start` agent each (one of
them behind TLS with client certificates and basic authentication), and one Prometheus server on
loopback with a temporary TSDB, configured with the README's prometheus.yml as written (only its
host names, file locations and intervals replaced) and scraping every second.

  fleet_test.py --vek BIN --bxsim BIN --prometheus BIN --promtool BIN --readme README.md \
                --rules RULES.yml

Passes when Prometheus sees all three agents up, loads the packaged alerting rules, and its sum
of vek_cluster_unique_data_bytes (and each cluster's figure) equals the agents' latest entries;
every PromQL expression of the README answers on this fleet, and every Prometheus configuration
of the README passes `promtool check config`. Then no alert fires on the healthy fleet, and one
fault per agent (its cluster stopped, its store made unwritable, the secured agent killed)
raises the matching alert. Everything listens on 127.0.0.1.
"""

import argparse
import json
import math
import os
import re
import subprocess
import sys
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "campaign"))

from harness import (Bxsim, CampaignFailure, bcrypt_hash, free_port, read_text,  # noqa: E402
                     run_standalone, start_agent, wait_until)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from series_check import openmetrics_samples  # noqa: E402
from victoria import VictoriaMetrics  # noqa: E402

SCRAPER_USER = "prometheus"
SCRAPER_PASSWORD = "fleet-scrape-4c1d"
# The README's remote-write user; the password is the file its block names.
REMOTE_WRITE_USER = "vek-fleet"
REMOTE_WRITE_PASSWORD = "remote-write-9e2a"
RULE_NAMES = {"VekAgentDown", "VekAgentMissing", "VekNoRecentEntry", "VekNoEntrySeen",
              "VekStoreFailing", "VekMissedSamples", "VekMeasurementFailing"}

# Three clusters of different sizes, so that each one's share of the sum shows.
CLUSTERS = [("fleet-eu-1", 1000, 409600), ("fleet-eu-2", 2500, 1228800),
            ("fleet-us-1", 40, 65536)]


def scenario(name, objects, used):
    return f"""
[cluster]
name = "{name}"
[[namespaces]]
name = "test"
replication_factor = 2
stats = {{ effective_replication_factor = 2, master_objects = {objects}, device_used_bytes = {used} }}
[[nodes]]
count = 2
"""


def readme_prometheus_yml(readme):
    """The README's complete prometheus.yml: the yaml block that starts with its path."""
    blocks = re.findall(r"```yaml\n(.*?)```", read_text(readme), re.S)
    for block in blocks:
        if block.startswith("# /etc/prometheus/prometheus.yml\n"):
            return block
    raise CampaignFailure("README.md has no yaml block starting "
                          "'# /etc/prometheus/prometheus.yml'")


def readme_prometheus_configs(readme):
    """Every Prometheus configuration (or part of one) the README shows."""
    return [b for b in re.findall(r"```yaml\n(.*?)```", read_text(readme), re.S)
            if b.startswith(("# /etc/prometheus/", "global:", "scrape_configs:", "remote_write:"))]


def readme_remote_write(readme):
    """The README's remote_write block for VictoriaMetrics."""
    for block in readme_prometheus_configs(readme):
        if block.startswith("remote_write:") and "/api/v1/write" in block:
            return block
    raise CampaignFailure("README.md has no remote_write block to /api/v1/write")


def readme_promql(readme):
    """The expressions of the README's PromQL blocks, comments left out. A subquery of a month
    at a step a minute becomes one of an hour at a step a second, as the test's intervals are a
    second and its history is seconds long (VictoriaMetrics refuses over 100,000 steps)."""
    return [line.strip().replace("[31d:1m])", "[1h:1s])")
            for block in re.findall(r"```promql\n(.*?)```", read_text(readme), re.S)
            for line in block.splitlines() if line.strip() and not line.lstrip().startswith("#")]


def site_config(ctx, text, rules, open_targets, secured_targets):
    """The README's configuration for this machine: files in the scratch directory, the agents'
    addresses, the packaged rules from the source tree, and one-second intervals."""
    targets = [open_targets, secured_targets]
    lines = []
    for line in text.splitlines():
        match = re.match(r"(\s*- targets: )\[.*\]$", line)
        if match:
            ctx.check(targets, "the README's configuration has more than two target lists")
            line = match[1] + json.dumps(targets.pop(0))
        line = re.sub(r"^(\s*(scrape|evaluation)_interval:) 1m$", r"\1 1s", line)
        line = line.replace("/usr/share/vek/vek-alerts.rules.yml", rules)
        line = line.replace("/etc/prometheus/", ctx.path("prometheus") + "/")
        lines.append(line)
    ctx.check(not targets, "the README's configuration has fewer than two target lists", text)
    return "\n".join(lines) + "\n"


def openssl(ctx, *args):
    r = subprocess.run(["openssl", *args], cwd=ctx.path("prometheus"), capture_output=True,
                       text=True)
    ctx.check(r.returncode == 0, f"openssl {' '.join(args[:2])} failed", r.stderr[-2000:])


def make_tls_material(ctx):
    """A CA, the agent's certificate for 127.0.0.1 and the scraper's client certificate, under
    the names the README's configuration gives them."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl(ctx, "req", "-x509", *ec, "-keyout", "ca.key", "-out", "vek-server-ca.pem",
            "-days", "2", "-subj", "/CN=vek fleet test CA")
    sign = ["x509", "-req", "-CA", "vek-server-ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2"]
    with open(ctx.path("prometheus", "server.ext"), "w") as f:
        f.write("subjectAltName = IP:127.0.0.1, DNS:localhost\n")
    openssl(ctx, "req", *ec, "-keyout", "agent.key", "-out", "agent.csr", "-subj", "/CN=vek")
    openssl(ctx, *sign, "-in", "agent.csr", "-out", "agent.pem", "-extfile", "server.ext")
    openssl(ctx, "req", *ec, "-keyout", "scraper.key", "-out", "scraper.csr", "-subj",
            f"/CN={SCRAPER_USER}")
    openssl(ctx, *sign, "-in", "scraper.csr", "-out", "scraper.pem")
    # The long-term store's certificate, from the same CA under the README's name for it.
    openssl(ctx, "req", *ec, "-keyout", "metrics.key", "-out", "metrics.csr", "-subj", "/CN=vm")
    openssl(ctx, *sign, "-in", "metrics.csr", "-out", "metrics.pem", "-extfile", "server.ext")
    with open(ctx.path("prometheus", "vek-server-ca.pem")) as f:
        write(ctx.path("prometheus", "metrics-ca.pem"), f.read())


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


class Prometheus:
    """The prometheus server on `config`, its TSDB in the scratch directory."""

    def __init__(self, ctx, binary, config, extra_args=()):
        self.ctx = ctx
        self.out = ctx.path("prometheus.log")
        for _ in range(10):
            self.port = free_port()
            with open(self.out, "w") as log:
                self.proc = subprocess.Popen(
                    [binary, f"--config.file={config}",
                     f"--storage.tsdb.path={ctx.path('tsdb')}",
                     f"--web.listen-address=127.0.0.1:{self.port}",
                     f"--web.console.templates={ctx.path('consoles')}",
                     f"--web.console.libraries={ctx.path('consoles')}", *extra_args],
                    stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
            ctx.processes.append(self.proc)
            ready = wait_until(lambda: self.ready() or self.proc.poll() is not None, 60, 0.1)
            if ready and self.proc.poll() is None:
                return
            if "address already in use" not in read_text(self.out):
                break
        ctx.check(False, "prometheus did not start", read_text(self.out)[-4000:])

    def ready(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/-/ready", timeout=5) as r:
                return r.status == 200
        except OSError:
            return False

    def api(self, path, **params):
        url = f"http://127.0.0.1:{self.port}/api/v1/{path}"
        if params:
            url += "?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=10) as r:
            doc = json.load(r)
        self.ctx.check(doc.get("status") == "success", f"{path} {params} failed", str(doc))
        return doc["data"]

    def query(self, expr):
        """The instant vector of `expr` as {frozenset of labels: value}."""
        return {frozenset(s["metric"].items()): float(s["value"][1])
                for s in self.api("query", query=expr)["result"]}

    def scalar(self, expr):
        """The one value of `expr`, or None when its vector is empty."""
        values = list(self.query(expr).values())
        return values[0] if len(values) == 1 else None


def latest_entry(ctx, config):
    """The newest entry of an agent's store, read with `vek log` on the agent's own
    configuration file (its [vek] store-file); None while the store has none."""
    r = subprocess.run(ctx.vek_command(["--config-file", config, "log"]), capture_output=True,
                       text=True, timeout=60)
    ctx.check(r.returncode == 0, f"vek log ended with {r.returncode}", r.stderr[-2000:])
    entries = json.loads(r.stdout)["entries"]
    return entries[-1] if entries else None


def run(ctx, args):
    os.makedirs(ctx.path("prometheus"))
    os.makedirs(ctx.path("consoles"))
    make_tls_material(ctx)
    write(ctx.path("prometheus", "vek.password"), SCRAPER_PASSWORD + "\n")
    write(ctx.path("vek-web.yml"),
          "tls_server_config:\n"
          f"  cert_file: {ctx.path('prometheus', 'agent.pem')}\n"
          f"  key_file: {ctx.path('prometheus', 'agent.key')}\n"
          "  client_auth_type: RequireAndVerifyClientCert\n"
          f"  client_ca_file: {ctx.path('prometheus', 'vek-server-ca.pem')}\n"
          "basic_auth_users:\n"
          f"  {SCRAPER_USER}: {bcrypt_hash(SCRAPER_PASSWORD, 5)}\n")

    agents = []  # (cluster name, configuration file, "127.0.0.1:port", secured)
    clusters, processes = [], []  # the bxsim and vek programs, in the same order
    for i, (name, objects, used) in enumerate(CLUSTERS):
        cluster = Bxsim(ctx, scenario(name, objects, used), tag=name)
        secured = i == len(CLUSTERS) - 1
        config = write(ctx.path(f"{name}.conf"),
                       f'[cluster]\nhost = "{cluster.seeds()}"\n\n[vek]\n'
                       f'store-file = "{ctx.path(name + ".store")}"\n'
                       'agent-address = "127.0.0.1"\n'
                       + (f'web-config-file = "{ctx.path("vek-web.yml")}"\n' if secured else ""))
        agent, port, _ = start_agent(ctx, ["--config-file", config, "start", "--freq", "2"],
                                     f"vek-{name}")
        agents.append((name, config, f"127.0.0.1:{port}", secured))
        clusters.append(cluster)
        processes.append(agent)

    config = site_config(ctx, readme_prometheus_yml(args.readme), os.path.abspath(args.rules),
                         [a[2] for a in agents if not a[3]], [a[2] for a in agents if a[3]])
    write(ctx.path("prometheus", "remote-write.password"), REMOTE_WRITE_PASSWORD + "\n")
    vm = None
    if args.victoria_metrics:
        # The long-term store, fed by the README's remote_write block as written.
        vm = VictoriaMetrics(ctx, args.victoria_metrics, user=REMOTE_WRITE_USER,
                             password=REMOTE_WRITE_PASSWORD,
                             cert=ctx.path("prometheus", "metrics.pem"),
                             key=ctx.path("prometheus", "metrics.key"),
                             ca=ctx.path("prometheus", "metrics-ca.pem"))
        remote = readme_remote_write(args.readme)
        remote = re.sub(r"(url: https://)[^/]+", r"\g<1>" + vm.address, remote)
        config += remote.replace("/etc/prometheus/", ctx.path("prometheus") + "/")
    prometheus = Prometheus(ctx, args.prometheus, write(ctx.path("prometheus.yml"), config))

    # Every agent's latest entry with its figure against what Prometheus scraped.
    state = {}

    def agreed():
        latest = {name: latest_entry(ctx, cfg) for name, cfg, _, _ in agents}
        if any(e is None or e["unique_data_bytes"] < 0 for e in latest.values()):
            return False
        state["latest"] = latest
        state["up"] = prometheus.scalar("count(up == 1)")
        state["sum"] = prometheus.scalar("sum(vek_cluster_unique_data_bytes)")
        return state["up"] == 3 and state["sum"] == sum(
            e["unique_data_bytes"] for e in latest.values())

    ok = wait_until(agreed, 90, step=0.5)
    ctx.check(ok, "Prometheus did not come to agree with the agents' latest entries",
              f"{state}\n--- targets ---\n{json.dumps(prometheus.api('targets'), indent=1)}"
              f"\n--- prometheus ---\n{read_text(prometheus.out)[-3000:]}")
    ctx.figures["unique_data_bytes"] = {n: e["unique_data_bytes"]
                                        for n, e in state["latest"].items()}

    # Each cluster's figure under its own cluster label, scraped from its own agent; the secured
    # agent under the README's second job.
    per_cluster = prometheus.query("vek_cluster_unique_data_bytes")
    seen = {dict(labels)["cluster"]: (dict(labels), value)
            for labels, value in per_cluster.items()}
    ctx.check(sorted(seen) == sorted(state["latest"]), "clusters scraped", str(per_cluster))
    for name, _, target, secured in agents:
        labels, value = seen[name]
        ctx.check(labels["instance"] == target and
                  labels["job"] == ("vek-secured" if secured else "vek"),
                  f"labels of {name}", str(labels))
        ctx.check(value == state["latest"][name]["unique_data_bytes"], f"figure of {name}",
                  f"{value} != {state['latest'][name]}")

    # What the README has an operator query: each expression answers with this fleet's series.
    expressions = readme_promql(args.readme)
    ctx.check(expressions, "the README shows no PromQL")
    for expr in expressions:
        # A subquery's steps are aligned to whole evaluation intervals, so its first answer can
        # come an interval after the instant queries' first one.
        ctx.check(wait_until(lambda: prometheus.query(expr), 30, 0.5),
                  f"no answer to the README's {expr}")

    if vm:
        check_long_term_store(ctx, prometheus, vm, expressions, agents[0])

    # Every configuration the README shows is one Prometheus accepts, its files in place.
    for i, text in enumerate(readme_prometheus_configs(args.readme)):
        text = text.replace("/usr/share/vek/vek-alerts.rules.yml", os.path.abspath(args.rules))
        text = text.replace("/etc/prometheus/", ctx.path("prometheus") + "/")
        path = write(ctx.path(f"readme-{i}.yml"), text)
        r = subprocess.run([args.promtool, "check", "config", path], capture_output=True,
                           text=True)
        ctx.check(r.returncode == 0, "promtool refuses a configuration of the README",
                  text + r.stdout + r.stderr)
    ctx.figures["readme_configs_checked"] = i + 1

    # The packaged rules loaded into the real server, and none of them broken.
    groups = prometheus.api("rules")["groups"]
    loaded = {r["name"] for g in groups for r in g["rules"]}
    ctx.check(loaded == RULE_NAMES, "alerting rules loaded", str(loaded))
    ctx.check(all(r["health"] != "err" for g in groups for r in g["rules"]),
              "an alerting rule fails to evaluate", json.dumps(groups, indent=1)[-3000:])

    # The rules on the real series: quiet while the fleet is healthy, then one fault per agent.
    # Measurements every 2 s and the rules' "for:" durations of minutes and hours mean that
    # an alert with a "for:" is seen pending here; the unit tests cover when it fires.
    def alerts():
        return {(a["labels"]["alertname"], a["labels"].get("instance"), a["labels"].get("job")):
                a["state"] for a in prometheus.api("alerts")["alerts"]}

    quiet = wait_until(lambda: not any(v == "firing" for v in alerts().values()), 60, 0.5)
    ctx.check(quiet, "alerts fire on a healthy fleet", str(alerts()))

    (_, _, missed, _), (_, _, broken, _), (_, _, down, _) = agents
    stopped = time.time()
    clusters[0].stop()  # its agent's measurements fail from now on
    check_not_measured(ctx, prometheus, vm, agents, state["latest"], stopped)
    store = ctx.path(CLUSTERS[1][0] + ".store")
    os.rename(store, store + ".moved")
    os.mkdir(store)  # the store cannot be opened for appending
    processes[2].kill()
    expected = {("VekMissedSamples", missed, "vek"): "firing",
                ("VekStoreFailing", broken, "vek"): "pending",
                ("VekAgentDown", down, "vek-secured"): "pending"}
    seen = {}

    def raised():
        seen.update(alerts())
        return all(seen.get(k) == v for k, v in expected.items())

    ctx.check(wait_until(raised, 90, 0.5), "alerts after the faults", f"expected {expected}\n"
              f"seen {seen}\n--- prometheus ---\n{read_text(prometheus.out)[-3000:]}")
    ctx.figures["alerts"] = {k[0]: v for k, v in seen.items()}


def answer(api, expr, at):
    """An instant query's answer as a sorted list of (labels without __name__, value):
    VictoriaMetrics keeps the name on some functions' results where Prometheus drops it."""
    return sorted((tuple(sorted((k, v) for k, v in s["metric"].items() if k != "__name__")),
                   float(s["value"][1]))
                  for s in api("query", query=expr, time=str(at))["result"])


def check_not_measured(ctx, prometheus, vm, agents, latest, stopped):
    """With the first agent's cluster stopped, its failed measurements are no figure: the
    fleet's sum (in Prometheus, and in VictoriaMetrics through the remote write) is the two live
    clusters' figures, and the agent's series gets no zero sample after the stop."""
    name, _, target, _ = agents[0]
    live = sum(latest[n]["unique_data_bytes"] for n, _, _, _ in agents[1:])
    engines = [("Prometheus", prometheus.api)] + ([("VictoriaMetrics", vm.api)] if vm else [])
    seen = {}

    def counted_out():
        if vm:
            vm.flush()
        at = time.time()
        for engine, api in engines:
            got = answer(api, "sum(vek_cluster_unique_data_bytes)", at)
            seen[engine] = got
            if got != [((), float(live))]:
                return False
        return True

    ctx.check(wait_until(counted_out, 60, 0.5),
              f"the fleet's sum still counts {name}, whose cluster is stopped",
              f"live clusters' sum {live}, answers {seen}")
    # Every sample of the stopped agent's series since the stop is one of its real figures.
    window = int(time.time() - stopped) + 2
    for engine, api in engines:
        series = api("query", query=f'vek_cluster_unique_data_bytes{{instance="{target}"}}'
                                    f"[{window}s]")["result"]
        # VictoriaMetrics shows Prometheus's staleness markers (NaN) among the raw samples.
        fresh = [v for s in series for t, v in s["values"]
                 if float(t) > stopped and not math.isnan(float(v))]
        ctx.check(all(float(v) == latest[name]["unique_data_bytes"] for v in fresh),
                  f"{engine} has samples of {name} after its cluster stopped that are not its "
                  "figure", str(fresh))
    ctx.figures["stopped_cluster_counted_out"] = [e for e, _ in engines]


def check_long_term_store(ctx, prometheus, vm, expressions, agent):
    """VictoriaMetrics, fed by Prometheus's remote write, answers the README's PromQL as
    Prometheus does; an agent's store history imported into it joins the scraped series."""
    answers = {}

    def same(expr, at):
        vm.flush()
        answers[expr] = (answer(prometheus.api, expr, at), answer(vm.api, expr, at))
        return answers[expr][0] == answers[expr][1] and answers[expr][0]

    at = int(time.time())  # the remote write brings VictoriaMetrics up to here
    for expr in expressions:
        ctx.check(wait_until(lambda: same(expr, at), 60, 0.5),
                  f"VictoriaMetrics does not answer the README's {expr} as Prometheus does",
                  f"Prometheus, VictoriaMetrics: {answers.get(expr)}\n"
                  f"--- victoria-metrics ---\n{read_text(vm.out)[-2000:]}")
    ctx.figures["promql_compared_with_victoria_metrics"] = len(expressions)

    # The agent's own store, backfilled as the README shows, is the series Prometheus scraped.
    name, config, target, _ = agent
    history = ctx.path(f"{name}.om")
    with open(history, "w") as out:
        r = subprocess.run(ctx.vek_command(["--config-file", config, "log", "--format",
                                            "openmetrics", "--label", "job=vek",
                                            "--label", f"instance={target}"]),
                           stdout=out, stderr=subprocess.PIPE, text=True, timeout=60)
    ctx.check(r.returncode == 0, f"vek log --format openmetrics ended with {r.returncode}",
              r.stderr[-2000:])
    backfilled = [s for s in openmetrics_samples(read_text(history))
                  if dict(s[0])["__name__"] == "vek_cluster_unique_data_bytes"]
    ctx.check(backfilled, f"the store of {name} has no sample")
    last = max(t for _, t, _ in backfilled) // 1000 + 1
    vm.import_file(history)
    expr = f'count_over_time(vek_cluster_unique_data_bytes{{instance="{target}"}}[1h])'
    counts = {}

    def joined():
        vm.flush()
        counts["prometheus"] = answer(prometheus.api, expr, last)
        counts["victoria-metrics"] = answer(vm.api, expr, last)
        p, v = counts["prometheus"], counts["victoria-metrics"]
        return (len(p) == 1 and len(v) == 1 and p[0][0] == v[0][0] and
                v[0][1] == p[0][1] + len(backfilled))

    ctx.check(wait_until(joined, 60, 0.5),
              f"the backfilled history of {name} is not one series with the scraped samples",
              f"{counts}, {len(backfilled)} samples backfilled")
    ctx.figures["backfilled_into_scraped_series"] = len(backfilled)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--vek", "--bxsim", "--prometheus", "--promtool", "--readme", "--rules"):
        parser.add_argument(option, required=True)
    parser.add_argument("--victoria-metrics", help="the long-term store's program")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = parser.parse_args()
    args.vek, args.bxsim = os.path.abspath(args.vek), os.path.abspath(args.bxsim)
    args.vek_dev, args.full, args.seed = None, False, 0
    return run_standalone("fleet", args, run)


if __name__ == "__main__":
    sys.exit(main())
