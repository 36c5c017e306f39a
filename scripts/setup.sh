#!/usr/bin/env bash
# Installs on Debian 12 the packages Quillary needs that are missing, nothing else.
#
#   bash scripts/setup.sh            building and running the program: nothing
#                                    that listens on a network
#   bash scripts/setup.sh --tests    that, and the test servers (vsftpd, sshd,
#                                    pyftpdlib) and the peers the tests compare with
#
# Run by an ordinary user, it asks for root through sudo only when packages are
# missing, or says what to run as root. Packages it installs newly are neither
# started nor enabled at boot; the services already on the machine stay exactly
# as they were. While it installs, a policy-rc.d of its own keeps services from
# starting; it is removed again however set-up ends.
set -euo pipefail

run_packages=(
    # build
    cmake g++ make pkg-config qtbase5-dev libqt5webkit5-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
    # run time: image formats, SVG icons, fonts for the offscreen view, a display for machines without one
    libqt5svg5 qt5-image-formats-plugins fonts-dejavu-core xvfb xauth
)
test_packages=(
    # test servers started by the test suite on 127.0.0.1
    python3 python3-pyftpdlib python3-openssl vsftpd openssh-server openssh-client libpam-modules
    # peers the tests and benchmarks compare with
    zip unzip p7zip-full libarchive-tools pigz curl lftp rsync openssl procps
    # the desktop integration checks
    desktop-file-utils xdg-utils libglib2.0-bin shared-mime-info
)

self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
packages=("${run_packages[@]}")
case "${1:-}" in
    "") ;;
    --tests) packages+=("${test_packages[@]}") ;;
    *) echo "usage: bash scripts/setup.sh [--tests]" >&2; exit 2 ;;
esac

installed_packages() {
    dpkg-query -W -f='${db:Status-Status} ${Package}\n' 2>/dev/null | awk '$1 == "installed" { print $2 }' | sort -u
}

policy=/usr/sbin/policy-rc.d
policy_marker="# Quillary set-up: no service starts while it installs; removed when it ends"
# One a set-up that was killed outright left behind goes now.
if [ "$(id -u)" -eq 0 ] && grep -qxF -- "$policy_marker" "$policy" 2>/dev/null; then
    rm -f "$policy"
fi

missing=()
have=$(installed_packages)
for p in "${packages[@]}"; do
    grep -qxF -- "$p" <<<"$have" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]}; installing them needs root" >&2
    exec bash "$(dirname "$self")/asroot.sh" bash "$self" "$@"
fi

before=$(installed_packages)

# The services of the packages that were not installed before: kept from
# starting at boot, both the init script's links and the systemd units. True
# when every one of them is disabled.
disable_new_services() {
    local ok=0 pkg file name
    for pkg in $(comm -13 <(printf '%s\n' "$before") <(installed_packages)); do
        while IFS= read -r file; do
            case "$file" in
                /etc/init.d/*)
                    name=${file#/etc/init.d/}
                    [ -f "$file" ] && [ "${name#*/}" = "$name" ] || continue
                    update-rc.d "$name" disable >/dev/null 2>&1 || true
                    if compgen -G "/etc/rc[2345].d/S[0-9][0-9]$name" >/dev/null; then
                        echo "setup: $name ($pkg) could not be kept from starting at boot" >&2
                        ok=1
                    fi
                    ;;
                /lib/systemd/system/*.service | /lib/systemd/system/*.socket | /lib/systemd/system/*.timer | \
                /lib/systemd/system/*.path | /usr/lib/systemd/system/*.service | /usr/lib/systemd/system/*.socket | \
                /usr/lib/systemd/system/*.timer | /usr/lib/systemd/system/*.path)
                    name=${file##*/}
                    case "$name" in *@.*) continue ;; esac
                    command -v systemctl >/dev/null 2>&1 || continue
                    systemctl disable --quiet "$name" >/dev/null 2>&1 || true
                    if [ "$(systemctl is-enabled "$name" 2>/dev/null)" = enabled ]; then
                        echo "setup: $name ($pkg) could not be kept from starting at boot" >&2
                        ok=1
                    fi
                    ;;
            esac
        done < <(dpkg-query -L "$pkg" 2>/dev/null)
    done
    return $ok
}

# However set-up ends (done, failed, interrupted): what was installed stays off,
# then the policy goes.
finish() {
    local status=$?
    trap - EXIT
    disable_new_services || status=1
    # Only its own.
    if grep -qxF -- "$policy_marker" "$policy" 2>/dev/null; then
        rm -f "$policy"
    fi
    exit "$status"
}
trap finish EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# A policy the machine has already is its owner's: it stays as it is.
if (set -C; printf '#!/bin/sh\n%s\nexit 101\n' "$policy_marker" >"$policy") 2>/dev/null; then
    chmod 755 "$policy"
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
