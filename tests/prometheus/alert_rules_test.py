#!/usr/bin/env python3
"""Checks the packaged alerting rules with promtool.

  alert_rules_test.py PROMTOOL RULES TESTS

`promtool check rules` on the file as shipped, and on it with its commented usage example
switched on (so the example an operator uncomments is valid too); then `promtool test rules`
runs the unit tests TESTS against the switched-on copy.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

EXAMPLE = "VekUsageAboveLicence"


def uncomment_example(text):
    """The rules with the commented example rule (its "# - alert:" line and the commented lines
    below it at the same indentation) made live."""
    lines = text.split("\n")
    start = next((i for i, line in enumerate(lines)
                  if re.fullmatch(rf"\s*# - alert: {EXAMPLE}", line)), None)
    if start is None:
        sys.exit(f"no commented {EXAMPLE} rule in the rules file")
    indent = lines[start][:lines[start].index("#")]
    i = start
    while i < len(lines) and lines[i].startswith(indent + "# "):
        lines[i] = indent + lines[i][len(indent) + 2:]
        i += 1
    return "\n".join(lines)


def run(args):
    r = subprocess.run(args, capture_output=True, text=True)
    print(f"$ {' '.join(args)}\n{r.stdout}{r.stderr}", flush=True)
    return r


def main():
    promtool, rules, tests = sys.argv[1:4]
    failed = False
    r = run([promtool, "check", "rules", rules])
    failed |= r.returncode != 0
    rule_count = re.search(r"SUCCESS: (\d+) rules found", r.stdout)

    with tempfile.TemporaryDirectory(prefix="vek-alert-rules-") as tmp:
        live = os.path.join(tmp, "vek-alerts.rules.yml")
        with open(rules) as f, open(live, "w") as out:
            out.write(uncomment_example(f.read()))
        shutil.copy(tests, os.path.join(tmp, "vek-alerts.test.yml"))
        r = run([promtool, "check", "rules", live])
        failed |= r.returncode != 0
        live_count = re.search(r"SUCCESS: (\d+) rules found", r.stdout)
        if not (rule_count and live_count and int(live_count[1]) == int(rule_count[1]) + 1):
            print(f"the switched-on copy should hold one rule more ({EXAMPLE})")
            failed = True
        r = run([promtool, "test", "rules", os.path.join(tmp, "vek-alerts.test.yml")])
        failed |= r.returncode != 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
