#!/usr/bin/env python3
"""Checks the module layers against the files the compiler actually opened.

Every object's dependency list (what `ninja -t deps` prints, or make-style depfiles) names its
source first and then every header the preprocessor opened, however the include was spelled
("../agent/queue.h", "logs/../agent/queue.h", a line continued with a backslash, an include
inside a .inc file or a subfolder). The source's place in the tree gives the owner; each opened
project file's place gives the layer it belongs to; the owner must be allowed to reach that layer.
A source generated outside the tree (a header's own compile, a moc file) is judged as the first
project file it opens: the header it was generated for. So a header compiled on its own is judged
by its own place, whoever else includes it. With --expect-headers, every header of the folders
named must have such a compile of its own (a source `<header name>.cpp` that opens the header
first): a header never compiled alone is judged only through the files that include it.

Rules file, one owner a line: `<path prefix>: <layer> <layer> ...` (the layers the owner may
reach besides its own). Layers are named by where their files live:
  src/<name>/...    -> <name>
  tests/support/... -> support
  tests/<name>/...  -> <name> (a module's test helpers belong to the module's layer)
  bench/..., fuzz/..., tools/... -> bench, fuzz, tools

Usage: layer_check.py --rules FILE --source-root DIR (--ninja-deps BUILD_DIR [--ninja PROG] |
       --depfiles FILE...) [--expect-owner PREFIX ...] [--expect-headers FOLDER ...]
Exits 1 and prints one line per reach that breaks the layers, and per expected file not seen.
"""
import argparse
import os
import subprocess
import sys


def read_rules(path):
    rules = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            owner, _, layers = line.partition(":")
            rules[owner.strip()] = set(layers.split())
    return rules


def ninja_deps(build_dir, ninja):
    """(object, [paths]) for every object ninja recorded, paths as ninja wrote them."""
    out = subprocess.run([ninja, "-C", build_dir, "-t", "deps"], check=True, capture_output=True,
                         text=True).stdout
    objects = []
    for line in out.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            objects.append((line.split(":")[0], []))
        elif objects:
            objects[-1][1].append(line.strip())
    return [(obj, [os.path.join(build_dir, p) for p in paths]) for obj, paths in objects]


def make_depfiles(files):
    """(object, [paths]) from make-style depfiles (`c++ -MM`, `-MD`), relative to the cwd."""
    objects = []
    for name in files:
        with open(name, encoding="utf-8") as f:
            text = f.read().replace("\\\n", " ")
        for rule in text.splitlines():
            target, sep, prereqs = rule.partition(": ")
            if sep and prereqs.strip():
                objects.append((target.strip(), prereqs.split()))
    return objects


PROJECT_FOLDERS = ("src", "tests", "bench", "fuzz", "tools")


def relative(path, root):
    """`path` relative to the source root, after resolving '..' and links; None for files outside
    the project's own folders (system headers, and what a build folder inside the tree generates)."""
    rel = os.path.relpath(os.path.realpath(path), root).replace(os.sep, "/")
    return rel if rel.split("/")[0] in PROJECT_FOLDERS else None


def layer_of(rel):
    parts = rel.split("/")
    if len(parts) < 2:
        return None
    if parts[0] == "src":
        return parts[1] if len(parts) > 2 else None
    if parts[0] == "tests":
        return parts[1] if len(parts) > 2 else None
    if parts[0] in ("bench", "fuzz", "tools"):
        return parts[0]
    return None


def owner_of(rel, rules):
    best = None
    for prefix in rules:
        if rel == prefix or rel.startswith(prefix.rstrip("/") + "/"):
            if best is None or len(prefix) > len(best):
                best = prefix
    return best


def check(objects, rules, root):
    """(problems, owners seen, headers compiled on their own)."""
    problems = []
    seen_owners = set()
    own_compiles = set()
    for obj, paths in objects:
        if not paths:
            continue
        source = relative(paths[0], root)
        opened = paths[1:]
        label = None
        if source is None:
            # Generated outside the tree: judged as the project file it was made for, the first it
            # opens (a header's own compile, a moc file). One that opens none (the asset table) is
            # not the project's code.
            first = next((i for i, p in enumerate(opened) if relative(p, root) is not None), None)
            if first is None:
                continue
            generated = os.path.basename(paths[0])
            source, opened = relative(opened[first], root), opened[first + 1:]
            if generated == os.path.basename(source) + ".cpp":
                own_compiles.add(source)
            # A unity batch (CMake's Unity/ sources) opens its sources one after the other, all of
            # one folder and so of one owner: what any of them opens is judged, and named by the
            # batch's first source.
            if "/Unity/" in obj:
                label = f"{source} (or a source batched with it)"
        owner = owner_of(source, rules)
        if owner is None:
            problems.append(f"{source}: no layer rule covers this file")
            continue
        seen_owners.add(owner)
        own = layer_of(source)
        allowed = rules[owner] | ({own} if own else set())
        for path in opened:
            rel = relative(path, root)
            if rel is None:
                continue
            layer = layer_of(rel)
            if layer is not None and layer not in allowed:
                problems.append(f"{label or source}: opens {rel}, which is in {layer}/, not below {owner}")
    return problems, seen_owners, own_compiles


def headers_of(folder, root):
    """The headers directly in `folder` (relative to the root), as paths relative to the root."""
    path = os.path.join(root, folder)
    names = sorted(n for n in os.listdir(path) if n.endswith(".h")) if os.path.isdir(path) else []
    return [f"{folder.rstrip('/')}/{n}" for n in names]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rules", required=True)
    ap.add_argument("--source-root", required=True)
    ap.add_argument("--ninja-deps")
    ap.add_argument("--ninja", default="ninja")
    ap.add_argument("--depfiles", nargs="*")
    ap.add_argument("--expect-owner", nargs="*", default=[])
    ap.add_argument("--expect-headers", nargs="*", default=[])
    args = ap.parse_args()

    rules = read_rules(args.rules)
    root = os.path.realpath(args.source_root)
    if args.ninja_deps:
        objects = ninja_deps(args.ninja_deps, args.ninja)
    else:
        objects = make_depfiles(args.depfiles or [])
    problems, seen, own_compiles = check(objects, rules, root)
    # A check that read no object of a layer would pass for nothing: every owner asked for must
    # have been seen.
    for owner in args.expect_owner:
        if owner not in seen:
            problems.append(f"{owner}: no compiled file of it was found in the dependency lists")
    for folder in args.expect_headers:
        for header in headers_of(folder, root):
            if header not in own_compiles:
                problems.append(f"{header}: never compiled on its own")
    for p in sorted(set(problems)):
        print(p)
    print(f"layer check: {len(objects)} objects read, {len(set(problems))} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
