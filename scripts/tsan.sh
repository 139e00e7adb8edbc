#!/usr/bin/env bash
# Builds the tests under ThreadSanitizer and runs them (the threaded code: episode writer,
# loopback net, follower and leader runtimes, handles). Separate from scripts/test.sh because
# it is a second full build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
# Jobs as the cores and the memory available allow (TELEOP_JOBS, TELEOP_TEST_JOBS choose them).
source scripts/jobs.sh
teleop_build_jobs tsan.sh 1300
teleop_test_jobs tsan.sh 512
cmake --preset tsan >/dev/null
teleop_build tsan.sh --preset tsan -j "$jobs"
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}" ctest --preset tsan -j "$test_jobs"
