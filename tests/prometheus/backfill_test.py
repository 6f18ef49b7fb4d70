#!/usr/bin/env python3
"""Backfilled history in a long-term store, in one of two ways.

With --promtool: a store of two weeks of hourly entries (made by the benchmark generator) is
exported with `vek log --format openmetrics --label job=vek`, turned into TSDB blocks by
`promtool tsdb create-blocks-from openmetrics`, and served by a Prometheus started on those
blocks (retention longer than the history, no scraping) on 127.0.0.1.

  backfill_test.py --vek BIN --store-gen BIN --prometheus BIN --promtool BIN [--hours N]

Passes when, for every UTC day of the history, max_over_time(vek_cluster_unique_data_bytes[1d])
at the day's last second equals the peak `vek report --by day` gives for that day (cluster and
each namespace), and the values at a few random instants equal the stored entries.

With --victoria-metrics: a year-long store exported the same way is posted to the import API of
a VictoriaMetrics started on 127.0.0.1 with a temporary data directory, as the README shows.

  backfill_test.py --vek BIN --store-gen BIN --victoria-metrics BIN [--hours N]

Passes when VictoriaMetrics' own export holds exactly the samples of the OpenMetrics file, and
every day's max_over_time(...[1d]) equals `vek report --by day`'s peaks.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "campaign"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import read_text, rfc3339_seconds, run_standalone  # noqa: E402
from fleet_test import Prometheus  # noqa: E402
from series_check import (compare_daily_peaks, compare_samples, daily_report,  # noqa: E402
                          openmetrics_samples)
from victoria import VictoriaMetrics  # noqa: E402


def run_checked(ctx, args, what, **kw):
    r = subprocess.run(args, capture_output=True, text=True, timeout=600, **kw)
    ctx.check(r.returncode == 0, f"{what} ended with {r.returncode}", r.stderr[-3000:])
    return r


def run(ctx, args):
    store = ctx.path("vek.store")
    run_checked(ctx, [args.store_gen, store, str(args.hours)], "store_gen")
    conf = ctx.path("empty.conf")
    with open(conf, "w"):
        pass
    vek = [args.vek, "--config-file", conf]

    entries = json.loads(run_checked(ctx, vek + ["log", "-f", store], "vek log").stdout)["entries"]
    ctx.check(len(entries) == args.hours, f"{len(entries)} entries, not {args.hours}")

    exported = ctx.path("history.om")
    with open(exported, "w") as out:
        r = subprocess.run(vek + ["log", "-f", store, "--format", "openmetrics",
                                  "--label", "job=vek", "--label", "instance=db1:8080"],
                           stdout=out, stderr=subprocess.PIPE, text=True, timeout=600)
    ctx.check(r.returncode == 0, f"vek log --format openmetrics ended with {r.returncode}",
              r.stderr[-3000:])

    tsdb = ctx.path("tsdb")
    os.makedirs(tsdb, exist_ok=True)
    started = time.monotonic()
    run_checked(ctx, [args.promtool, "tsdb", "create-blocks-from", "openmetrics", exported, tsdb],
                "promtool tsdb create-blocks-from openmetrics")
    ctx.figures["create_blocks_seconds"] = round(time.monotonic() - started, 1)
    ctx.figures["blocks"] = sum(1 for d in os.listdir(tsdb) if len(d) == 26)

    config = ctx.path("prometheus.yml")
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 1m\n")
    prom = Prometheus(ctx, args.prometheus, config,
                      extra_args=["--storage.tsdb.retention.time=100y"])

    report = json.loads(run_checked(
        ctx, vek + ["report", "-f", store, "--by", "day", "--format", "json"],
        "vek report").stdout)["periods"]
    ctx.check(len(report) >= args.hours // 24, f"{len(report)} days in the report")
    compared = 0
    for period in report:
        at = rfc3339_seconds(period["end"]) - 1  # the day's last second: its whole day is in [1d]
        expected = {"": period["unique_data_bytes"]["peak"]}
        for name, figures in period.get("namespaces", {}).items():
            expected[name] = figures["unique_data_bytes"]["peak"]
        got = prom.api("query", query='max_over_time(vek_cluster_unique_data_bytes{job="vek"}[1d])',
                       time=str(at))["result"]
        ctx.check(len(got) == 1, f"{period['start']}: {len(got)} cluster series", str(got))
        ctx.check(float(got[0]["value"][1]) == float(expected[""]),
                  f"{period['start']}: Prometheus's daily peak {got[0]['value'][1]} is not the "
                  f"report's {expected['']}")
        ns = prom.api("query",
                      query='max_over_time(vek_namespace_unique_data_bytes{job="vek"}[1d])',
                      time=str(at))["result"]
        for series in ns:
            name = series["metric"].get("namespace")
            ctx.check(name in expected and float(series["value"][1]) == float(expected[name]),
                      f"{period['start']}: namespace {name} peak {series['value'][1]} is not "
                      f"the report's {expected.get(name)}")
        ctx.check(len(ns) == len(expected) - 1, f"{period['start']}: {len(ns)} namespace series")
        compared += 1
    ctx.figures["days_compared"] = compared

    rng = random.Random(7)
    for entry in rng.sample(entries, 8):
        at = rfc3339_seconds(entry["time"]) + 30  # inside the lookback of the entry's sample only
        got = prom.api("query", query='vek_cluster_unique_data_bytes{job="vek",instance="db1:8080"}',
                       time=str(at))["result"]
        value = float(got[0]["value"][1]) if len(got) == 1 else None
        ctx.check(value == float(entry["unique_data_bytes"]),
                  f"at {entry['time']}: Prometheus has {value}, the store "
                  f"{entry['unique_data_bytes']}")


def cpu_seconds(pid):
    """User and system CPU seconds of a running process, from /proc."""
    fields = read_text(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def victoria_samples(vm):
    """Every sample VictoriaMetrics holds, from its export API."""
    samples = []
    with vm._open("/api/v1/export?" + urllib.parse.urlencode({"match[]": '{__name__=~".+"}'}),
                  timeout=600) as r:
        for line in r.read().decode().splitlines():
            series = json.loads(line)
            labels = tuple(sorted((n, v) for n, v in series["metric"].items() if v != ""))
            samples += [(labels, t, float(v))
                        for t, v in zip(series["timestamps"], series["values"])]
    return samples


def run_victoria(ctx, args):
    store = ctx.path("vek.store")
    run_checked(ctx, [args.store_gen, store, str(args.hours)], "store_gen")
    vek = [args.vek, "--config-file", ctx.empty_config]
    exported = ctx.path("history.om")
    before = os.times()
    started = time.monotonic()
    with open(exported, "w") as out:
        r = subprocess.run(vek + ["log", "-f", store, "--format", "openmetrics",
                                  "--label", "job=vek", "--label", "instance=db1:8080"],
                           stdout=out, stderr=subprocess.PIPE, text=True, timeout=600)
    ctx.check(r.returncode == 0, f"vek log --format openmetrics ended with {r.returncode}",
              r.stderr[-3000:])
    after = os.times()
    ctx.figures["export_seconds"] = round(time.monotonic() - started, 3)
    ctx.figures["export_cpu_seconds"] = round(
        after.children_user + after.children_system - before.children_user -
        before.children_system, 3)
    ctx.figures["export_mb"] = round(os.path.getsize(exported) / 1e6, 1)

    vm = VictoriaMetrics(ctx, args.victoria_metrics)
    cpu = cpu_seconds(vm.proc.pid)
    ctx.figures["import_seconds"] = round(vm.import_file(exported), 3)
    ctx.figures["import_cpu_seconds"] = round(cpu_seconds(vm.proc.pid) - cpu, 2)

    expected = openmetrics_samples(read_text(exported))
    compare_samples(ctx, victoria_samples(vm), expected, "VictoriaMetrics' export")
    ctx.figures["samples"] = len(expected)
    ctx.figures["days_compared"] = compare_daily_peaks(
        ctx, daily_report(ctx, vek, store), vm.query, '{job="vek",instance="db1:8080"}',
        rfc3339_seconds)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--vek", "--store-gen"):
        parser.add_argument(option, required=True)
    for option in ("--prometheus", "--promtool", "--victoria-metrics"):
        parser.add_argument(option)
    parser.add_argument("--hours", type=int,
                        help="hours of history (two weeks for promtool, a year otherwise)")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = parser.parse_args()
    args.vek = os.path.abspath(args.vek)
    args.bxsim, args.vek_dev, args.full, args.seed = None, None, False, 0
    if args.victoria_metrics:
        args.hours = args.hours or 365 * 24
        return run_standalone("backfill-victoria-metrics", args, run_victoria)
    if not (args.prometheus and args.promtool):
        parser.error("give --prometheus and --promtool, or --victoria-metrics")
    args.hours = args.hours or 14 * 24
    return run_standalone("backfill", args, run)


if __name__ == "__main__":
    sys.exit(main())
