#!/usr/bin/env bash
# Builds the library under AddressSanitizer and UndefinedBehaviorSanitizer (the tests' own
# code under AddressSanitizer) and runs every test, then replays the fuzz targets for a short
# bounded run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
# As many compile jobs as both the cores and the memory available allow (a sanitizer compile
# of the heaviest batches, the test programs' batches of 16 files, peaks at about 2.5 GB), and
# as many test programs at once as fit at about 512 MB each; TELEOP_JOBS and TELEOP_TEST_JOBS
# choose them instead.
source scripts/jobs.sh
teleop_build_jobs test.sh 2500
teleop_test_jobs test.sh 512
# The sanitizer build and the fuzz build together take about 6 GB (less when built before).
teleop_check_disk test.sh build 6144

if [ ! -f build/test/build.ninja ]; then
  echo "test.sh: the first build compiles about 25 CPU-minutes (docs/building.md): some" \
    "$(((25 + jobs - 1) / jobs)) minutes with $jobs jobs on an otherwise idle machine" >&2
fi
cmake --preset test >/dev/null
# The static checks, the layer probe included (it reads the configured build's commands).
bash scripts/check.sh
teleop_build test.sh --preset test -j "$jobs"
ctest --preset test -j "$test_jobs"

# Fuzz targets: a bounded run of each, clang with ASan and UBSan.
fuzz_targets=0
fuzz_runs=0
if ls fuzz/fuzz_*.cpp >/dev/null 2>&1; then
  cmake --preset fuzz >/dev/null
  targets=()
  for src in fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
  teleop_build test.sh --preset fuzz -j "$jobs" --target "${targets[@]}"
  for f in build/fuzz/fuzz/fuzz_*; do
    [ -x "$f" ] || continue
    name=$(basename "$f")
    corpus="fuzz/corpus/${name#fuzz_}"
    work=$(mktemp -d)
    [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
    echo "fuzz: $name (${FUZZ_SECONDS:-15} s)"
    "$f" -max_total_time="${FUZZ_SECONDS:-15}" -max_len=4096 -print_final_stats=0 "$work" 2>"$work.log" \
      || { tail -50 "$work.log"; exit 1; }
    # libFuzzer ends with "Done N runs in S second(s)".
    runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$work.log" | tail -1)
    echo "fuzz: $name: ${runs:-?} executions, no failure"
    fuzz_targets=$((fuzz_targets + 1))
    fuzz_runs=$((fuzz_runs + ${runs:-0}))
    rm -rf "$work" "$work.log"
  done
fi

# Python host package tests, when present. They load the sanitizer build's shared library
# into the plain interpreter, so the host path runs under AddressSanitizer and UBSan too: the
# sanitizer runtime and the C++ runtime are preloaded (the interpreter itself has neither, and
# the runtime's exception hooks must find the C++ runtime when it starts). Leak checking stays
# off there: it would report the interpreter's own memory, kept until exit by design.
python_result=""
if [ -d python/tests ]; then
  python_log=$(mktemp)
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=0 \
    TELEOP_LIBRARY="$PWD/build/test/src/ffi/export/libteleop.so" \
    /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests | tee "$python_log"
  python_result=", python tests (under ASan+UBSan): $(tail -1 "$python_log" | sed 's/^=* *//; s/ *=*$//')"
  rm -f "$python_log"
fi

# The room stand-in's own tests (tests/room/standin), inside a private network namespace
# whose only interface is the loopback one; where no namespace can be made (no privilege),
# the same tests run with everything bound to 127.0.0.1.
standin_log=$(mktemp)
standin_cmd='/usr/bin/python3 -m pytest -q -p no:cacheprovider tests/room/standin'
if unshare -n true 2>/dev/null; then
  unshare -n sh -c "ip link set lo up && exec $standin_cmd" | tee "$standin_log"
else
  echo "test.sh: no private network namespace here; room stand-in tests run on 127.0.0.1"
  $standin_cmd | tee "$standin_log"
fi
standin_result=", room stand-in tests: $(tail -1 "$standin_log" | sed 's/^=* *//; s/ *=*$//')"
rm -f "$standin_log"

# One verdict line: reaching it means every step above passed.
tests=$(ctest --preset test -N | sed -n 's/^Total Tests: *\([0-9]*\)/\1/p')
echo "test.sh: passed: layer and format checks, ${tests:-?} CTest tests (a GoogleTest suite" \
  "each, or one room scenario) under ASan+UBSan," \
  "$fuzz_targets fuzz targets (${FUZZ_SECONDS:-15} s each, $fuzz_runs executions)${python_result}${standin_result}"
