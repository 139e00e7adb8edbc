#!/usr/bin/env bash
# Brings the release build of teleop-session up to date for scripts/run.sh and
# scripts/room.sh, saying what it does on stderr: nothing when it is up to date, how many
# steps a rebuild takes, and that the first build takes a few minutes only when it is one.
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
# A dry run counts the steps left (ninja prints "[k/N] ..." per step, or "no work to do").
steps="$(ninja -C "$build" -n teleop-session 2>/dev/null | sed -n 's|^\[[0-9]*/\([0-9]*\)\].*|\1|p' | tail -1)"
if [ -z "$steps" ] && [ -x "$program" ]; then
  exit 0
fi
if [ ! -x "$program" ]; then
  echo "$who: building teleop-session (release, ${steps:-all} steps; the first build takes a few minutes)" >&2
else
  echo "$who: rebuilding teleop-session (release, $steps steps: sources changed since the last build)" >&2
fi
cmake --build "$build" -j "$(nproc)" --target teleop-session >&2
