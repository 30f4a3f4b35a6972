#!/usr/bin/env bash
# Sets up, builds, installs and starts the desktop program on its embedded default: a library's database
# is a private PostgreSQL cluster the program starts itself (and stops when it ends).
#
# The program is installed as a desktop program (the program, its resources, its desktop entry and
# icons) into ~/.local, or into /usr/local when run as root, and started from there.
#
# PostgreSQL refuses to run as root, and so does the program's packed mode. Run as root, this script
# installs the packages, builds, and then starts the program as an unprivileged user
# (TC_RUN_USER, else the user behind sudo, else "trezzolane", made when missing), handing it this
# display. The program keeps the private cluster's password in the keyring (the Secret Service): when
# the user has no session bus of its own, the script starts one with a keyring unlocked by the password
# in TC_KEYRING_PASSWORD or typed at the prompt (the same password opens the same keyring next time).
# The password reaches the unprivileged user on an inherited descriptor, never on a command line,
# which every user of the computer can read.
set -euo pipefail

# Runs the program inside a session bus with an unlocked keyring when the user has none. The
# keyring's password comes from TC_KEYRING_PASSWORD, else from the descriptor whose number
# TC_KEYRING_PASSWORD_FD gives, else from the prompt; the program inherits neither.
with_keyring() {
    local password=${TC_KEYRING_PASSWORD:-}
    local from=${TC_KEYRING_PASSWORD_FD:-}
    unset TC_KEYRING_PASSWORD TC_KEYRING_PASSWORD_FD
    if [[ $from =~ ^[0-9]+$ ]]; then
        if [ -z "$password" ]; then
            IFS= read -r -d '' password <&"$from" || true
        fi
        exec {from}<&-
    fi
    if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
        exec "$@"
    fi
    if [ -z "$password" ]; then
        if [ ! -t 0 ]; then
            echo "run: no session bus; give the keyring's password in TC_KEYRING_PASSWORD" >&2
            exit 1
        fi
        read -r -s -p "Password for the program's keyring: " password
        echo
    fi
    printf %s "$password" | exec dbus-run-session -- sh -c '
        gnome-keyring-daemon --unlock --components=secrets >/dev/null
        exec "$@"' sh "$@"
}

# Starts `program` as `user`, whose home is `home`, on this display, with a clean environment. The
# keyring's password goes on descriptor 3.
start_as() {
    local user=$1 home=$2 program=$3
    # The user gets this display through a copy of its cookie.
    local xauthority="$home/.Xauthority"
    if xauth list "$DISPLAY" >/dev/null 2>&1 && [ -n "$(xauth list "$DISPLAY" 2>/dev/null)" ]; then
        xauth extract - "$DISPLAY" | runuser -u "$user" -- xauth -f "$xauthority" merge -
    fi
    exec 3< <(printf %s "${TC_KEYRING_PASSWORD:-}")
    unset TC_KEYRING_PASSWORD
    exec runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" USER="$user" \
        LANG="${LANG:-C.UTF-8}" DISPLAY="$DISPLAY" XAUTHORITY="$xauthority" TC_KEYRING_PASSWORD_FD=3 \
        bash -c "$(declare -f with_keyring); with_keyring $program"
}

main() {
    local repo build prefix user home
    repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

    if [ -z "${DISPLAY:-}" ]; then
        echo "run: no display. Start this from a desktop session, or give one: DISPLAY=:0 bash scripts/run.sh" >&2
        exit 1
    fi

    if [ "$(id -u)" -eq 0 ]; then
        bash "$repo/scripts/setup.sh"
    else
        bash "$repo/scripts/setup.sh" || {
            echo "run: install the missing packages first (as root: bash scripts/setup.sh)" >&2
            exit 1
        }
    fi

    build="$repo/build/run"
    # The user may not read this clone when run as root: the program is installed where every user can
    # start it.
    if [ "$(id -u)" -eq 0 ]; then
        prefix=/usr/local
    else
        prefix="$HOME/.local"
    fi
    bash "$repo/scripts/build-program.sh" "$build" "$prefix"

    if [ "$(id -u)" -ne 0 ]; then
        with_keyring "$prefix/bin/trezzolane-collection"
    fi

    user=${TC_RUN_USER:-${SUDO_USER:-trezzolane}}
    if [ "$user" = root ]; then
        echo "run: the program cannot run its database as root; set TC_RUN_USER to an ordinary user" >&2
        exit 1
    fi
    if ! id -u "$user" >/dev/null 2>&1; then
        useradd --create-home --shell /bin/bash "$user"
        echo "run: made the user $user to run the program"
    fi
    home=$(getent passwd "$user" | cut -d: -f6)
    start_as "$user" "$home" "$prefix/bin/trezzolane-collection"
}

# Sourced (by its test), it only defines its functions.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    main "$@"
fi
