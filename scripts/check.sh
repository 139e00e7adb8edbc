#!/usr/bin/env bash
# Static checks run before the tests: the layer order of includes and the formatting.
set -euo pipefail
cd "$(dirname "$0")/.."

python3 scripts/check_layers.py

mapfile -t files < <(git ls-files -co --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.c' | grep -v '^build/' || true)
existing=()
for f in "${files[@]}"; do [ -f "$f" ] && existing+=("$f"); done
if ! clang-format --dry-run --Werror "${existing[@]}" 2>/tmp/teleop-format.$$; then
  grep -E '^[^ ].*(warning|error):' /tmp/teleop-format.$$ | cut -d: -f1 | sort -u | sed 's/^/format: /'
  rm -f /tmp/teleop-format.$$
  echo "format: run clang-format -i on the files above"
  exit 1
fi
rm -f /tmp/teleop-format.$$
echo "format: ${#existing[@]} files formatted"
