"""What the history tests share: samples read from `vek log --format openmetrics` and from
`promtool tsdb dump`, compared whole, and every day's peak from a long-term store compared with
`vek report --by day`.

A sample is (labels, milliseconds, value), labels a sorted tuple of (name, value) pairs with
__name__ among them and no empty value (Prometheus keeps no label whose value is empty).
"""

import json
import re
import subprocess

_PAIR = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def _unescape(text):
    return re.sub(r"\\(.)", lambda m: "\n" if m[1] == "n" else m[1], text)


def _labels(name, body):
    pairs = [(n, _unescape(v)) for n, v in _PAIR.findall(body or "")]
    if name:
        pairs.append(("__name__", name))
    return tuple(sorted((n, v) for n, v in pairs if v != ""))


def openmetrics_samples(text):
    """The samples of an OpenMetrics exposition (timestamps in seconds)."""
    samples = []
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = re.fullmatch(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+) (\S+)", line)
        if not m:
            raise ValueError(f"not a sample line: {line!r}")
        samples.append((_labels(m[1], m[2]), round(float(m[4]) * 1000), float(m[3])))
    return samples


def dump_samples(text):
    """The samples `promtool tsdb dump` prints: {labels} value milliseconds."""
    samples = []
    for line in text.splitlines():
        m = re.fullmatch(r"\{(.*)\} (\S+) (-?\d+)", line)
        if not m:
            raise ValueError(f"not a dump line: {line!r}")
        samples.append((_labels(None, m[1]), int(m[3]), float(m[2])))
    return samples


def compare_samples(ctx, got, expected, what):
    """Fails unless the two lists hold the same samples (order aside), with the first
    differences as evidence."""
    got_sorted, expected_sorted = sorted(got), sorted(expected)
    if got_sorted == expected_sorted:
        return
    missing = sorted(set(expected_sorted) - set(got_sorted))[:5]
    extra = sorted(set(got_sorted) - set(expected_sorted))[:5]
    ctx.check(False, f"{what}: {len(got)} samples, {len(expected)} expected",
              f"missing: {missing}\nextra: {extra}")


def daily_report(ctx, vek, store):
    """`vek report --by day --format json` of a store: its periods."""
    r = subprocess.run(vek + ["report", "-f", store, "--by", "day", "--format", "json"],
                       capture_output=True, text=True, timeout=600)
    ctx.check(r.returncode == 0, f"vek report ended with {r.returncode}", r.stderr[-3000:])
    return json.loads(r.stdout)["periods"]


def compare_daily_peaks(ctx, periods, query, selector, seconds_of):
    """For every day of `periods`, the peaks that `query(expr, at)` ([(labels, value)]) gives
    for max_over_time(...[1d]) at the day's last second, against the report's peaks of the
    cluster and of each namespace. `selector` narrows the series ('{job="vek"}'). Returns the
    number of days compared."""
    for period in periods:
        at = seconds_of(period["end"]) - 1  # the day's last second: its whole day is in [1d]
        expected = {None: period["unique_data_bytes"]["peak"]}
        for name, figures in period.get("namespaces", {}).items():
            expected[name] = figures["unique_data_bytes"]["peak"]
        got = {}
        for family in ("vek_cluster_unique_data_bytes", "vek_namespace_unique_data_bytes"):
            for labels, value in query(f"max_over_time({family}{selector}[1d])", at):
                got[labels.get("namespace")] = value
        want = {k: float(v) for k, v in expected.items() if v is not None}
        ctx.check(got == want, f"{period['start']}: daily peaks {got}, the report's {want}")
    return len(periods)
