#!/usr/bin/env python3
"""Builds a small product library, a test library whose names carry no TEST_ mark, and programs
that link them, and checks that the shipped-code check names the test code a program holds, the
product code listed as only the tests', and an allowance whose code is gone, and passes a program
of the product alone.

Usage: shipped_code_check_test.py CMAKE NINJA CXX NM
"""
import os
import subprocess
import sys
import tempfile

# The small tree's build is the layer check test's.
from layer_check_test import build_tree, report

HERE = os.path.dirname(os.path.abspath(__file__))

FILES = {
    "product.h": "#pragma once\nnamespace mirvek {\nint product();\nint only_tests_call();\n}\n",
    "product.cpp": '#include "product.h"\nnamespace mirvek {\nint product() { return 1; }\n'
                   "int only_tests_call() { return 2; }\n}\n",
    "fixture.cpp": "namespace mirvek::testing {\nint make_fixture() { return 3; }\n}\n",
    "main.cpp": '#include "product.h"\nint main() { return mirvek::product(); }\n',
    "main_with_fixture.cpp": '#include "product.h"\nnamespace mirvek::testing { int make_fixture(); }\n'
                             "int main() { return mirvek::product() + mirvek::testing::make_fixture(); }\n",
}

CMAKE_LISTS = """cmake_minimum_required(VERSION 3.20)
project(shipped CXX)
add_library(product STATIC product.cpp)
add_library(fixture STATIC fixture.cpp)
add_executable(product_only main.cpp)
target_link_libraries(product_only PRIVATE product)
add_executable(with_fixture main_with_fixture.cpp)
target_link_libraries(with_fixture PRIVATE product fixture)
"""


def main():
    cmake, ninja, cxx, nm = sys.argv[1:5]
    failures = []
    with tempfile.TemporaryDirectory() as root:
        build = build_tree(cmake, ninja, cxx, root, FILES, CMAKE_LISTS,
                           ["-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
        product = os.path.join(build, "libproduct.a")

        def run(program, *extra):
            done = subprocess.run([sys.executable, os.path.join(HERE, "shipped_code_check.py"), "--nm", nm,
                                   "--program", os.path.join(build, program), "--product", product, *extra],
                                  capture_output=True, text=True)
            lines = {l for l in done.stdout.splitlines() if not l.startswith("shipped code check:")}
            return done.returncode, lines, done.stdout + done.stderr

        # (program, extra arguments, the problems it must print exactly; none means it passes).
        cases = [
            ("product_only", [], set()),
            ("with_fixture", [], {"defined by code that is not the product's: mirvek::testing::make_fixture()"}),
            ("product_only", ["--test-only", "mirvek::only_tests_call("], {"only tests use: mirvek::only_tests_call()"}),
            ("product_only", ["--test-only", "mirvek::only_tests_call(", "--allowed-until-moved", "mirvek::only_tests_call("],
             set()),
            ("product_only", ["--test-only", "mirvek::gone(", "--allowed-until-moved", "mirvek::gone("],
             {"allowed until moved, but no longer in the program (remove the allowance): mirvek::gone("}),
        ]
        for program, extra, want in cases:
            code, lines, out = run(program, *extra)
            if code != (1 if want else 0) or lines != want:
                failures.append(f"{program} {' '.join(extra)}: exit {code}, printed {out!r}, expected {sorted(want)}")

        # A program whose own code is missing from --product would pass for nothing: the product-only program's
        # main is not in the namespace, but product() is, and must be judged.
        code, _, out = run("product_only")
        if "0 names" in out:
            failures.append(f"nothing of the namespace was judged: {out!r}")

    return report(failures, "the shipped code check named every piece of test code, and no other")


if __name__ == "__main__":
    sys.exit(main())
