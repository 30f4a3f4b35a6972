#!/bin/sh
# Runs a test program with a display (Xvfb, large enough for the window), a private session bus and an
# unlocked, throw-away keyring, with a short home folder so socket paths stay short.
set -eu
scratch=$(mktemp -d /tmp/tcd.XXXXXX)
# The session's document portal may outlive the bus with its file system still mounted in the
# runtime folder: unmount it before removing the scratch folder. Cleaning up never fails the test.
cleanup() {
    for unmount in fusermount3 fusermount; do
        if command -v "$unmount" >/dev/null 2>&1; then
            "$unmount" -u -z "$scratch/r/doc" 2>/dev/null || true
            break
        fi
    done
    rm -rf "$scratch" 2>/dev/null || true
}
trap cleanup EXIT
mkdir -m 700 "$scratch/h" "$scratch/r"
export HOME="$scratch/h" XDG_RUNTIME_DIR="$scratch/r"
status=0
xvfb-run -a -s "-screen 0 1600x1000x24 -br" dbus-run-session -- sh -c '
    printf %s keyring-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"' sh "$@" || status=$?
exit "$status"
