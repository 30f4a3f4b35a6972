#!/usr/bin/env bash
# Fails, naming the files, when a C++ file under src/, tests/ or bench/ differs from what clang-format
# makes of it. Fix with: clang-format-14 -i <files>.
#   check_format.sh <clang-format> <source tree>
set -euo pipefail
clang_format=$1
cd "$2"
mapfile -d '' files < <(find src tests bench \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 | sort -z)
if ! "$clang_format" --dry-run --Werror "${files[@]}" 2>"${TMPDIR:-/tmp}/tc-format.$$"; then
    grep -E '^[^ ].*: (error|warning):' "${TMPDIR:-/tmp}/tc-format.$$" | cut -d: -f1 | sort -u | sed 's/^/not formatted: /'
    rm -f "${TMPDIR:-/tmp}/tc-format.$$"
    exit 1
fi
rm -f "${TMPDIR:-/tmp}/tc-format.$$"
echo "${#files[@]} files formatted"
