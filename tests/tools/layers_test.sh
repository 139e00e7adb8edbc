#!/usr/bin/env bash
# The build's layer guards where batches run across layers: the layer check refuses an
# include against the order, and the layer probe refuses a batch whose include paths let
# in a layer none of its layers may include. BUILD_DIR is a configured build whose room SDK
# is batched across its layers (the test build).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:?usage: layers_test.sh BUILD_DIR}"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# The check, on a tree of one room records source that includes a room client header.
mkdir -p "$tmp/tree/src/room/records"
printf '#include "room/client/session.hpp"\n' >"$tmp/tree/src/room/records/bad.cpp"
if out="$(python3 "$root/scripts/check_layers.py" "$tmp/tree" 2>&1)"; then
  fail "check_layers accepted an include against the order: $out"
elif ! grep -q 'src/room/records/bad.cpp:1: room/records may not include "room/client/session.hpp"' <<<"$out"; then
  fail "check_layers did not name the file and the layer: $out"
fi
# The build runs it before the batches that run across layers.
grep -q 'scripts/check_layers.py' "$build/build.ninja" || fail "the build runs no layer check"

# The probe passes on the build as configured...
out="$(python3 "$root/scripts/probe_layers.py" "$build" 2>&1)" || fail "probe: $out"
grep -Eq 'and [1-9][0-9]* batches of several layers, 0 fault' <<<"$out" ||
  fail "probe found no batch across layers: $out"
# ...and refuses a batch whose root lets in a layer none of its layers may include. The
# batch's root is copied, one link added, and the copy's commands point at it.
first="$(python3 - "$build" <<'PY'
import json, re, sys
for e in json.load(open(sys.argv[1] + "/compile_commands.json")):
    if "/unity/teleop_room/layers_" in e["file"]:
        print(re.search(r"-I(\S+/layers/batch_\w+)", e["command"]).group(1)); break
PY
)"
[ -n "$first" ] || fail "no room batch in $build/compile_commands.json"
if [ -n "$first" ]; then
  mkdir -p "$tmp/build"
  cp -a "$first" "$tmp/batch"
  if [ ! -e "$tmp/batch/room/meeting" ]; then
    ln -s "$root/src/room/meeting" "$tmp/batch/room/meeting"
    sed "s|$first|$tmp/batch|g" "$build/compile_commands.json" >"$tmp/build/compile_commands.json"
    cp "$build/build.ninja" "$tmp/build/build.ninja"
    if out="$(python3 "$root/scripts/probe_layers.py" "$tmp/build" 2>&1)"; then
      fail "probe accepted a batch root with room/meeting: $out"
    elif ! grep -q 'including room/meeting/.*: the build accepts it, no layer of the batch may include it' <<<"$out"; then
      fail "probe did not say which batch and header: $out"
    fi
  else
    fail "the first room batch already sees room/meeting"
  fi
fi

[ "$failures" -eq 0 ] && echo "layers: all cases passed"
exit $((failures > 0))
