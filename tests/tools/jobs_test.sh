#!/usr/bin/env bash
# scripts/jobs.sh: the job counts it picks from the cores and the memory available, and the
# build's words when the kernel killed a compiler. cmake, nproc and the memory figure are
# stood in for by shell functions.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/scripts/jobs.sh"
# The cases choose the overrides themselves: the caller's own (a test run started with
# TELEOP_JOBS=2 on a small machine) must not decide them.
unset TELEOP_JOBS TELEOP_TEST_JOBS
failures=0
expect() {  # what, got, want (a grep -E pattern)
  if ! grep -Eq -- "$3" <<<"$2"; then
    echo "FAIL: $1: got '$2', want /$3/" >&2
    failures=$((failures + 1))
  fi
}
nproc() { echo 8; }

# Memory short of the cores: 5 GB at 1300 MB a job is 3 jobs, said with the reason.
teleop_mem_available_mb() { echo 5120; }
msg="$(teleop_build_jobs t 1300 2>&1)"
teleop_build_jobs t 1300 2>/dev/null
expect "jobs by memory" "$jobs" '^3$'
expect "jobs by memory, said" "$msg" 'building with 3 jobs: 5.0 GB available at about 1300 MB a job, though 8 cores \(TELEOP_JOBS=N sets it\)'

# Memory to spare: one job per core.
teleop_mem_available_mb() { echo 65536; }
teleop_build_jobs t 1300 2>/dev/null
expect "jobs by cores" "$jobs" '^8$'
teleop_test_jobs t 512 2>/dev/null
expect "test jobs by cores" "$test_jobs" '^8$'

# Almost no memory: still one job.
teleop_mem_available_mb() { echo 300; }
teleop_build_jobs t 1300 2>/dev/null
expect "at least one job" "$jobs" '^1$'

# Memory unknown: the cores.
teleop_mem_available_mb() { echo ""; }
msg="$(teleop_build_jobs t 1300 2>&1)"
expect "memory unknown" "$msg" 'building with 8 jobs \(one per core; memory available unknown'

# The override, and a bad override refused with exit 2.
TELEOP_JOBS=2 teleop_build_jobs t 1300 2>/dev/null
expect "TELEOP_JOBS" "$jobs" '^2$'
code=0
msg="$(TELEOP_JOBS=abc teleop_build_jobs t 1300 2>&1)" || code=$?
expect "bad TELEOP_JOBS exit" "$code" '^2$'
expect "bad TELEOP_JOBS said" "$msg" "TELEOP_JOBS must be a whole number of jobs above 0, not 'abc'"

# A compiler killed for memory: the build's status kept, the reason and the fix said.
jobs=4
cmake() {
  echo "FAILED: src/CMakeFiles/teleop_room.dir/unity_0.cpp.o"
  echo "c++: fatal error: Killed signal terminated program cc1plus"
  return 1
}
code=0
msg="$(teleop_build t --preset test -j 4 2>&1)" || code=$?
expect "killed compiler status" "$code" '^1$'
expect "killed compiler passed on" "$msg" 'Killed signal terminated program cc1plus'
expect "killed compiler said" "$msg" 't: the build ran out of memory: .*TELEOP_JOBS=2 \(this build ran 4\)'

# Any other failure: no word about memory.
cmake() { echo "error: expected ';'"; return 1; }
code=0
msg="$(teleop_build t --preset test 2>&1)" || code=$?
expect "plain failure status" "$code" '^1$'
if grep -q "memory" <<<"$msg"; then
  echo "FAIL: a plain failure blamed on memory: $msg" >&2
  failures=$((failures + 1))
fi

# A disk that filled up: said as such, not blamed on memory.
cmake() {
  echo "cc1plus: fatal error: error writing to /tmp/cc9vdIzc.s: No space left on device"
  echo "collect2: fatal error: ld terminated with signal 6 [Aborted]"
  return 1
}
code=0
msg="$(teleop_build t --preset test 2>&1)" || code=$?
expect "full disk status" "$code" '^1$'
expect "full disk said" "$msg" 't: the build ran out of disk space'
if grep -q "out of memory" <<<"$msg"; then
  echo "FAIL: a full disk blamed on memory: $msg" >&2
  failures=$((failures + 1))
fi

# The disk check: free space stood in for; a build folder's own size counts as held.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build"
head -c $((3 * 1024 * 1024)) /dev/zero >"$work/build/held"
teleop_disk_free_mb() { echo "$free_mb"; }
for row in "4000 3000 0 fits" "2000 3000 2 short" "1500 1503 0 held" "500 1000 2 floor" \
  "200 6000 0 skipped"; do
  read -r free_mb need want what <<<"$row"
  code=0
  if [ "$what" = skipped ]; then
    msg="$(TELEOP_SKIP_DISK_CHECK=1 teleop_check_disk t "$work/build" "$need" 2>&1)" || code=$?
  else
    msg="$( (teleop_check_disk t "$work/build" "$need") 2>&1)" || code=$?
  fi
  expect "disk check $what status" "$code" "^$want\$"
  if [ "$want" = 2 ]; then
    expect "disk check $what said" "$msg" "^t: not enough disk space: .* $free_mb MB is free there"
  fi
done

# Success: status 0, output passed on.
cmake() { echo "[1/1] Linking CXX executable x"; }
msg="$(teleop_build t --preset test 2>&1)"
expect "success passed on" "$msg" 'Linking CXX executable x'

[ "$failures" -eq 0 ] && echo "jobs_test: all cases passed"
exit "$failures"
