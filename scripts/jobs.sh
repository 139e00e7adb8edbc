# Build and test job counts that fit this machine, and a build that says when memory ran out.
# Sourced by scripts/test.sh, scripts/tsan.sh and scripts/build_session.sh:
#   teleop_build_jobs WHO MB_PER_JOB   sets `jobs`: the cores, but no more than the memory
#                                      available holds at MB_PER_JOB each; says which on stderr.
#                                      TELEOP_JOBS=N chooses N instead.
#   teleop_test_jobs WHO MB_PER_JOB    sets `test_jobs` alike for ctest; TELEOP_TEST_JOBS=N.
#   teleop_check_disk WHO DIR MB       stops (status 2, one line why) unless the file system of
#                                      DIR has room for a build of MB in all, counting what the
#                                      build folder DIR already holds; TELEOP_SKIP_DISK_CHECK=1
#                                      skips it.
#   teleop_build WHO ARGS...           cmake --build ARGS..., its output passed on as it comes;
#                                      when it fails because the kernel killed a compiler, says
#                                      that memory ran out and how to lower the jobs.
# A compile of the heaviest batches peaks at about 2.5 GB under the sanitizers and about 1.8 GB
# in the release build; a sanitizer test program at a few hundred MB.

# MemAvailable in MB (the kernel's estimate of what can be had without swapping), or empty.
teleop_mem_available_mb() {
  awk '/^MemAvailable:/ { printf "%d", $2 / 1024 }' /proc/meminfo 2>/dev/null || true
}

# Sets the variable named `var` to the job count; `env` is the override's name.
_teleop_pick_jobs() {  # who, mb_per_job, var, env, what
  local who="$1" per="$2" var="$3" env="$4" what="$5"
  local override="${!env:-}" cores mem by_mem chosen
  if [ -n "$override" ]; then
    if ! [[ "$override" =~ ^[1-9][0-9]*$ ]]; then
      echo "$who: $env must be a whole number of jobs above 0, not '$override'" >&2
      exit 2
    fi
    printf -v "$var" '%s' "$override"
    echo "$who: $what with $override jobs ($env)" >&2
    return
  fi
  cores="$(nproc 2>/dev/null || echo 1)"
  mem="$(teleop_mem_available_mb)"
  if [ -z "$mem" ]; then
    printf -v "$var" '%s' "$cores"
    echo "$who: $what with $cores jobs (one per core; memory available unknown; $env=N sets it)" >&2
    return
  fi
  by_mem=$((mem / per))
  [ "$by_mem" -lt 1 ] && by_mem=1
  if [ "$by_mem" -lt "$cores" ]; then
    chosen="$by_mem"
    echo "$who: $what with $chosen jobs: $((mem / 1024)).$(((mem % 1024) * 10 / 1024)) GB" \
      "available at about $per MB a job, though $cores cores ($env=N sets it)" >&2
  else
    chosen="$cores"
    echo "$who: $what with $chosen jobs, one per core ($((mem / 1024)) GB available;" \
      "$env=N sets it)" >&2
  fi
  printf -v "$var" '%s' "$chosen"
}

teleop_build_jobs() {  # who, mb_per_job
  _teleop_pick_jobs "$1" "$2" jobs TELEOP_JOBS building
}

teleop_test_jobs() {  # who, mb_per_job
  _teleop_pick_jobs "$1" "$2" test_jobs TELEOP_TEST_JOBS testing
}

# Free space in MB on the file system holding the path (or its nearest existing parent).
teleop_disk_free_mb() {
  local path="$1"
  while [ ! -e "$path" ] && [ "$path" != "/" ]; do path="$(dirname "$path")"; done
  df -Pk "$path" 2>/dev/null | awk 'NR == 2 { printf "%d", $4 / 1024 }'
}

teleop_check_disk() {  # who, build folder, MB a build from scratch needs
  local who="$1" dir="$2" need="$3" have held=0 tmp short
  [ "${TELEOP_SKIP_DISK_CHECK:-}" = 1 ] && return 0
  have="$(teleop_disk_free_mb "$dir")"
  [ -z "$have" ] && return 0
  if [ -d "$dir" ]; then held="$(du -sm "$dir" 2>/dev/null | awk '{ print $1 }')"; fi
  short=$((need - ${held:-0}))
  # Room for the compilers' and the tests' temporary files as well, whatever is built.
  [ "$short" -lt 1024 ] && short=1024
  if [ "$have" -lt "$short" ]; then
    echo "$who: not enough disk space: about $((short / 1024)).$(((short % 1024) * 10 / 1024)) GB" \
      "more is needed under $dir (a build from scratch takes about $((need / 1024)) GB; it holds" \
      "${held:-0} MB now), and $have MB is free there. Free some space (or remove an old build" \
      "folder under build/) and run again; TELEOP_SKIP_DISK_CHECK=1 skips this check." >&2
    exit 2
  fi
  tmp="$(teleop_disk_free_mb "${TMPDIR:-/tmp}")"
  if [ -n "$tmp" ] && [ "$tmp" -lt 512 ]; then
    echo "$who: not enough space for temporary files: $tmp MB free under ${TMPDIR:-/tmp}," \
      "at least 512 MB is needed (TMPDIR=DIR chooses another folder)" >&2
    exit 2
  fi
}

# The signs of a compiler the kernel killed (out of memory): gcc's and clang's words, and
# ninja's exit status 137 (128 + SIGKILL) of a compile step.
_teleop_killed_pattern='Killed signal terminated program|fatal error: Killed|clang.*: error: unable to execute command: Killed|exit status 137|Killed *\(program|^Killed$'

teleop_build() {  # who, cmake --build arguments...
  local who="$1" log status
  shift
  log="$(mktemp)"
  # The build's own status, kept apart from tee's whatever the caller's shell options.
  { cmake --build "$@" 2>&1 && echo 0 >"$log.status" || echo $? >"$log.status"; } | tee "$log"
  status="$(cat "$log.status" 2>/dev/null || echo 1)"
  if [ "$status" -ne 0 ]; then
    if grep -q "No space left on device" "$log"; then
      echo "$who: the build ran out of disk space (\"No space left on device\"): free some space" \
        "and run again; what was compiled is kept." >&2
    elif grep -Eq "$_teleop_killed_pattern" "$log"; then
      local lower=$((${jobs:-2} / 2))
      [ "$lower" -lt 1 ] && lower=1
      echo "$who: the build ran out of memory: the kernel killed a compiler (\"Killed signal" \
        "terminated program\"). Run again with fewer jobs, e.g. TELEOP_JOBS=$lower (this build" \
        "ran ${jobs:-?}); what was compiled is kept." >&2
    else
      echo "$who: the build failed (see the errors above)" >&2
    fi
  fi
  rm -f "$log" "$log.status"
  return "$status"
}
