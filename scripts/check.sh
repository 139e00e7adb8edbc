#!/usr/bin/env bash
# Static checks run before the tests: the layer order of includes and the formatting of
# the C and C++ sources (scripts/format.sh; Markdown and other files are never formatted).
set -euo pipefail
cd "$(dirname "$0")/.."

python3 scripts/check_layers.py
bash scripts/format.sh --check
# The library reads its environment in one place (src/core/environment.hpp).
if grep -rnE --include='*.cpp' --include='*.hpp' '\bgetenv *\(' src | grep -v '^src/core/environment.cpp:'; then
  echo "check: the library reads the environment only through read_env (src/core/environment.hpp)" >&2
  exit 1
fi
# The build refuses what the layer table refuses (needs a configured build).
if [[ -f build/test/compile_commands.json ]]; then
  python3 scripts/probe_layers.py build/test
fi
