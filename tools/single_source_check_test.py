#!/usr/bin/env python3
"""Configures a small unity-built tree in which one source compiles only thanks to the neighbour
before it in its batch, and checks that single_source_check.py names that source, and only it; and
that the same tree with the include put right passes.

Usage: single_source_check_test.py CMAKE NINJA CXX
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

FILES = {
    # Brings <array> into the batch for the sources after it.
    "a_first.cpp": "#include <array>\nint first() { return std::array<int, 1>{1}[0]; }\n",
    # Uses std::array without including it: builds only in the batch.
    "b_leans.cpp": "int leans() { return std::array<int, 2>{}.size(); }\n",
    "c_alone.cpp": "#include <vector>\nint alone() { return static_cast<int>(std::vector<int>(3).size()); }\n",
}
CMAKE_LISTS = """cmake_minimum_required(VERSION 3.20)
project(batches CXX)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
add_library(batched STATIC a_first.cpp b_leans.cpp c_alone.cpp)
set_target_properties(batched PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
"""


def run(argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


def check(tree, cmake, ninja, cxx):
    build = os.path.join(tree, "build")
    configured = run([cmake, "-S", tree, "-B", build, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}",
                      f"-DCMAKE_CXX_COMPILER={cxx}"])
    if configured.returncode != 0:
        sys.exit(f"configure failed:\n{configured.stdout}{configured.stderr}")
    # The batch itself builds: the fault is one the unity build hides.
    built = run([ninja, "-C", build])
    if built.returncode != 0:
        sys.exit(f"the batched build failed:\n{built.stdout}{built.stderr}")
    return run([sys.executable, os.path.join(HERE, "single_source_check.py"), build, "--jobs", "2"])


def main():
    cmake, ninja, cxx = sys.argv[1:4]
    failures = []
    with tempfile.TemporaryDirectory() as tree:
        for name, text in FILES.items():
            with open(os.path.join(tree, name), "w") as f:
                f.write(text)
        with open(os.path.join(tree, "CMakeLists.txt"), "w") as f:
            f.write(CMAKE_LISTS)
        found = check(tree, cmake, ninja, cxx)
        named = [line for line in found.stdout.splitlines() if "does not compile alone" in line]
        if found.returncode != 1 or len(named) != 1 or "b_leans.cpp" not in named[0]:
            failures.append(f"the source leaning on its batch was not named alone (rc {found.returncode}):\n"
                            f"{found.stdout}{found.stderr}")

        with open(os.path.join(tree, "b_leans.cpp"), "w") as f:
            f.write("#include <array>\n" + FILES["b_leans.cpp"])
        found = check(tree, cmake, ninja, cxx)
        if found.returncode != 0:
            failures.append(f"the tree put right does not pass (rc {found.returncode}):\n{found.stdout}{found.stderr}")
    if failures:
        sys.exit("\n".join(failures))
    print("single_source_check names the source that compiles only in its batch, and passes it put right")


if __name__ == "__main__":
    main()
