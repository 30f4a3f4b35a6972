#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent and non-interactive: packages already
# present are not fetched again, and apt's lists are refreshed only when something is missing.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mapfile -t wanted < <(cat "$here"/setup/packages/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)

missing=()
for pkg in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$pkg")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: all ${#wanted[@]} packages present"
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
fi

echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# One install at a time when several test runs start together on one machine.
exec 9>/var/lock/trezzolane-setup.lock
flock 9
apt-get update -qq
apt-get install -y -qq --no-upgrade "${missing[@]}" >/dev/null
echo "setup: done"
