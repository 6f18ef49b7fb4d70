#!/usr/bin/env python3
"""The closing table of scripts/test.sh, and its budget check.

For each build: the wall seconds of its steps (configure, compile, tests) and, per label, the
tests run and the sum of their own seconds (from ctest's JUnit file; a test with several labels
counts under its first, an unlabelled one under "unit"). Each row is compared with its line in
the budget file ("<build> <step or label> <seconds>"); a row over its budget, or without one,
fails with a message naming it.

    test_table.py --budget FILE --times FILE [<build>:<build dir>...]
"""

import argparse
import json
import sys
import xml.etree.ElementTree as ET


def read_budget(path):
    budget = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].split()
            if not line:
                continue
            if len(line) != 3 or not line[2].isdigit():
                sys.exit(f"{path}:{number}: expected <build> <step or label> <seconds>")
            budget[(line[0], line[1])] = int(line[2])
    return budget


def label_rows(build_dir):
    """{label: [tests, seconds]} of the last ctest run in build_dir."""
    with open(f"{build_dir}/ctest-tests.json", encoding="utf-8") as f:
        listing = json.load(f)
    label_of = {}
    for test in listing.get("tests", []):
        labels = []
        for prop in test.get("properties", []):
            if prop.get("name") == "LABELS":
                labels = prop.get("value", [])
        label_of[test["name"]] = labels[0] if labels else "unit"
    rows = {}
    root = ET.parse(f"{build_dir}/ctest-results.xml").getroot()
    for case in root.iter("testcase"):
        if case.get("status") in ("notrun", "disabled"):
            continue
        label = label_of.get(case.get("name"), "unit")
        row = rows.setdefault(label, [0, 0.0])
        row[0] += 1
        row[1] += float(case.get("time", "0"))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--budget", required=True)
    parser.add_argument("--times", required=True)
    parser.add_argument("runs", nargs="*")
    args = parser.parse_args()
    budget = read_budget(args.budget)

    rows = []  # (build, what, tests or "", seconds)
    with open(args.times, encoding="utf-8") as f:
        for line in f:
            build, step, seconds = line.split()
            rows.append((build, step, "", float(seconds)))
    for run in args.runs:
        build, build_dir = run.split(":", 1)
        for label, (tests, seconds) in sorted(label_rows(build_dir).items()):
            rows.append((build, "label:" + label, str(tests), seconds))
    total = sum(seconds for build, what, tests, seconds in rows if not what.startswith("label:"))
    rows.append(("all", "wall", "", total))

    over = []
    print()
    print(f"{'build':<8} {'step or label':<22} {'tests':>6} {'seconds':>9} {'budget':>7}")
    for build, what, tests, seconds in rows:
        name = what.removeprefix("label:")
        limit = budget.get((build, name))
        shown = "-" if limit is None else str(limit)
        mark = ""
        if limit is None:
            mark = "  <- no budget"
            over.append(f"{build} {name}: {seconds:.0f} s and no budget line in {args.budget}")
        elif seconds > limit:
            mark = "  <- over budget"
            over.append(f"{build} {name}: {seconds:.0f} s, over its budget of {limit} s "
                        f"({args.budget}): make it faster, or raise the budget and say why")
        print(f"{build:<8} {name:<22} {tests:>6} {seconds:>9.1f} {shown:>7}{mark}")
    for message in over:
        print(f"test_table: {message}", file=sys.stderr)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
