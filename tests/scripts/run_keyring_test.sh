#!/usr/bin/env bash
# The keyring's password given to scripts/run.sh in TC_KEYRING_PASSWORD reaches the keyring of the
# user the program runs as, and no command line on the way (every user of the computer can read
# those). Stand-ins: runuser runs its command as this user and, like the real one, stays its parent;
# gnome-keyring-daemon keeps the password it is given; the program writes down every command line
# and its own environment while it runs.
set -euo pipefail
repo=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
stubs=$scratch/stubs
mkdir -p "$stubs" "$scratch/home"
password="keyring-password-$$-$RANDOM"

cat >"$stubs/runuser" <<STUB
#!/bin/sh
# runuser -u USER -- COMMAND...: COMMAND as it is, with the stand-ins first on the PATH it sets.
shift 3
for arg do
    shift
    case \$arg in
    PATH=*) set -- "\$@" "PATH=$stubs:\${arg#PATH=}" ;;
    *) set -- "\$@" "\$arg" ;;
    esac
done
"\$@"
STUB
cat >"$stubs/gnome-keyring-daemon" <<STUB
#!/bin/sh
cat >"$scratch/keyring-password"
STUB
printf '#!/bin/sh\nexit 1\n' >"$stubs/xauth"
cat >"$scratch/program" <<STUB
#!/bin/sh
for line in /proc/[0-9]*/cmdline; do
    tr '\0' ' ' 2>/dev/null <"\$line" || true
    echo
done >"$scratch/command-lines"
env >"$scratch/environment"
STUB
chmod +x "$stubs"/* "$scratch/program"

# shellcheck source=/dev/null
source "$repo/scripts/run.sh"
export PATH="$stubs:$PATH" DISPLAY=:99 TC_KEYRING_PASSWORD="$password"
unset DBUS_SESSION_BUS_ADDRESS
(start_as "$(id -un)" "$scratch/home" "$scratch/program")

failed=0
if [ "$(cat "$scratch/keyring-password" 2>/dev/null)" != "$password" ]; then
    echo "FAIL: the keyring was not unlocked with the password" >&2
    failed=1
fi
if ! grep -q "^$stubs/runuser\|runuser -u" "$scratch/command-lines"; then
    echo "FAIL: runuser's stand-in was not running beside the program" >&2
    failed=1
fi
if grep -F -- "$password" "$scratch/command-lines" >&2; then
    echo "FAIL: the password shows on the command line above" >&2
    failed=1
fi
if grep -F -e "$password" -e TC_KEYRING_PASSWORD "$scratch/environment" >&2; then
    echo "FAIL: the program inherited the password" >&2
    failed=1
fi
exit "$failed"
