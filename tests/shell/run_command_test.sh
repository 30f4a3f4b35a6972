#!/bin/sh
# The README's first command, as a newcomer meets it: the configure, build and install steps of
# scripts/run.sh (its own script, not a copy) into a clean build folder and a temporary prefix, then the
# installed program started in a display with a fresh home until its page is drawn; then it is ended.
# An install step that names something the build did not make fails here.
# usage: run_command_test.sh <source folder> <scratch folder, made anew>
set -eu

fail() {
    echo "run command test: $*" >&2
    exit 1
}

# The second half runs inside the display: run_command_test.sh --run <program> <scratch>.
if [ "$1" = --run ]; then
    program=$2 scratch=$3
    # Nothing of the test's own set-up reaches the program: a fresh home (from with_desktop.sh) and the
    # defaults a new user has.
    unset TREZZOLANE_APP_SUPPORT TC_ERROR_LOG_DIR
    "$program" </dev/null >"$scratch/out" 2>&1 &
    pid=$!
    # The Library screen tells the program when it is drawn, inside the frame with its sidebar.
    waited=0
    until grep -q 'the window shows the Library' "$scratch/out"; do
        kill -0 "$pid" 2>/dev/null || fail "the installed program ended early: $(cat "$scratch/out")"
        [ "$waited" -lt 240 ] || fail "the page was not drawn in 120 s: $(cat "$scratch/out")"
        sleep 0.5
        waited=$((waited + 1))
    done
    [ "$(readlink "/proc/$pid/exe")" = "$program" ] || fail "the running program is not the installed one"
    # With no library yet the Library shows its empty state: the window holds a drawn page, not a blank
    # view (a blank or unstyled page has a handful of colours; the drawn one has text, the sidebar's
    # marks and the empty state's illustration).
    colours=0
    tries=0
    while [ "$colours" -lt 200 ] && [ "$tries" -lt 20 ]; do
        sleep 0.5
        import -window root "$scratch/shot.png" 2>/dev/null || true
        colours=$(convert "$scratch/shot.png" -format %k info: 2>/dev/null || echo 0)
        tries=$((tries + 1))
    done
    [ "$colours" -ge 200 ] || fail "the window shows no drawn page ($colours colours on screen)"
    echo "run command test: the page is drawn ($colours colours on screen)"
    kill -TERM "$pid"
    status=0
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || fail "the installed program ended with status $status: $(cat "$scratch/out")"
    exit 0
fi

source=$1 scratch=$2
here=$(cd "$(dirname "$0")" && pwd)
# The scratch folder lies at the same place in every build, so the compiler cache serves the next run.
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT

# The build shares the machine with the rest of the suite: it runs at a lower priority.
nice -n 5 bash "$source/scripts/build-program.sh" "$scratch/build" "$scratch/prefix" >"$scratch/build.log" 2>&1 ||
    fail "the run script's build and install failed: $(tail -n 30 "$scratch/build.log")"

"$here/with_desktop.sh" "$here/run_command_test.sh" --run "$scratch/prefix/bin/trezzolane-collection" "$scratch"
