#!/usr/bin/env bash
# Runs a command as root: as it is for root, else through sudo. Where sudo is
# missing or refuses, it says what to run as root instead and fails.
#
#   bash scripts/asroot.sh COMMAND [ARG...]
set -u

if [ "$(id -u)" -eq 0 ]; then
    exec "$@"
fi
# "sudo -v" asks for the password (once) and tells whether sudo may be used
# at all, so a failing command is never taken for a refused sudo.
if command -v sudo >/dev/null 2>&1 && sudo -v; then
    exec sudo -- "$@"
fi
printf 'This needs root. As root, run:  ' >&2
printf '%q ' "$@" >&2
printf '\n' >&2
exit 1
