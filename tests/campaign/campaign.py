#!/usr/bin/env python3
"""Runs one campaign against the built programs and prints its figures.

  campaign.py <soak|crash|disk|http|secrets> --vek BIN --vek-dev BIN --bxsim BIN
              [--full] [--seed N] [--keep]

The short version runs by default (for the test suite); --full, or VEK_CAMPAIGN=full in the
environment, runs the long one. Without --seed a random seed is drawn and printed, so a failure
can be run again exactly. The scratch directory is removed unless the run failed or --keep.
"""

import argparse
import importlib
import json
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import CampaignFailure, Context  # noqa: E402

CAMPAIGNS = {"soak": "soak", "crash": "crash", "disk": "disk_faults", "http": "hostile_http",
             "secrets": "secrets"}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("campaign", choices=sorted(CAMPAIGNS))
    parser.add_argument("--vek", required=True)
    parser.add_argument("--vek-dev", required=True)
    parser.add_argument("--bxsim", required=True)
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--seed", type=int)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--extra", action="append", default=[],
                        help="NAME=VALUE settings a campaign reads (e.g. store-key=HEX)")
    args = parser.parse_args()
    args.full = args.full or os.environ.get("VEK_CAMPAIGN") == "full"
    for binary in ("vek", "vek_dev", "bxsim"):
        setattr(args, binary, os.path.abspath(getattr(args, binary)))
    args.extra = dict(e.split("=", 1) for e in args.extra)

    ctx = Context(args, args.campaign)
    ctx.extra = args.extra
    mode = "full" if ctx.full else "short"
    print(f"campaign {args.campaign} ({mode}), seed {ctx.seed}, scratch {ctx.dir}", flush=True)
    started = time.monotonic()
    module = importlib.import_module(CAMPAIGNS[args.campaign])
    failed = False
    try:
        module.run(ctx)
    except CampaignFailure as e:
        failed = True
        print(f"FAILED: {e}", flush=True)
    finally:
        ctx.end_all()
    ctx.figures["seconds"] = round(time.monotonic() - started, 1)
    print(json.dumps(ctx.figures, indent=2, default=str), flush=True)
    if failed or args.keep:
        print(f"scratch kept in {ctx.dir}")
    else:
        shutil.rmtree(ctx.dir, ignore_errors=True)
    if ctx.figures.get("skipped"):
        print(f"SKIPPED: {ctx.figures['skipped']}")
    print(f"campaign {args.campaign} ({mode}, seed {ctx.seed}): {'FAILED' if failed else 'passed'}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
