#!/usr/bin/env python3
"""Proves that the build itself refuses an include across the layer order.

For every layer of src/layers.txt it takes the compile command of one of the layer's
source files (compile_commands.json of a configured build) and preprocesses two probes
with that file's include paths: one including a header of a layer it may include (must
pass) and one including a header of each layer it may not (must fail: not found).

Usage: scripts/probe_layers.py [BUILD_DIR]   (default build/test; exit 1 on a fault)
"""
import json
import os
import shlex
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


def a_header(layer):
    """One header file directly in the layer's folder, as an include path, or None."""
    folder = os.path.join(ROOT, "src", layer)
    if not os.path.isdir(folder):
        return None
    for name in sorted(os.listdir(folder)):
        if name.endswith((".hpp", ".h")) and os.path.isfile(os.path.join(folder, name)):
            return f"{layer}/{name}"
    return None


def include_flags(command):
    args = shlex.split(command)
    out = []
    for i, a in enumerate(args):
        if a in ("-I", "-isystem") and i + 1 < len(args):
            out += [a, args[i + 1]]
        elif a.startswith(("-I", "-D", "-std=")):
            out.append(a)
    return out


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "test"))
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as fh:
        commands = json.load(fh)
    src_layers = [name for name, _ in check_layers.LAYERS if not name.startswith("tests/")
                  and name != "tools"]
    by_layer = {}
    for entry in commands:
        rel = os.path.relpath(entry["file"], ROOT)
        if not rel.startswith("src/") or not rel.endswith(".cpp"):
            continue
        layer = check_layers.file_layer(rel)
        by_layer.setdefault(layer, entry)
    faults, probes = [], 0
    with tempfile.TemporaryDirectory() as tmp:
        probe = os.path.join(tmp, "probe.cpp")

        def compiles(entry, header):
            with open(probe, "w", encoding="utf-8") as fh:
                fh.write(f'#include "{header}"\n')
            cmd = ["c++", "-E", "-o", os.devnull] + include_flags(entry["command"]) + [probe]
            return subprocess.run(cmd, cwd=entry["directory"], capture_output=True).returncode == 0

        for layer in src_layers:
            entry = by_layer.get(layer)
            if entry is None:
                continue
            own = a_header(layer)
            if own and not compiles(entry, own):
                faults.append(f"{layer}: its own header {own} does not compile")
            for other in src_layers:
                header = a_header(other)
                if other == layer or header is None:
                    continue
                probes += 1
                allowed = check_layers.allowed(layer, other)
                if compiles(entry, header) != allowed:
                    faults.append(f"{layer} including {header}: the build "
                                  f"{'accepts' if not allowed else 'refuses'} it, the table "
                                  f"{'refuses' if not allowed else 'accepts'} it")
    for f in faults:
        print(f)
    print(f"probes: {probes} includes across {len(by_layer)} layers, {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
