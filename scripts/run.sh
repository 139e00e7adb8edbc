#!/usr/bin/env bash
# Runs a teleop session over the in-process loopback net: a simulated arm and a simulated
# operator, recording episodes under the folder given (default ./sessions).
#   scripts/run.sh [--out DIR] [--seconds S] [--episodes N] [--hz HZ] [--quiet] [--help]
# Installs what is missing and builds the program first (its output goes to stderr).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/bootstrap.sh" >&2
echo "run: building teleop-session (release; the first build takes a few minutes)" >&2
(cd "$root" && cmake --preset release >/dev/null &&
  cmake --build --preset release -j "$(nproc)" --target teleop-session >&2)
exec "$root/build/release/tools/teleop-session" "$@"
