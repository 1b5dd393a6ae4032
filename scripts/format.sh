#!/usr/bin/env bash
# Formats the tracked C++ and Objective-C++ sources with the repository's .clang-format.
#   scripts/format.sh            rewrites every file that differs
#   scripts/format.sh --check    only lists the files that differ; exits 1 if there are any
# The CoreBluetooth declarations of the stand-in (tests/support/corebluetooth/include) are left
# alone: they follow the layout of Apple's headers, and their umbrella header includes the
# others in the order they depend on each other. CLANG_FORMAT picks another clang-format; the
# style was tuned on version 14, and other versions break some lines differently.
set -euo pipefail
cd "$(dirname "$0")/.."

check=false
case ${1:-} in
  "") ;;
  --check) check=true ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

clang_format=${CLANG_FORMAT:-}
if [[ -z $clang_format ]]; then
  for candidate in clang-format-14 clang-format; do
    command -v "$candidate" >/dev/null && { clang_format=$candidate; break; }
  done
fi
[[ -n $clang_format ]] || { echo "clang-format not found (Debian: apt-get install clang-format-14)" >&2; exit 2; }

mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.h' '*.mm' ':!:tests/support/corebluetooth/include/**')

if ! $check; then
  "$clang_format" -i --style=file -- "${files[@]}"
  exit 0
fi
differ=0
for file in "${files[@]}"; do
  if ! "$clang_format" --style=file -- "$file" | cmp -s - "$file"; then
    echo "$file"
    differ=1
  fi
done
exit "$differ"
