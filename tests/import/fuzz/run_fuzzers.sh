#!/usr/bin/env bash
# Builds one libFuzzer target per source reader with clang (the main build uses g++) and runs each for a
# bounded time over seeds from the generated fixtures. Any crash, sanitizer report or leak fails the run.
#
# usage: run_fuzzers.sh SOURCE_DIR WORK_DIR FIXTURE_DIR SECONDS_EACH
set -euo pipefail

src=$1
work=$2
fixtures=$3
seconds=$4
cxx=${TC_FUZZ_CXX:-clang++-14}
# Compiles go through ccache when there is one, so that a rerun compiles only what changed.
launcher=()
if command -v ccache >/dev/null; then
    launcher=(ccache)
fi

mkdir -p "$work/obj"
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -DFMT_SHARED -I"$src/src" -I"$src/tests/import/fuzz")
read -r -a deps_cflags <<<"$(pkg-config --cflags libzip expat sqlite3)"
read -r -a deps_libs <<<"$(pkg-config --libs libzip expat sqlite3)"

objects=()
pids=()
for source in import/text import/csv_source import/jsonl_source import/xml_source import/expat_encoding import/xlsx_source \
    import/sqlite_source common/temp_dir common/os_error common/result common/text common/files common/unique_fd; do
    object="$work/obj/${source//\//_}.o"
    "${launcher[@]}" "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link "${deps_cflags[@]}" -c "$src/src/$source.cpp" \
        -o "$object" &
    pids+=($!)
    objects+=("$object")
done
for pid in "${pids[@]}"; do
    wait "$pid"
done

seed() { # seed NAME FILE...: copies the small fixtures that exist into the reader's seed folder
    local name=$1
    shift
    mkdir -p "$work/seeds/$name"
    for file in "$@"; do
        if [ -f "$file" ]; then
            cp "$file" "$work/seeds/$name/"
        fi
    done
}
seed xml "$fixtures/adlib_prefixed.xml"
seed xlsx "$fixtures/kinds.xlsx" "$fixtures/escapes.xlsx" "$fixtures/far_cell.xlsx" "$fixtures/epoch1904.xlsx"
seed sqlite "$fixtures/objects.sqlite" "$fixtures/analysed.sqlite"
mkdir -p "$work/seeds/csv" "$work/seeds/jsonl"
printf 'a,b,c\r\n1,"x,\n""y""",3\n"open\n' >"$work/seeds/csv/edges.csv"
printf '\xef\xbb\xbfid,title\n1,"ab"cd\n\n2,\xff\n' >"$work/seeds/csv/bom.csv"
printf '{"a":[1,2.5,{"b":null}],"c":"\\u0000"}\n[1]\n{"x":\r\n   \n{"y":true}' >"$work/seeds/jsonl/lines.jsonl"
printf '<application><module name="M"><moduleItem id="1"><dataField name="a"><value>v</value></dataField><repeatableGroup name="g"><repeatableGroupItem><dataField name="h"><formattedValue>f</formattedValue></dataField></repeatableGroupItem></repeatableGroup><vocabularyReference name="v"><vocabularyReferenceItem name="n"/></vocabularyReference><moduleReference name="r"><moduleReferenceItem moduleItemId="5"/></moduleReference></moduleItem></module></application>' \
    >"$work/seeds/xml/mp.xml"
printf '<?xml version="1.0" encoding="windows-1252"?><adlibXML><record a="\xe9"><t>\x80 \x93q\x94</t></record></adlibXML>' \
    >"$work/seeds/xml/cp1252.xml"

pids=()
for reader in csv jsonl xml xlsx sqlite; do
    (
        "${launcher[@]}" "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link "${deps_cflags[@]}" \
            -c "$src/tests/import/fuzz/${reader}_fuzz.cpp" -o "$work/obj/${reader}_fuzz.o"
        "$cxx" "${flags[@]}" -fsanitize=fuzzer "$work/obj/${reader}_fuzz.o" "${objects[@]}" "${deps_libs[@]}" -lfmt \
            -o "$work/${reader}_fuzz"
    ) &
    pids+=($!)
done
for pid in "${pids[@]}"; do
    wait "$pid"
done

status=0
for reader in csv jsonl xml xlsx sqlite; do
    rm -rf "$work/corpus/$reader"
    mkdir -p "$work/corpus/$reader"
    echo "fuzzing the $reader reader for $seconds s"
    if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
        "$work/${reader}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -max_len=262144 \
        -artifact_prefix="$work/${reader}-" -print_final_stats=1 \
        "$work/corpus/$reader" "$work/seeds/$reader" >"$work/$reader.log" 2>&1; then
        echo "the $reader fuzzer failed:"
        tail -n 60 "$work/$reader.log"
        status=1
    else
        grep -E '^stat::number_of_executed_units' "$work/$reader.log" || true
    fi
done
exit "$status"
