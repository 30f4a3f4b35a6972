#!/usr/bin/env bash
# clang-tidy with the checks of .clang-tidy at the root, over C++ files of src/:
#   check_tidy.sh <clang-tidy> <source tree> <build tree> changed|all [jobs]
# changed: the files under src/ that differ from main (committed, staged, edited or new; for a changed
#          header, the .cpp beside it). The suite's entry: a tree that is main itself, or a copy without
#          git history, has nothing changed and checks nothing.
# all:     every file of src/ that the build compiles (the build's `tidy` target, not in the suite).
# Fails naming each file with a finding.
set -euo pipefail
tidy=$1 source=$2 build=$3 which=$4 jobs=${5:-2}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$source"

# The build's compile database, less what only GCC understands: the precompiled header (clang cannot
# read GCC's) and GCC's own code generation switches; and with what clang needs of GCC's standard
# library (tidy_source_location.hpp, read first). A unity build's batch stands for the files it
# includes: each is checked on its own, with the batch's command.
db="$build/tidy"
mkdir -p "$db"
python3 - "$build/compile_commands.json" "$db/compile_commands.json" \
    "$here/tidy_source_location.hpp" <<'PY'
import json, re, shlex, sys
entries = []
for entry in json.load(open(sys.argv[1])):
    if not re.search(r"/Unity/unity_[^/]*\.cxx$", entry["file"]):
        entries.append(entry)
        continue
    for line in open(entry["file"]):
        included = re.match(r'#include "(.*)"$', line.strip())
        if included:
            entries.append({**entry, "file": included[1],
                            "command": entry["command"].replace(entry["file"], included[1])})
for entry in entries:
    command = entry["command"]
    command = re.sub(r" -include \S*cmake_pch\.hxx", "", command)
    command = re.sub(r" -Winvalid-pch| -fno-var-tracking| -Wno-subobject-linkage", "", command)
    compiler, rest = command.split(" ", 1)
    entry["command"] = f"{compiler} -include {shlex.quote(sys.argv[3])} {rest}"
json.dump(entries, open(sys.argv[2], "w"), indent=0)
PY
mapfile -t known < <(python3 -c 'import json,sys; [print(e["file"]) for e in json.load(open(sys.argv[1]))]' \
    "$db/compile_commands.json" | grep "^$PWD/src/" | sort -u)

files=()
if [ "$which" = all ]; then
    files=("${known[@]}")
else
    git=(git -c safe.directory='*')
    if "${git[@]}" rev-parse --verify -q main >/dev/null 2>&1; then
        base=$("${git[@]}" merge-base HEAD main)
        mapfile -t changed < <({
            "${git[@]}" diff --name-only --diff-filter=d "$base" -- src
            "${git[@]}" ls-files --others --exclude-standard -- src
        } | sed -E 's/\.hpp$/.cpp/' | sort -u)
        for file in "${changed[@]}"; do
            if printf '%s\n' "${known[@]}" | grep -qxF "$PWD/$file"; then
                files+=("$PWD/$file")
            fi
        done
    fi
fi
if [ "${#files[@]}" -eq 0 ]; then
    echo "clang-tidy: no file of src/ differs from main"
    exit 0
fi

out="$db/findings"
rm -rf "$out"
mkdir -p "$out"
printf '%s\0' "${files[@]}" | xargs -0 -P "$jobs" -I{} bash -c \
    'log="$3/$(echo "$1" | tr / _).log"; "$2" -p "$4" --quiet "$1" >"$log" 2>&1 || echo "$1" >>"$3/failed"' \
    _ {} "$tidy" "$out" "$db"
if [ -s "$out/failed" ]; then
    cat "$out"/*.log | grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter|^Error while processing' || true
    sed "s|^$PWD/|clang-tidy finding: |" "$out/failed" | sort
    exit 1
fi
echo "clang-tidy: ${#files[@]} files clean"
