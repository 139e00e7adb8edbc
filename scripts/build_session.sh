#!/usr/bin/env bash
# Brings the release build of teleop-session up to date for scripts/run.sh and
# scripts/room.sh, saying what it does on stderr: nothing when it is up to date, a rebuild
# when sources changed, and that the first build takes a few minutes only when it is one.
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
# A dry run counts the steps left: ninja prints "[k/N] ..." per step, and the check of the
# source globs, which runs every time, is no work of its own.
steps="$(ninja -C "$build" -n teleop-session 2>/dev/null |
  grep '^\[[0-9]*/[0-9]*\]' | grep -vc 'Re-checking globbed directories' || true)"
if [ "${steps:-0}" -eq 0 ] && [ -x "$program" ]; then
  exit 0
fi
if [ ! -x "$program" ]; then
  echo "$who: building teleop-session (release; the first build takes a few minutes)" >&2
else
  echo "$who: rebuilding teleop-session (release; sources changed since its last build)" >&2
fi
cmake --build "$build" -j "$(nproc)" --target teleop-session >&2
