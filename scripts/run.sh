#!/usr/bin/env bash
# Runs a teleop session over the in-process loopback net: a simulated arm and a simulated
# operator, recording episodes under the folder given (default ./sessions).
#   scripts/run.sh [--out DIR] [--seconds S] [--episodes N] [--hz HZ] [--quiet] [--help]
# Installs what is missing and builds the program first (its output goes to stderr).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
program="$root/build/release/tools/teleop-session"

# --help needs neither packages nor a build: the program's usage text is read from its
# source when the program is not built yet.
for arg in "$@"; do
  case "$arg" in
    -h | --help)
      if [ -x "$program" ]; then exec "$program" --help; fi
      sed -n '/R"(usage:/,/^)";/p' "$root/tools/teleop_session.cpp" | sed '1s/.*R"(//; $d'
      exit 0 ;;
  esac
done

bash "$root/scripts/bootstrap.sh" run >&2
bash "$root/scripts/build_session.sh" run
exec "$program" "$@"
