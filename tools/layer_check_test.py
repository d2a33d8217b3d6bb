#!/usr/bin/env python3
"""Builds a small tree whose lower module reaches a higher one in every spelling that a text
search of include lines misses, and through a header of the lowest module that only a higher
module's source includes, and checks that the layer check names each file, and only those.

A second tree is judged by the project's own rules file: a shell source and a shell header that
reach the tests' support, a shell header that only the end-to-end tests include reaching up into
them, a module header never compiled on its own, and a queue source, header or test that reaches up
into the agent must each be named, while the agent reaching down into the queue passes; and no rule
of the project lets shipped code (src/) reach the tests' support.

Usage: layer_check_test.py CMAKE NINJA CXX PROJECT_RULES
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

# file under src/ -> its text; the files named in REACHES_UP open src/agent/queue.h from logs.
FILES = {
    "common/base.h": "#pragma once\ninline int base() { return 1; }\n",
    "agent/queue.h": "#pragma once\ninline int queue() { return 2; }\n",
    "logs/below.cpp": '#include "common/base.h"\nint below() { return base(); }\n',
    "logs/dotdot.cpp": '#include "../agent/queue.h"\nint dotdot() { return queue(); }\n',
    "logs/through_own.cpp": '#include "logs/../agent/queue.h"\nint through_own() { return queue(); }\n',
    "logs/comment_first.cpp": '/**/ #include "agent/queue.h"\nint comment_first() { return queue(); }\n',
    "logs/continued.cpp": '#include "agent/\\\nqueue.h"\nint continued() { return queue(); }\n',
    "logs/part.inc": '#include "agent/queue.h"\n',
    "logs/through_inc.cpp": '#include "logs/part.inc"\nint through_inc() { return queue(); }\n',
    "logs/sub/nested.cpp": '#include "agent/queue.h"\nint nested() { return queue(); }\n',
    "agent/queue.cpp": '#include "agent/queue.h"\n#include "common/base.h"\nint q() { return queue() + base(); }\n',
    # A header of common that reaches up to agent, included only from agent, where that include is
    # allowed: only the header's own compile shows it.
    "common/queue_peek.h": '#pragma once\n#include "agent/queue.h"\ninline int peek() { return queue(); }\n',
    "agent/push.cpp": '#include "common/queue_peek.h"\nint push() { return peek(); }\n',
}
REACHES_UP = ["dotdot.cpp", "through_own.cpp", "comment_first.cpp", "continued.cpp", "through_inc.cpp",
              "sub/nested.cpp"]

HEADER_UP = "src/common/queue_peek.h: opens src/agent/queue.h, which is in agent/, not below src/common"

# Each module's headers are compiled on their own, as the project's modules are.
CMAKE_LISTS = """cmake_minimum_required(VERSION 3.20)
project(layers CXX)
include({header_compiles})
add_library(common INTERFACE)
add_library(logs STATIC src/logs/below.cpp src/logs/dotdot.cpp src/logs/through_own.cpp
  src/logs/comment_first.cpp src/logs/continued.cpp src/logs/through_inc.cpp src/logs/sub/nested.cpp)
add_library(agent STATIC src/agent/queue.cpp src/agent/push.cpp)
target_include_directories(common INTERFACE src)
target_include_directories(logs PUBLIC src)
target_include_directories(agent PUBLIC src)
foreach(m common logs agent)
  mirvek_header_compiles(${{m}} ${{CMAKE_SOURCE_DIR}} ${{m}})
