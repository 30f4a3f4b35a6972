#!/usr/bin/env bash
# Builds the benchmarks in release mode into their own build folder and runs each one; every
# benchmark prints its ratio against a baseline measured in the same run.
#
#   bash bench/run.sh [pattern]     runs the benchmarks whose program name holds the pattern
#
# PostgreSQL's programs refuse root, so as root the benchmarks run as the unprivileged user
# TC_BENCH_USER (default tcci) with a short HOME. The benchmarks that use a database reach the test
# server the way the tests do, through the TC_TEST_PG_* settings; unset, they are those of
# scripts/test.sh, whose run starts that server and its role.
set -euo pipefail

export TC_TEST_PG_HOST=${TC_TEST_PG_HOST:-localhost}
export TC_TEST_PG_PORT=${TC_TEST_PG_PORT:-5432}
export TC_TEST_PG_USER=${TC_TEST_PG_USER:-tc_test}
export TC_TEST_PG_PASSWORD=${TC_TEST_PG_PASSWORD:-tc-test-password}

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TC_BENCH_BUILD:-$repo/build/bench}
pattern=${1:-}
jobs=${TC_BENCH_JOBS:-4}

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTC_BUILD_BENCH=ON -DTC_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs"

runner=()
if [ "$(id -u)" -eq 0 ]; then
    user=${TC_BENCH_USER:-tcci}
    home=${TC_BENCH_HOME:-/var/tmp/tc-bench-home}
    mkdir -p "$home"
    chown "$user:" "$home"
    if [ -d "$build/bench-bin" ]; then chmod -R o+rX "$build/bench-bin"; fi
    runner=(runuser -u "$user" -- env HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8)
fi

status=0
count=0
shopt -s nullglob
for program in "$build"/bench-bin/bench_*; do
    name=$(basename "$program")
    if [ -n "$pattern" ] && [[ "$name" != *"$pattern"* ]]; then
        continue
    fi
    count=$((count + 1))
    echo "== $name"
    if ! "${runner[@]}" "$program"; then
        echo "$name: failed"
        status=1
    fi
done
if [ "$count" -eq 0 ]; then
    echo "no benchmark matched"
fi
exit "$status"
