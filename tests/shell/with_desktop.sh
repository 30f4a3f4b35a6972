#!/bin/sh
# Runs a test program with a display (Xvfb, large enough for the window), a private session bus and an
# unlocked, throw-away keyring, with a short home folder so socket paths stay short.
set -eu
scratch=$(mktemp -d /tmp/tcd.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/h" "$scratch/r"
export HOME="$scratch/h" XDG_RUNTIME_DIR="$scratch/r"
status=0
xvfb-run -a -s "-screen 0 1600x1000x24 -br" dbus-run-session -- sh -c '
    printf %s keyring-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"' sh "$@" || status=$?
exit "$status"