endforeach()
"""

RULES = "src/common: common\nsrc/parse: parse common\nsrc/logs: logs common\nsrc/agent: agent logs common\n"

# The shell tree: paths under the root -> text.
SHELL_FILES = {
    "src/common/base.h": "#pragma once\ninline int base() { return 1; }\n",
    "tests/support/helper.h": "#pragma once\ninline int helper() { return 3; }\n",
    "tests/e2e/hook.h": "#pragma once\ninline int hook() { return 4; }\n",
    "src/shell/window.h": '#pragma once\n#include "common/base.h"\ninline int window() { return base(); }\n',
    "src/shell/support_peek.h": '#pragma once\n#include "support/helper.h"\ninline int peek() { return helper(); }\n',
    # Included only by the end-to-end tests, which may reach both: only its own compile shows it.
    "src/shell/e2e_peek.h": '#pragma once\n#include "e2e/hook.h"\ninline int e2e_peek() { return hook(); }\n',
    "src/shell/window.cpp": '#include "shell/support_peek.h"\n#include "shell/window.h"\n'
                            "int shown() { return window() + peek(); }\n",
    "tests/e2e/main.cpp": '#include "shell/e2e_peek.h"\n#include "shell/window.h"\n#include "support/helper.h"\n'
                          "int run() { return e2e_peek() + window() + helper(); }\n",
    # A module whose header only its source includes, with no compile of its own.
    "src/parse/lonely.h": "#pragma once\ninline int lonely() { return 5; }\n",
    "src/parse/parse.cpp": '#include "parse/lonely.h"\nint parse() { return lonely(); }\n',
    # The queue sits below the agent: the agent may open the queue, never the other way, nor may
    # the queue's tests open the agent.
    "src/agent/state.h": "#pragma once\ninline int state() { return 6; }\n",
    "src/queue/store.h": "#pragma once\ninline int store() { return 7; }\n",
    "src/queue/store.cpp": '#include "agent/state.h"\n#include "queue/store.h"\nint stored() { return state() + store(); }\n',
    "src/queue/state_peek.h": '#pragma once\n#include "agent/state.h"\ninline int state_peek() { return state(); }\n',
    "src/agent/drive.cpp": '#include "agent/state.h"\n#include "queue/store.h"\nint drive() { return state() + store(); }\n',
    "tests/queue/store_test.cpp": '#include "agent/state.h"\n#include "queue/store.h"\nint store_test() { return state() + store(); }\n',
}

SHELL_CMAKE_LISTS = """cmake_minimum_required(VERSION 3.20)
project(shell_layers CXX)
include({header_compiles})
add_library(common INTERFACE)
target_include_directories(common INTERFACE src)
add_library(parse STATIC src/parse/parse.cpp)
target_include_directories(parse PUBLIC src)
add_library(shell STATIC src/shell/window.cpp)
target_include_directories(shell PUBLIC src tests)
mirvek_header_compiles(common ${{CMAKE_SOURCE_DIR}} common)
mirvek_header_compiles(shell ${{CMAKE_SOURCE_DIR}} shell)
add_library(e2e STATIC tests/e2e/main.cpp)
target_link_libraries(e2e PRIVATE shell)
add_library(queue STATIC src/queue/store.cpp)
target_include_directories(queue PUBLIC src)
mirvek_header_compiles(queue ${{CMAKE_SOURCE_DIR}} queue)
add_library(agent STATIC src/agent/drive.cpp)
target_link_libraries(agent PUBLIC queue)
add_library(queue_tests STATIC tests/queue/store_test.cpp)
target_link_libraries(queue_tests PRIVATE queue)
"""

SHELL_PROBLEMS = {
    "src/shell/window.cpp: opens tests/support/helper.h, which is in support/, not below src/shell",
    "src/shell/support_peek.h: opens tests/support/helper.h, which is in support/, not below src/shell",
    "src/shell/e2e_peek.h: opens tests/e2e/hook.h, which is in e2e/, not below src/shell",
    "src/parse/lonely.h: never compiled on its own",
    "src/queue/store.cpp: opens src/agent/state.h, which is in agent/, not below src/queue",
    "src/queue/state_peek.h: opens src/agent/state.h, which is in agent/, not below src/queue",
    "tests/queue/store_test.cpp: opens src/agent/state.h, which is in agent/, not below tests/queue",
}


def build_tree(cmake, ninja, cxx, root, files, lists, options=()):
    """Writes `files` (paths under `root`) and `lists` as the tree's CMakeLists.txt, configures it
    with `options`, builds it with Ninja and gives the build folder."""
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    with open(os.path.join(root, "CMakeLists.txt"), "w", encoding="utf-8") as f:
        f.write(lists.format(header_compiles=os.path.join(HERE, "header_compiles.cmake")))
    build = os.path.join(root, "build")
    subprocess.run([cmake, "-S", root, "-B", build, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}",
                    f"-DCMAKE_CXX_COMPILER={cxx}", *options], check=True, capture_output=True)
    subprocess.run([cmake, "--build", build], check=True, capture_output=True)
    return build


def report(failures, passed):
    """Prints each failure, or `passed` when there is none; the exit code."""
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print(passed)
    return 1 if failures else 0


def shell_failures(cmake, ninja, cxx, project_rules):
    """What the check missed or wrongly named in the shell tree, judged by the project's rules."""
    failures = []
    with tempfile.TemporaryDirectory() as root:
        build = build_tree(cmake, ninja, cxx, root, SHELL_FILES, SHELL_CMAKE_LISTS)
        run = subprocess.run([sys.executable, os.path.join(HERE, "layer_check.py"), "--rules", project_rules,
                              "--source-root", root, "--ninja-deps", build, "--ninja", ninja,
                              "--expect-headers", "src/common", "src/parse", "src/shell", "src/queue"],
                             capture_output=True, text=True)
        lines = {l for l in run.stdout.splitlines() if not l.startswith("layer check:")}
        if run.returncode != 1:
            failures.append(f"shell tree: exit code {run.returncode}, expected 1: {run.stdout}{run.stderr}")
        for want in sorted(SHELL_PROBLEMS - lines):
            failures.append(f"not reported: {want}")
        for extra in sorted(lines - SHELL_PROBLEMS):
            failures.append(f"reported, though allowed: {extra}")
    return failures


