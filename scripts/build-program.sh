#!/usr/bin/env bash
# Configures, builds and installs the shipped programs: the steps of scripts/run.sh, which the suite's
# run-command test runs too, so the two cannot drift. Builds every target of a build without tests (the
# desktop program, trezzolane-cli, trezzolane-thumb and the page), so the install holds only what was built.
# usage: build-program.sh <build folder> <prefix>
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: build-program.sh <build folder> <prefix>" >&2
    exit 2
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$1 prefix=$2

# A unity build: the files of each module are compiled together, so the headers and the JSON library's
# templates they share are compiled once a module instead of once a file (less than half the compile
# time). The test build compiles each file on its own.
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTC_BUILD_TESTS=OFF -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build "$build"
cmake --install "$build" --prefix "$prefix" >/dev/null
