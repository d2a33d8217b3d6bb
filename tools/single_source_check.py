#!/usr/bin/env python3
"""Checks that every source a unity build compiles in a batch also compiles alone.

usage: single_source_check.py <build dir> [--jobs N] [--under FOLDER ...]

A unity batch compiles a few sources as one, so a source that lacks an include, or a name, that a
neighbour earlier in its batch brings, still builds there. This reads the build's
compile_commands.json, and for each batch runs the batch's own command (same flags, same
directory) on each of its sources alone with -fsyntax-only: the compiler's front end only, a
fraction of a compile's cost, no object written. --under keeps the sources under those folders of
the source tree (e.g. src). Ends with 1 and the compiler's words when a source fails alone.
"""
import argparse
import json
import os
import re
import shlex
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

INCLUDE = re.compile(r'^#include "(.+)"$', re.M)


def batched_sources(entry):
    """The sources of a unity batch that follow others in it, or [] for an entry that is not a
    batch."""
    if "/Unity/unity_" not in entry["file"]:
        return []
    with open(entry["file"]) as f:
        sources = INCLUDE.findall(f.read())
    # The first of a batch is compiled with nothing before it: alone already.
    return sources[1:]


def alone(entry, source):
    """The batch's command turned into a syntax check of `source` alone."""
    argv = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, skip = [], False
    for arg in argv:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif arg == "-c":
            continue
        elif arg == entry["file"]:
            out += ["-fsyntax-only", source]
        else:
            out.append(arg)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--under", nargs="*", default=[])
    args = parser.parse_args()
    with open(os.path.join(args.build, "compile_commands.json")) as f:
        entries = json.load(f)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    keep = [os.path.join(root, u).rstrip("/") + "/" for u in args.under]
    checks = []
    for entry in entries:
        for source in batched_sources(entry):
            if not keep or any(source.startswith(k) for k in keep):
                checks.append((source, entry["directory"], alone(entry, source)))
    if not checks:
        # A build without batches, or a wrong folder: nothing checked must not pass as checked.
        sys.exit(f"single_source_check: no batched source found in {args.build}")

    def run(check):
        source, directory, argv = check
        done = subprocess.run(argv, cwd=directory, capture_output=True, text=True)
        return source, done.returncode, done.stderr

    failed = 0
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for source, rc, err in pool.map(run, checks):
            if rc != 0:
                failed += 1
                print(f"{os.path.relpath(source, root)} does not compile alone:\n{err}")
    print(f"single_source_check: {len(checks) - failed} of {len(checks)} batched sources compile alone")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
