#!/usr/bin/env bash
# The project's test command: installs what is missing, starts the database server the tests use,
# builds with the sanitizers and warnings as errors, and runs every test as an unprivileged user
# (PostgreSQL's programs refuse to run as root). The last line is the count of passed and failed tests.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ci_user=${TC_CI_USER:-tcci}
work=${TC_CI_WORK:-/var/tmp/tc-ci}
started=${TC_CI_STARTED:-$(date +%s)}

# Settings of the test database role; the tests read them from the environment.
export TC_TEST_PG_HOST=${TC_TEST_PG_HOST:-localhost}
export TC_TEST_PG_PORT=${TC_TEST_PG_PORT:-5432}
export TC_TEST_PG_USER=${TC_TEST_PG_USER:-tc_test}
export TC_TEST_PG_PASSWORD=${TC_TEST_PG_PASSWORD:-tc-test-password}

if [ "$(id -u)" -eq 0 ]; then
    bash "$repo/scripts/setup.sh"
    bash "$repo/scripts/start-services.sh"

    if ! id -u "$ci_user" >/dev/null 2>&1; then
        useradd --system --no-create-home --shell /bin/bash "$ci_user"
    fi
    mkdir -p "$work/src" "$work/home" "$work/ccache"
    # A file system an earlier run's desktop session left mounted in the work folder (a document
    # portal's, which root cannot enter) is let go, so the copy and the change of owner below reach
    # everything.
    findmnt -rn -o TARGET | awk -v work="$work/" 'index($0, work) == 1' | sort -r \
        | while read -r mounted; do umount -l "$mounted" || true; done
    # The copy replaces the last one whole (a file moved or deleted since must not linger), keeping only
    # its build folder so the next build is incremental.
    find "$work/src" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
    # The user builds its own copy: the clone may lie in a folder it cannot read. The copies take the
    # time of copying, so a build folder kept from an earlier run never holds objects newer than a
    # source that changed since.
    tar -C "$repo" --exclude=./.git --exclude='./build*' --exclude=./ui/node_modules -cf - . \
        | tar -C "$work/src" -xmf -
    chown -R "$ci_user:" "$work"
    exec runuser -u "$ci_user" -- env -i \
        PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home" LANG=C.UTF-8 \
        CCACHE_DIR="$work/ccache" CCACHE_BASEDIR="$work/src" CCACHE_NOHASHDIR=true \
        TC_CI_STARTED="$started" CI="${CI:-}" \
        TC_TEST_PG_HOST="$TC_TEST_PG_HOST" TC_TEST_PG_PORT="$TC_TEST_PG_PORT" \
        TC_TEST_PG_USER="$TC_TEST_PG_USER" TC_TEST_PG_PASSWORD="$TC_TEST_PG_PASSWORD" \
        bash "$work/src/scripts/test.sh"
fi

build="$repo/build/ci"
jobs=$(nproc)
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DTC_SANITIZE=ON -DTC_WERROR=ON -DTC_UNITY_MODULES=ON -DTC_BUILD_BENCH=ON >/dev/null
# The benchmark programs are built too (only built: bench/run.sh runs them), so a change that breaks
# one fails here.
cmake --build "$build" -j "$jobs"
echo "build time: $(($(date +%s) - started)) s"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Much of a test's time is waiting (on the database server's writes to disk, on the child programs it
# starts, on timed waits), so CTest runs two more tests at once than there are cores.
test_jobs=$((jobs + 2))
set +e
(cd "$build" && ctest --output-on-failure --no-tests=error -j "$test_jobs") 2>&1 | tee "$build/ctest.log"
status=${PIPESTATUS[0]}
set -e

echo "total time: $(($(date +%s) - started)) s"
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$build/ctest.log" | tail -n 1 || true)
if [ -n "$summary" ]; then
    failed=$(echo "$summary" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
    total=$(echo "$summary" | sed -E 's/.* failed out of ([0-9]+).*/\1/')
    echo "ctest: $((total - failed)) passed, $failed failed"
else
    echo "ctest: 0 passed, 1 failed"
    status=1
fi
exit "$status"
