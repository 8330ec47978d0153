#!/usr/bin/env python3
"""Checks that a build of this repository reads nothing outside it.

Usage: self_contained.py <source-dir> <build-dir>

Every absolute path in the compile commands (include directories, compiled-in paths such as the
test-vector directory, sources) and in the registered tests' command lines must lie in the source
tree, the build tree or the system's own directories. The CMake files must not climb out of the
source tree with "..".
"""
import json
import os
import re
import sys

SYSTEM = ("/usr/", "/lib/", "/lib64/", "/etc/", "/dev/", "/proc/", "/bin/", "/sbin/")
PATH_RE = re.compile(r'(?<![A-Za-z0-9._+\-/])(/[A-Za-z0-9._+\-/]+)')


def inside(path, roots):
    real = os.path.realpath(path)
    return any(real == r or real.startswith(r + "/") for r in roots) or \
        any(real.startswith(s) for s in SYSTEM)


def main():
    src = os.path.realpath(sys.argv[1])
    build = os.path.realpath(sys.argv[2])
    roots = (src, build)
    faults = []

    climb = re.compile(r'\$\{(CMAKE_SOURCE_DIR|CMAKE_CURRENT_SOURCE_DIR|PROJECT_SOURCE_DIR)\}'
                       r'(/[^\s")]*)')
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames[:] = [d for d in dirnames if not d.startswith(".") and
                       not os.path.realpath(os.path.join(dirpath, d)).startswith(build) and
                       not d.startswith("build")]
        for name in filenames:
            if name != "CMakeLists.txt" and not name.endswith(".cmake"):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8") as f:
                for lineno, line in enumerate(f, 1):
                    for m in climb.finditer(line):
                        base = src if m.group(1) != "CMAKE_CURRENT_SOURCE_DIR" else dirpath
                        target = os.path.normpath(base + m.group(2))
                        if not inside(target, (src,)):
                            faults.append(f"{os.path.relpath(path, src)}:{lineno}: "
                                          f"{m.group(0)} leaves the source tree")

    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    seen = set()
    for entry in commands:
        text = entry.get("command") or " ".join(entry.get("arguments", []))
        for p in PATH_RE.findall(text + " " + entry["file"]):
            if p in seen or p == "/":
                continue
            seen.add(p)
            if not inside(p, roots):
                faults.append(f"compile command of {os.path.relpath(entry['file'], src)} "
                              f"names {p}")

    for dirpath, _, filenames in os.walk(build):
        if "CTestTestfile.cmake" not in filenames:
            continue
        with open(os.path.join(dirpath, "CTestTestfile.cmake"), encoding="utf-8") as f:
            for line in f:
                if not line.startswith("add_test"):
                    continue
                for p in PATH_RE.findall(line):
                    if p not in seen and not inside(p, roots):
                        seen.add(p)
                        faults.append(f"test command names {p}")

    for fault in faults:
        print("outside the repository:", fault)
    if faults:
        return 1
    print(f"self-contained: {len(commands)} compile commands, no path outside {src}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
