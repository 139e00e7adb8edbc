#!/usr/bin/env bash
# Builds the tests under ThreadSanitizer and runs them (the threaded code: episode writer,
# loopback net, follower and leader runtimes, handles). Separate from scripts/test.sh because
# it is a second full build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)"
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}" ctest --preset tsan -j "$(nproc)"
