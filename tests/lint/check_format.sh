#!/usr/bin/env bash
# Checks every C++ source of the project against the checked-in .clang-format
# and names each file that differs, with the start of its diff.
#   check_format.sh CLANG_FORMAT SOURCE_DIR
# Fix a named file with: clang-format-14 -i FILE
set -euo pipefail
clang_format=$1
cd "$2"

# Everything but build trees, installed npm packages and git's own files
# (the folders .gitignore leaves out at the top).
mapfile -d '' files < <(
  find . \( -path ./.git -o -path './build*' -o -path ./out -o -path ./node_modules \) -prune \
    -o -type f \( -name '*.cc' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' \) -print0 |
    sort -z)
((${#files[@]})) || { echo "no C++ sources found under $PWD" >&2; exit 1; }

bad=()
for file in "${files[@]}"; do
  file=${file#./}
  if ! diff -u --label "$file" --label "$file (formatted)" "$file" \
      <("$clang_format" --style=file "$file") >"${TMPDIR:-/tmp}/format-diff.$$"; then
    bad+=("$file")
    head -n 20 "${TMPDIR:-/tmp}/format-diff.$$"
  fi
done
rm -f "${TMPDIR:-/tmp}/format-diff.$$"

echo "checked ${#files[@]} files with $("$clang_format" --version)"
if ((${#bad[@]})); then
  echo "not formatted (${#bad[@]}):"
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