def main():
    cmake, ninja, cxx, project_rules = sys.argv[1:5]
    failures = []
    with tempfile.TemporaryDirectory() as root:
        build = build_tree(cmake, ninja, cxx, root, {f"src/{rel}": text for rel, text in FILES.items()},
                           CMAKE_LISTS)
        rules = os.path.join(root, "rules.txt")
        with open(rules, "w", encoding="utf-8") as f:
            f.write(RULES)
        run = subprocess.run([sys.executable, os.path.join(HERE, "layer_check.py"), "--rules", rules,
                              "--source-root", root, "--ninja-deps", build, "--ninja", ninja,
                              "--expect-owner", "src/logs", "src/agent"], capture_output=True, text=True)
        lines = [l for l in run.stdout.splitlines() if not l.startswith("layer check:")]
        if run.returncode != 1:
            failures.append(f"exit code {run.returncode}, expected 1")
        for name in REACHES_UP:
            want = f"src/logs/{name}: opens src/agent/queue.h, which is in agent/, not below src/logs"
            if want not in lines:
                failures.append(f"not reported: {want}")
        if HEADER_UP not in lines:
            failures.append(f"not reported: {HEADER_UP}")
        flagged = {l.split(":")[0] for l in lines}
        extra = flagged - {f"src/logs/{n}" for n in REACHES_UP} - {"src/common/queue_peek.h"}
        if extra:
            failures.append(f"reported files that stay in their layer: {sorted(extra)}")

        # The same tree, with rules that let logs and common reach agent, passes.
        with open(rules, "w", encoding="utf-8") as f:
            f.write(RULES.replace("src/logs: logs common", "src/logs: logs agent common")
                    .replace("src/common: common", "src/common: common agent"))
        run = subprocess.run([sys.executable, os.path.join(HERE, "layer_check.py"), "--rules", rules,
                              "--source-root", root, "--ninja-deps", build, "--ninja", ninja],
                             capture_output=True, text=True)
        if run.returncode != 0:
            failures.append(f"allowed reaches were reported: {run.stdout}")

        # A module asked for but never compiled is itself a failure (an empty log passes nothing).
        run = subprocess.run([sys.executable, os.path.join(HERE, "layer_check.py"), "--rules", rules,
                              "--source-root", root, "--ninja-deps", build, "--ninja", ninja,
                              "--expect-owner", "src/parse"], capture_output=True, text=True)
        if run.returncode != 1 or "src/parse: no compiled file" not in run.stdout:
            failures.append(f"a module with no compiled file passed: {run.stdout}")

        # Built in unity batches, a reach up still fails the check, named by its batch.
        unity = os.path.join(root, "build-unity")
        subprocess.run([cmake, "-S", root, "-B", unity, "-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}",
                        f"-DCMAKE_CXX_COMPILER={cxx}", "-DCMAKE_UNITY_BUILD=ON"], check=True, capture_output=True)
        subprocess.run([cmake, "--build", unity], check=True, capture_output=True)
        with open(rules, "w", encoding="utf-8") as f:
            f.write(RULES)
        run = subprocess.run([sys.executable, os.path.join(HERE, "layer_check.py"), "--rules", rules,
                              "--source-root", root, "--ninja-deps", unity, "--ninja", ninja,
                              "--expect-owner", "src/logs", "src/agent"], capture_output=True, text=True)
        batch = "(or a source batched with it): opens src/agent/queue.h, which is in agent/, not below src/logs"
        if run.returncode != 1 or not any(l.startswith("src/logs/") and l.endswith(batch)
                                          for l in run.stdout.splitlines()):
            failures.append(f"a unity batch hid the reach up from logs: {run.stdout}")
        if HEADER_UP not in run.stdout.splitlines():
            failures.append(f"not reported in the unity build: {HEADER_UP}")

    failures += shell_failures(cmake, ninja, cxx, project_rules)
    # No shipped code, whatever its folder, may reach the tests' support.
    with open(project_rules, encoding="utf-8") as f:
        for line in f:
            owner, _, layers = line.partition(":")
            if owner.startswith("src/") and "support" in layers.split():
                failures.append(f"the project's rules let shipped code reach the tests' support: {line.strip()}")

    return report(failures, "the layer check named every file that reaches up, and no other")


if __name__ == "__main__":
    sys.exit(main())
