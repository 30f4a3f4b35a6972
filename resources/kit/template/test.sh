#!/bin/sh
# Runs this program over its sample works and compares its answers with the expected ones.
# Usage: sh test.sh   (from any folder)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
exec python3 "$here/../tests/harness.py" "$here"
