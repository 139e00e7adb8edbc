#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer and runs every test,
# then replays the fuzz targets for a short bounded run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
bash scripts/check.sh
jobs=$(nproc)

cmake --preset test >/dev/null
cmake --build --preset test -j "$jobs"
ctest --preset test -j "$jobs"

# Fuzz targets: a bounded run of each, clang with ASan and UBSan.
if ls fuzz/fuzz_*.cpp >/dev/null 2>&1; then
  cmake --preset fuzz >/dev/null
  targets=()
  for src in fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
  cmake --build --preset fuzz -j "$jobs" --target "${targets[@]}"
  for f in build/fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus="fuzz/corpus/${name#fuzz_}"
    work=$(mktemp -d)
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
    echo "fuzz: $name (${FUZZ_SECONDS:-15} s)"
    "$f" -max_total_time="${FUZZ_SECONDS:-15}" -max_len=4096 -print_final_stats=0 "$work" 2>"$work.log" \
      || { tail -50 "$work.log"; exit 1; }
    rm -rf "$work" "$work.log"
  done
fi

# Python host package tests, when present.
if [ -d python/tests ]; then
  /usr/bin/python3 -m pytest -q python/tests
fi
