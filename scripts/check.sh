#!/usr/bin/env bash
# Static checks run before the tests: the layer order of includes and the formatting of
# the C and C++ sources (scripts/format.sh; Markdown and other files are never formatted).
set -euo pipefail
cd "$(dirname "$0")/.."

python3 scripts/check_layers.py
bash scripts/format.sh --check
