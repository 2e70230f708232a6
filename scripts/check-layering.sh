#!/usr/bin/env bash
# Keeps the program built one way: a top-level folder includes only the
# folders listed beside it below, so includes run from the window down to the
# operating system and never back up. Prints each include that breaks the
# table as "file:line: includes "x", which <folder>/ may not" and fails.
#
# Usage: scripts/check-layering.sh [SOURCE_ROOT]   (default: this checkout)
set -euo pipefail
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}

# folder: the folders its files may include (besides itself). `*` is any.
declare -A allowed=(
  [platform]=""
  [core]="platform"
  [control]="core platform"
  [datapath]="control core platform"
  [session]="datapath control core platform"
  [app]="session datapath control core platform"
  [server]="control core platform"
  [tests]="*"
  [bench]="*"
  [fuzz]="*"
)

failures=0
checked=0
for folder in "${!allowed[@]}"; do
  [ -d "$root/$folder" ] || continue
  [ "${allowed[$folder]}" = "*" ] && continue
  while IFS= read -r -d '' file; do
    checked=$((checked + 1))
    lineno=0
    while IFS= read -r line; do
      lineno=$((lineno + 1))
      [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]] || continue
      target=${BASH_REMATCH[1]}
      # A name without a folder is a neighbour in the same directory.
      [[ $target == */* ]] || continue
      top=${target%%/*}
      [ "$top" = "$folder" ] && continue
      # Only the project's own folders are layered.
      [ -n "${allowed[$top]+x}" ] || continue
      ok=0
      for may in ${allowed[$folder]}; do
        [ "$may" = "$top" ] && ok=1
      done
      if [ "$ok" -eq 0 ]; then
        echo "${file#"$root"/}:$lineno: includes \"$target\", which $folder/ may not" \
             "(it may include: ${allowed[$folder]:-nothing outside itself})"
        failures=$((failures + 1))
      fi
    done <"$file"
  done < <(find "$root/$folder" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print0)
done

if [ "$failures" -ne 0 ]; then
  echo "layering: $failures include(s) run against the folder table" >&2
  exit 1
fi
echo "layering: $checked files checked, every include runs downward"
