#!/usr/bin/env python3
"""Checks that a shipped program holds the product's own code and nothing the tests alone use.

Whatever its name, code of the project's namespace that the program defines must come from the
product's own objects (its libraries and object files, given with --product): a test library, a
test's helper or a test entry linked into the program shows up as a definition none of them make.
Product code that only tests call is caught by name (--test-only, a part of the demangled name);
while such code waits to be moved, --allowed-until-moved names it, and an allowance whose code is
gone fails too, so the entry is removed with the code.

Usage: shipped_code_check.py --nm NM --program EXE --product FILE... [--namespace mirvek]
       [--test-only NAME...] [--allowed-until-moved NAME...]
Exits 1 and prints one line per problem.
"""
import argparse
import subprocess
import sys

# What nm -C puts before the name of a class's compiler-made data.
MADE_FOR = ("vtable for ", "typeinfo for ", "typeinfo name for ", "VTT for ", "guard variable for ",
            "construction vtable for ")


def defined_names(nm, path):
    """The demangled names `path` (an object, archive or program) defines."""
    run = subprocess.run([nm, "-C", "--defined-only", path], capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"{nm} could not read {path}: {run.stderr.strip()}")
    names = set()
    for line in run.stdout.splitlines():
        # "<address> <type> <name>"; archive member headers and blank lines have no type.
        parts = line.split(" ", 2)
        if len(parts) == 3 and len(parts[1]) == 1:
            names.add(parts[2])
    return names


def owner_name(name):
    """The name with what the compiler made for it stripped: `vtable for X` is X's."""
    for prefix in MADE_FOR:
        if name.startswith(prefix):
            return name[len(prefix):]
    return name


def check(program, product, namespace, test_only, allowed):
    problems = []
    ours = sorted(n for n in program if owner_name(n).startswith(namespace + "::"))
    for name in ours:
        if name not in product:
            problems.append(f"defined by code that is not the product's: {name}")
    for part in test_only:
        hits = [n for n in ours if part in n]
        if part in allowed:
            if not hits:
                problems.append(f"allowed until moved, but no longer in the program (remove the allowance): {part}")
        else:
            problems.extend(f"only tests use: {n}" for n in hits)
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--program", required=True)
    ap.add_argument("--product", nargs="+", required=True)
    ap.add_argument("--namespace", default="mirvek")
    ap.add_argument("--test-only", nargs="*", default=[])
    ap.add_argument("--allowed-until-moved", nargs="*", default=[])
    args = ap.parse_args()
    unknown = set(args.allowed_until_moved) - set(args.test_only)
    if unknown:
        raise SystemExit(f"allowed but not listed as test-only: {sorted(unknown)}")

    program = defined_names(args.nm, args.program)
    product = set()
    # A build system's list may come as one argument separated by ';'.
    for path in (p for arg in args.product for p in arg.split(";") if p):
        product |= defined_names(args.nm, path)
    problems = check(program, product, args.namespace, args.test_only, set(args.allowed_until_moved))
    for p in problems:
        print(p)
    judged = sum(1 for n in program if owner_name(n).startswith(args.namespace + "::"))
    print(f"shipped code check: {judged} names of {args.namespace}:: judged, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
