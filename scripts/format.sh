#!/usr/bin/env bash
# Formats the C and C++ sources with clang-format (style in .clang-format).
#
# Only *.cpp, *.hpp, *.h and *.c files are handed to clang-format: it reads any other file
# (Markdown, CMake, Python, JSON) as C++ and rewrites it into nonsense, so other names given
# here are skipped with a note.
#
# Usage: scripts/format.sh [--check] [FILE...]
#   no FILE    every tracked or new source file of the tree
#   --check    change nothing; list the files that are not formatted and exit 1
set -euo pipefail
cd "$(dirname "$0")/.."

check=false
if [ "${1:-}" = "--check" ]; then
  check=true
  shift
fi

is_source() {
  case "$1" in
    *.cpp | *.hpp | *.h | *.c) return 0 ;;
    *) return 1 ;;
  esac
}

files=()
if [ $# -eq 0 ]; then
  mapfile -t listed < <(git ls-files -co --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.c' |
    grep -v '^build/' || true)
  for f in "${listed[@]}"; do [ -f "$f" ] && files+=("$f"); done
else
  for f in "$@"; do
    if is_source "$f"; then
      files+=("$f")
    else
      echo "format: skipped $f (not a C or C++ source)" >&2
    fi
  done
fi
[ ${#files[@]} -gt 0 ] || exit 0

if ! $check; then
  clang-format -i -- "${files[@]}"
  exit 0
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! clang-format --dry-run --Werror -- "${files[@]}" 2>"$log"; then
  grep -E '^[^ ].*(warning|error):' "$log" | cut -d: -f1 | sort -u | sed 's/^/format: /'
  echo "format: run scripts/format.sh on the files above"
  exit 1
fi
echo "format: ${#files[@]} files formatted"
