#!/bin/bash
# Runs a command as root in a mount namespace of its own in which /etc, /usr,
# /var and /home are writable overlays of the machine's: accounts, packages,
# services and policy files it changes are changed there only, and are gone
# when it ends. The machine itself is never written.
#
#   rootsandbox.sh SCRATCH [--fresh-dpkg] -- COMMAND [ARG...]
#
# SCRATCH is an empty folder outside those four (under /tmp, say) on a file
# system that carries overlays; it holds the changed files while the command
# runs.
# --fresh-dpkg gives the command an empty package database, so every package
# counts as missing.
set -eu

scratch=$1
shift
fresh=0
if [ "${1:-}" = --fresh-dpkg ]; then
    fresh=1
    shift
fi
[ "${1:-}" = -- ] || { echo "usage: rootsandbox.sh SCRATCH [--fresh-dpkg] -- COMMAND..." >&2; exit 2; }
shift
scratch=$(realpath -e "$scratch")
case "$scratch/" in
    /etc/* | /usr/* | /var/* | /home/*) echo "rootsandbox.sh: $scratch is inside a folder it overlays" >&2; exit 2 ;;
esac

export SANDBOX_SCRATCH=$scratch SANDBOX_FRESH=$fresh
exec unshare --mount --propagation private -- /bin/bash -c '
    set -eu
    for dir in /etc /usr /var /home; do
        name=${dir#/}
        mkdir -p "$SANDBOX_SCRATCH/$name.upper" "$SANDBOX_SCRATCH/$name.work"
        mount -t overlay overlay \
            -o "lowerdir=$dir,upperdir=$SANDBOX_SCRATCH/$name.upper,workdir=$SANDBOX_SCRATCH/$name.work" "$dir"
    done
    if [ "$SANDBOX_FRESH" = 1 ]; then
        mount -t tmpfs -o mode=0755 tmpfs /var/lib/dpkg
        mkdir -p /var/lib/dpkg/info /var/lib/dpkg/updates /var/lib/dpkg/triggers /var/lib/dpkg/alternatives
        touch /var/lib/dpkg/status /var/lib/dpkg/available
    fi
    exec "$@"
' sandbox "$@"
