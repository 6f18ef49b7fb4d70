#!/usr/bin/env python3
"""An independent computation of `vek report` from `vek log` output, for the integration tests.

    report_check.py report ENTRIES.json REPORT.json BY [START END]
        Computes the report by BY (day, week, month, year) of the entries of ENTRIES.json (the
        output of `vek log`), for the range START..END (RFC 3339, inclusive; "-" for none), and
        compares it with REPORT.json (the output of `vek report --format json`).
    report_check.py csv ENTRIES.json ENTRIES.csv
        Checks that ENTRIES.csv (`vek log --format csv`) holds the rows of ENTRIES.json.

Exits 0 when they agree, 1 with the differences on standard error.
"""
import csv
import datetime as dt
import json
import sys

UTC = dt.timezone.utc


def parse_time(text):
    return dt.datetime.fromisoformat(text.replace("Z", "+00:00"))


def utc_text(t):
    return t.astimezone(UTC).strftime("%Y-%m-%dT%H:%M:%SZ")


def period_of(by, t):
    t = t.astimezone(UTC)
    day = dt.datetime(t.year, t.month, t.day, tzinfo=UTC)
    if by == "day":
        return day, day + dt.timedelta(days=1)
    if by == "week":
        monday = day - dt.timedelta(days=t.isocalendar()[2] - 1)
        return monday, monday + dt.timedelta(days=7)
    if by == "month":
        start = dt.datetime(t.year, t.month, 1, tzinfo=UTC)
        end = dt.datetime(t.year + (t.month == 12), t.month % 12 + 1, 1, tzinfo=UTC)
        return start, end
    return dt.datetime(t.year, 1, 1, tzinfo=UTC), dt.datetime(t.year + 1, 1, 1, tzinfo=UTC)


def summary(points):
    """points: (time, value) in store order, -1 already left out."""
    if not points:
        return {"peak": None, "peak_time": None, "mean": None, "last": None}
    peak = max(v for _, v in points)
    peak_time = min(t for t, v in points if v == peak)
    total = sum(v for _, v in points)
    n = len(points)
    mean = (2 * total + n) // (2 * n)  # nearest integer, halves up (figures are >= 0)
    latest = max(t for t, _ in points)
    last = [v for t, v in points if t == latest][-1]
    return {"peak": peak, "peak_time": utc_text(peak_time), "mean": mean, "last": last}


def hours_in(start, end, lo, hi):
    first, last = start, end - dt.timedelta(hours=1)
    if lo is not None:
        first = max(first, lo.astimezone(UTC).replace(minute=0, second=0, microsecond=0))
    if hi is not None:
        last = min(last, hi.astimezone(UTC).replace(minute=0, second=0, microsecond=0))
    return 0 if last < first else int((last - first).total_seconds() // 3600) + 1


def compute(entries, by, lo, hi):
    rows = {}
    for e in entries:
        t = parse_time(e["time"])
        if lo is not None and t < lo:
            continue
        if hi is not None and t > hi:
            break  # the store is in time order, as `vek log -e` reads it
        start, end = period_of(by, t)
        key = (start, e["cluster_name"])
        row = rows.setdefault(key, {"start": start, "end": end, "entries": 0, "errors": 0,
                                    "hours": set(), "ub": [], "mo": [], "ns": {}})
        row["entries"] += 1
        row["errors"] += e["level"] == "error"
        if e["unique_data_bytes"] != -1:
            row["hours"].add(t.astimezone(UTC).replace(minute=0, second=0))
            row["ub"].append((t, e["unique_data_bytes"]))
        if e["master_objects"] != -1:
            row["mo"].append((t, e["master_objects"]))
        for name, ns in (e["namespaces"] or {}).items():
            figures = row["ns"].setdefault(name, {"ub": [], "mo": []})
            if ns["unique_data_bytes"] != -1:
                figures["ub"].append((t, ns["unique_data_bytes"]))
            if ns["master_objects"] != -1:
                figures["mo"].append((t, ns["master_objects"]))
    periods = []
    for (start, cluster), row in sorted(rows.items()):
        periods.append({
            "start": utc_text(start), "end": utc_text(row["end"]), "cluster_name": cluster,
            "entries": row["entries"], "error_entries": row["errors"],
            "hours": hours_in(start, row["end"], lo, hi), "hours_measured": len(row["hours"]),
            "unique_data_bytes": summary(row["ub"]), "master_objects": summary(row["mo"]),
            "namespaces": {name: {"unique_data_bytes": summary(f["ub"]),
                                  "master_objects": summary(f["mo"])}
                           for name, f in sorted(row["ns"].items())},
        })
    return {"periods": periods}


def check_report(entries_path, report_path, by, lo=None, hi=None):
    entries = json.load(open(entries_path))["entries"]
    report = json.load(open(report_path))
    lo = parse_time(lo) if lo and lo != "-" else None
    hi = parse_time(hi) if hi and hi != "-" else None
    want = compute(entries, by, lo, hi)
    if want == report:
        return 0
    got = report.get("periods", [])
    print(f"{len(want['periods'])} periods computed, {len(got)} reported", file=sys.stderr)
    for w, g in zip(want["periods"], got):
        if w != g:
            print("computed: " + json.dumps(w, sort_keys=True), file=sys.stderr)
            print("reported: " + json.dumps(g, sort_keys=True), file=sys.stderr)
            break
    return 1


def check_csv(entries_path, csv_path):
    entries = json.load(open(entries_path))["entries"]
    with open(csv_path, newline="") as f:
        rows = list(csv.DictReader(f))
    # The errors cell is a JSON array of the texts, or empty when there are none.
    for r in rows:
        r["errors"] = json.loads(r["errors"]) if r["errors"] else []
    want = []
    for e in entries:
        common = {"time": e["time"], "cluster_name": e["cluster_name"],
                  "hours_since_start": str(e["hours_since_start"]),
                  "cluster_generation": str(e["cluster_generation"]),
                  "cluster_stable": "true" if e["cluster_stable"] else "false",
                  "node_count": str(e["node_count"]), "level": e["level"]}
        want.append(dict(common, namespace="", master_objects=str(e["master_objects"]),
                         unique_data_bytes=str(e["unique_data_bytes"]),
                         errors=e["errors"] or []))
        for name, ns in sorted((e["namespaces"] or {}).items()):
            want.append(dict(common, namespace=name, master_objects=str(ns["master_objects"]),
                             unique_data_bytes=str(ns["unique_data_bytes"]), errors=[]))
    if want == rows:
        return 0
    print(f"{len(want)} rows expected, {len(rows)} read", file=sys.stderr)
    for w, g in zip(want, rows):
        if w != g:
            print(f"expected {w}\nread     {g}", file=sys.stderr)
            break
    return 1


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "report":
        sys.exit(check_report(*sys.argv[2:]))
    sys.exit(check_csv(*sys.argv[2:]))
