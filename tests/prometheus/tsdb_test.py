#!/usr/bin/env python3
"""Blocks written by `vek log --format tsdb`, judged by Prometheus's own programs: a year of
hourly entries (made by the benchmark generator) written in two runs into one directory (the
first up to a day in the middle, the second over the whole store), then

  - no two blocks overlap, and each lies inside one window of the writer's span;
  - `promtool tsdb analyze` reads every block without complaint, with the series of meta.json;
  - `promtool tsdb dump` of the directory gives exactly the samples of
    `vek log --format openmetrics` with the same labels;
  - a Prometheus started on a fresh data directory holding the first run's blocks, and given the
    second run's blocks by moving them into its data directory while it runs, answers for every
    day of the year max_over_time(...[1d]) equal to `vek report --by day`'s peaks;
  - a third run over the same store writes nothing and says why.

  tsdb_test.py --vek BIN --store-gen BIN --prometheus BIN --promtool BIN [--hours N]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "campaign"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import read_text, rfc3339_seconds, run_standalone, wait_until  # noqa: E402
from fleet_test import Prometheus  # noqa: E402
from series_check import (compare_daily_peaks, compare_samples, daily_report,  # noqa: E402
                          dump_samples, openmetrics_samples)

SPAN_MS = 486 * 3600 * 1000  # the writer's window: 2 h times 3^5
LABELS = ["--label", "job=vek", "--label", "instance=db1:8080"]


def run_checked(ctx, args, what):
    r = subprocess.run(args, capture_output=True, text=True, timeout=600)
    ctx.check(r.returncode == 0, f"{what} ended with {r.returncode}", r.stderr[-3000:])
    return r


def blocks_of(directory):
    """{ulid: meta.json} of the blocks in `directory`."""
    return {name: json.loads(read_text(os.path.join(directory, name, "meta.json")))
            for name in os.listdir(directory) if len(name) == 26}


def write_blocks(ctx, vek, store, out, extra=()):
    started = time.monotonic()
    r = run_checked(ctx, vek + ["log", "-f", store, "--format", "tsdb", "--output", out,
                                *LABELS, *extra], "vek log --format tsdb")
    return r, time.monotonic() - started


def run(ctx, args):
    store = ctx.path("vek.store")
    run_checked(ctx, [args.store_gen, store, str(args.hours)], "store_gen")
    vek = [args.vek, "--config-file", ctx.empty_config]
    entries = json.loads(run_checked(ctx, vek + ["log", "-f", store], "vek log").stdout)["entries"]
    ctx.check(len(entries) == args.hours, f"{len(entries)} entries, not {args.hours}")
    middle = entries[len(entries) // 2]["time"]

    # Two runs into one directory: the first half, then the whole store.
    out = ctx.path("blocks")
    first, first_seconds = write_blocks(ctx, vek, store, out, ["-e", middle])
    ctx.check(first.stderr == "", "the first run complained", first.stderr)
    first_blocks = blocks_of(out)
    lines = first.stdout.splitlines()
    ctx.check(sorted(line.split()[0] for line in lines) == sorted(first_blocks),
              "the first run's lines do not name its blocks", first.stdout)
    half = openmetrics_samples(run_checked(
        ctx, vek + ["log", "-f", store, "--format", "openmetrics", *LABELS, "-e", middle],
        "vek log --format openmetrics").stdout)
    second, second_seconds = write_blocks(ctx, vek, store, out)
    covered = f"Left out {len(half)} samples whose time blocks in {out} already cover"
    ctx.check(covered in second.stderr and len(second.stderr.splitlines()) == 1,
              "the second run does not say what the first had written", second.stderr)
    ctx.figures["year_seconds"] = round(first_seconds + second_seconds, 3)
    blocks = blocks_of(out)
    ctx.figures["blocks"] = len(blocks)

    # No overlap, one window each, and meta.json's figures add up to the export.
    ranges = sorted((m["minTime"], m["maxTime"], u) for u, m in blocks.items())
    for (_, end, a), (start, _, b) in zip(ranges, ranges[1:]):
        ctx.check(end <= start, f"blocks {a} and {b} overlap", str(ranges))
    for start, end, ulid in ranges:
        ctx.check(start // SPAN_MS == (end - 1) // SPAN_MS, f"block {ulid} crosses a window")
    expected = openmetrics_samples(run_checked(
        ctx, vek + ["log", "-f", store, "--format", "openmetrics", *LABELS],
        "vek log --format openmetrics").stdout)
    ctx.check(sum(m["stats"]["numSamples"] for m in blocks.values()) == len(expected),
              "meta.json's samples do not add up to the export's")

    # promtool reads each block's index, postings and chunks.
    for ulid, meta in blocks.items():
        r = run_checked(ctx, [args.promtool, "tsdb", "analyze", "--extended", out, ulid],
                        "promtool tsdb analyze")
        ctx.check(f"Series: {meta['stats']['numSeries']}\n" in r.stdout and
                  "Compaction analysis:" in r.stdout and r.stderr == "",
                  f"promtool tsdb analyze of {ulid}", r.stdout[-2000:] + r.stderr[-2000:])

    # The dump is the export, sample for sample (dump wants a wal folder beside the blocks).
    dumped = ctx.path("dumped")
    shutil.copytree(out, dumped)
    os.makedirs(os.path.join(dumped, "wal"))
    started = time.monotonic()
    dump = run_checked(ctx, [args.promtool, "tsdb", "dump", dumped], "promtool tsdb dump")
    ctx.figures["promtool_dump_seconds"] = round(time.monotonic() - started, 3)
    compare_samples(ctx, dump_samples(dump.stdout), expected, "promtool tsdb dump")
    ctx.figures["samples"] = len(expected)

    # A Prometheus on a fresh data directory with the first run's blocks.
    tsdb = ctx.path("tsdb")
    os.makedirs(tsdb)
    for ulid in first_blocks:
        shutil.copytree(os.path.join(out, ulid), os.path.join(tsdb, ulid))
    config = ctx.path("prometheus.yml")
    with open(config, "w") as f:
        f.write("global:\n  scrape_interval: 1m\n")
    prom = Prometheus(ctx, args.prometheus, config,
                      extra_args=["--storage.tsdb.retention.time=100y"])
    last = rfc3339_seconds(entries[-1]["time"])

    def count(at):
        got = prom.api("query", query='count_over_time(vek_entry_timestamp_seconds{job="vek"}[2y])',
                       time=str(at))["result"]
        return int(got[0]["value"][1]) if got else 0

    ctx.check(count(last) == len(entries) // 2 + 1,
              f"Prometheus has {count(last)} entries from the first run's blocks")
    # Then the second run's blocks, moved into its data directory while it runs.
    for ulid in blocks.keys() - first_blocks.keys():
        shutil.move(os.path.join(out, ulid), os.path.join(tsdb, ulid))
    started = time.monotonic()
    ctx.check(wait_until(lambda: count(last) == len(entries), 150, 1.0),
              f"Prometheus did not take up the moved blocks: {count(last)} entries",
              read_text(prom.out)[-3000:])
    ctx.figures["reload_seconds"] = round(time.monotonic() - started, 1)

    def query(expr, at):
        return [(s["metric"], float(s["value"][1]))
                for s in prom.api("query", query=expr, time=str(at))["result"]]

    ctx.figures["days_compared"] = compare_daily_peaks(
        ctx, daily_report(ctx, vek, store), query, '{job="vek",instance="db1:8080"}',
        rfc3339_seconds)
    ctx.check("level=error" not in read_text(prom.out), "Prometheus logged an error",
              read_text(prom.out)[-3000:])

    # Nothing left to write: a third run says so and writes no block.
    third, _ = write_blocks(ctx, vek, store, ctx.path("tsdb"))
    ctx.check(third.stdout == "", "a third run wrote blocks", third.stdout)
    ctx.check(f"Left out {len(expected)} samples" in third.stderr,
              "a third run does not say it left everything out", third.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--vek", "--store-gen", "--prometheus", "--promtool"):
        parser.add_argument(option, required=True)
    parser.add_argument("--hours", type=int, default=365 * 24)
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = parser.parse_args()
    args.vek = os.path.abspath(args.vek)
    args.bxsim, args.vek_dev, args.full, args.seed = None, None, False, 0
    return run_standalone("tsdb", args, run)


if __name__ == "__main__":
    sys.exit(main())
