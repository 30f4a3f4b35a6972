#!/bin/sh
# Installs the build into a temporary prefix whose path holds a space and a dollar sign (which the desktop
# entry's Exec must quote), checks what the install holds, and starts the installed program in a display
# until it has put the built-in mappings from the prefix in place; then ends it.
# usage: install_test.sh <cmake> <build folder> <source folder>
set -eu

fail() {
    echo "install test: $*" >&2
    exit 1
}

# The second half runs inside the display: install_test.sh --run <program> <scratch> <source folder>.
if [ "$1" = --run ]; then
    program=$2 scratch=$3 source=$4
    TREZZOLANE_APP_SUPPORT="$scratch/support" TC_ERROR_LOG_DIR="$scratch/logs" \
        "$program" </dev/null >"$scratch/out" 2>&1 &
    pid=$!
    # The shipped program has no test hook to say its page loaded; its start-up putting the built-in
    # mappings from the prefix in place shows it runs from there.
    waited=0
    for mapping in "$source"/resources/mappings/*/; do
        id=$(basename "$mapping")
        until [ -f "$scratch/support/mappings/$id/mapping.json" ]; do
            kill -0 "$pid" 2>/dev/null || fail "the installed program ended early: $(cat "$scratch/out")"
            [ "$waited" -lt 120 ] || fail "the installed program did not put the mapping $id in place"
            sleep 1
            waited=$((waited + 1))
        done
    done
    [ "$(readlink "/proc/$pid/exe")" = "$program" ] || fail "the running program is not the installed one"
    kill -TERM "$pid"
    status=0
    wait "$pid" || status=$?
    [ "$status" -eq 0 ] || fail "the installed program ended with status $status"
    exit 0
fi

cmake=$1 build=$2 source=$3
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d /tmp/tci.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/pre fix\$"

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

# The desktop entry: valid, naming the installed program and the installed icon.
entry="$prefix/share/applications/org.trezzolane.collection.desktop"
[ -f "$entry" ] || fail "no desktop entry at $entry"
report=$(desktop-file-validate "$entry" 2>&1) || fail "the desktop entry is not valid: $report"
[ -z "$report" ] || fail "desktop-file-validate warns: $report"
exec_line=$(printf 'Exec="%s/pre fix\\\\$/bin/trezzolane-collection"' "$scratch")
grep -qxF "$exec_line" "$entry" || fail "the entry does not start the installed program: $(cat "$entry")"
grep -qx 'Icon=org.trezzolane.collection' "$entry" || fail "the entry names another icon: $(cat "$entry")"

# The icons, at the sizes of their theme folders (a PNG's width and height are bytes 16 to 23).
for pair in 32x32:32 128x128:128 128x128@2:256; do
    icon="$prefix/share/icons/hicolor/${pair%%:*}/apps/org.trezzolane.collection.png"
    side=${pair#*:}
    [ -f "$icon" ] || fail "no icon at $icon"
    set -- $(od -An -tu1 -j16 -N8 "$icon")
    [ $(($1 * 16777216 + $2 * 65536 + $3 * 256 + $4)) -eq "$side" ] && [ $(($5 * 16777216 + $6 * 65536 + $7 * 256 + $8)) -eq "$side" ] ||
        fail "$icon is not $side x $side"
done

# The build description, naming this program (the build stamp and the search for other copies read it).
grep -q '<string>org.trezzolane.collection</string>' "$prefix/share/trezzolane-collection/Info.plist" ||
    fail "the install has no build description of this program"

# The built-in mappings, as the source has them.
for mapping in "$source"/resources/mappings/*/; do
    id=$(basename "$mapping")
    cmp -s "$mapping/mapping.json" "$prefix/share/trezzolane-collection/mappings/$id/mapping.json" ||
        fail "the installed mapping $id differs from the source's"
done

"$here/with_desktop.sh" "$here/install_test.sh" --run "$prefix/bin/trezzolane-collection" "$scratch" "$source"
