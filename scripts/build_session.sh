#!/usr/bin/env bash
# Brings the release build of teleop-session up to date for scripts/run.sh and
# scripts/room.sh, saying what it does on stderr: nothing when it is up to date, a rebuild
# when sources changed, and how long the first build takes only when it is one.
#   scripts/build_session.sh WHO   (WHO prefixes the messages: run, room)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
who="${1:-build}"
build="$root/build/release"
program="$build/tools/teleop-session"

# Configured once; later builds re-run CMake by themselves when a CMake file changed.
if [ ! -f "$build/build.ninja" ]; then
  echo "$who: configuring the release build" >&2
  (cd "$root" && cmake --preset release >/dev/null)
fi
# Jobs as the cores and the memory available allow: an optimised compile of the heaviest
# sources (the room SDK's batches of 18) peaks at about 1.8 GB (TELEOP_JOBS=N chooses N).
source "$root/scripts/jobs.sh"
note="$(mktemp)"
trap 'rm -f "$note"' EXIT
teleop_build_jobs "$who" 1800 2>"$note"
# The release build of teleop-session takes about 650 MB; 2 GB leaves room to spare.
teleop_check_disk "$who" "$build" 2048
if [ ! -x "$program" ]; then
  # The first build's compiles add up to about 9 CPU-minutes (docs/building.md), shared out
  # over the jobs; a machine busy with other work takes longer.
  echo "$who: building teleop-session (release; the first build compiles about 9 CPU-minutes:" \
    "some $(((9 + jobs - 1) / jobs)) minutes with $jobs jobs on an otherwise idle machine)" >&2
  cat "$note" >&2
  teleop_build "$who" "$build" -j "$jobs" --target teleop-session >&2
  exit 0
fi
# Built before: the build's own lines are passed on only when it has work to do (the check
# of the source globs runs every time and is no work of its own), under one line saying so.
teleop_build "$who" "$build" -j "$jobs" --target teleop-session 2>&1 |
  awk -v who="$who" -v note="$(cat "$note")" '
    /Re-checking globbed directories|^ninja: no work to do|^ninja: Entering directory/ { next }
    !said {
      print who ": rebuilding teleop-session (release; sources changed since its last build)"
      if (note != "") print note
      said = 1
    }
    { print; fflush() }' >&2
