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

# Each source is compiled on its own, through ccache when there is one, so that a rerun compiles only
# what changed.
launcher=()
if command -v ccache >/dev/null; then
    launcher=(ccache)
fi
flags=(-std=c++20 -g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -I "$src/src")
read -r -a pcre_cflags <<<"$(pkg-config --cflags libpcre2-8)"
read -r -a pcre_libs <<<"$(pkg-config --libs libpcre2-8)"
mkdir -p "$work/obj"
objects=()
pids=()
for source in tests/import/mapping/fuzz/mapping_fuzzer src/common/json_tree src/import/mapping/mapping \
    src/import/mapping/rights src/import/mapping/values src/common/regex src/common/result src/common/text \
    src/common/label; do
    object="$work/obj/${source//\//_}.o"
    "${launcher[@]}" "$clangxx" "${flags[@]}" -fsanitize=fuzzer-no-link "${pcre_cflags[@]}" -c "$src/$source.cpp" -o "$object" &
    pids+=($!)
    objects+=("$object")
done
for pid in "${pids[@]}"; do
    wait "$pid"
done
"$clangxx" "${flags[@]}" -fsanitize=fuzzer "${objects[@]}" "${pcre_libs[@]}" -lfmt -lutf8proc -o "$work/mapping_fuzzer"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$work"
exec ./mapping_fuzzer -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$work/corpus"
