#!/usr/bin/env bash
# Builds the mapping fuzzer with clang and runs it for a bounded time over a seed corpus of the built-in
# mappings. Fails on a crash, a leak, a sanitizer report or a build failure.
#   run_fuzzer.sh <clang++> <source tree> <work folder> <seconds>
set -euo pipefail
clangxx=$1
src=$2
mkdir -p "$3"
work=$(cd "$3" && pwd)
seconds=$4

mkdir -p "$work/corpus" "$work/artifacts"
for id in tms-objects-csv axiell-adlib-xml museumplus-xml; do
    cp "$src/resources/mappings/$id/mapping.json" "$work/corpus/$id.json"
done

"$clangxx" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I "$src/src" \
    "$src/tests/import/mapping/fuzz/mapping_fuzzer.cpp" \
    "$src"/src/import/mapping/json_tree.cpp "$src"/src/import/mapping/mapping.cpp "$src"/src/import/mapping/rights.cpp \
    "$src"/src/import/mapping/values.cpp "$src"/src/common/regex.cpp "$src"/src/common/result.cpp "$src"/src/common/text.cpp \
    $(pkg-config --cflags --libs libpcre2-8) -lfmt \
    -o "$work/mapping_fuzzer"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$work"
exec ./mapping_fuzzer -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/corpus"
