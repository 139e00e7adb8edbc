#!/usr/bin/env python3
"""Fails on an include that runs against the layer order.

Every project file belongs to one layer (by its path); a quoted include names a project
header by its path below src/ ("core/protocol/wire.hpp"). A file may include headers of
its own layer and of the layers below it, never above or beside it. Tests, benchmarks
and fuzz targets take the layer of what they test; tests/support is shared by all tests.

The order itself is src/layers.txt, which the build reads too.

Usage: scripts/check_layers.py [ROOT]   (exit 1 and one line per fault)
"""
import os
import re
import sys



def read_layers(path):
    """The layer table (src/layers.txt): [(layer, [what it may include]), ...] bottom-up."""
    layers = []
    with open(path, encoding="utf-8") as fh:
        for line in fh:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            name, _, below = line.partition(":")
            layers.append((name.strip(), below.split()))
    return layers


# Layer name -> layers it may include (itself included). Order of the list is bottom-up.
# Files outside src/ that are checked (tools, benchmarks, fuzz targets, examples) may
# include everything.
LAYERS = read_layers(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src",
                                  "layers.txt")) + [("tools", ["*"])]
ALLOWED = {}
for name, below in LAYERS:
    ALLOWED[name] = set(below) | {name}


def layer_of_header(path):
    """The layer of an included header path such as 'core/protocol/wire.hpp'."""
    parts = path.split("/")
    best = None
    for name, _ in LAYERS:
        n = name.split("/")
        if parts[: len(n)] == n and (len(parts) > len(n) or "." in n[-1]):
            if best is None or len(n) > len(best.split("/")):
                best = name
    return best


def allowed(src_layer, hdr_layer):
    for entry in ALLOWED[src_layer]:
        if entry == "*":
            return True
        if entry.endswith("*"):
            stem = entry[:-1]
            if hdr_layer == stem or hdr_layer.startswith(stem + "/"):
                return True
        elif entry == hdr_layer:
            return True
    return False


def file_layer(rel):
    """The layer a file in the tree belongs to, or None when it is not checked."""
    parts = rel.split("/")
    if parts[0] == "src":
        return layer_of_header("/".join(parts[1:]))
    if parts[0] == "tests":
        # A library's tests may use every layer of that library (a leader test may start a
        # follower) and whatever the library itself may use.
        for name, _ in sorted(LAYERS, key=lambda entry: -len(entry[0])):
            if name.startswith("tests/") and rel.startswith(name + "/"):
                return name
        if len(parts) > 2 and parts[1] != "support":
            lib = parts[1]
            name = "tests/" + lib
            if name not in ALLOWED:
                ALLOWED[name] = set().union(
                    *[ALLOWED[l] | {l} for l, _ in LAYERS if l == lib or l.startswith(lib + "/")],
                    {lib + "*"})
            return name
        return "tools"
    if parts[0] in ("tools", "bench", "fuzz", "examples"):
        return "tools"
    return None


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def header_needs(root):
    """Layer -> the other layers its headers include."""
    needs = {}
    for dirpath, _, files in os.walk(os.path.join(root, "src")):
        for f in files:
            if not f.endswith((".hpp", ".h")):
                continue
            full = os.path.join(dirpath, f)
            layer = file_layer(os.path.relpath(full, root))
            if layer is None:
                continue
            with open(full, encoding="utf-8", errors="replace") as fh:
                for line in fh:
                    m = INCLUDE.match(line)
                    if m and "/" in m.group(1):
                        hdr_layer = layer_of_header(m.group(1))
                        if hdr_layer is not None and hdr_layer != layer:
                            needs.setdefault(layer, set()).add(hdr_layer)
    return needs


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    faults = []
    checked = 0
    for top in ("src", "tests", "tools", "bench", "fuzz", "examples"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for f in files:
                if not f.endswith((".cpp", ".hpp", ".h", ".c")):
                    continue
                full = os.path.join(dirpath, f)
                rel = os.path.relpath(full, root)
                src_layer = file_layer(rel)
                if src_layer is None:
                    continue
                checked += 1
                with open(full, encoding="utf-8", errors="replace") as fh:
                    for lineno, line in enumerate(fh, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        hdr = m.group(1)
                        if "/" not in hdr or hdr.startswith(("support/", "teleop/teleop.h")):
                            continue
                        if hdr.startswith(".."):
                            faults.append(f"{rel}:{lineno}: relative include \"{hdr}\"")
                            continue
                        hdr_layer = layer_of_header(hdr)
                        if hdr_layer is None:
                            continue
                        if not allowed(src_layer, hdr_layer):
                            faults.append(
                                f"{rel}:{lineno}: {src_layer} may not include \"{hdr}\" ({hdr_layer})")
    # A layer that may include another must reach what that one's headers include.
    for src_layer, reached in sorted(header_needs(root).items()):
        for name, _ in LAYERS:
            if name == src_layer or name == "tools" or not allowed(name, src_layer):
                continue
            for hdr_layer in sorted(reached):
                if not allowed(name, hdr_layer):
                    faults.append(f"{name} may include {src_layer}, whose headers include "
                                  f"{hdr_layer}, which {name} may not")
    for f in faults:
        print(f)
    if faults:
        print(f"layers: {len(faults)} include(s) against the layer order in {checked} files")
        return 1
    print(f"layers: {checked} files, no include against the layer order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
