#!/bin/bash
# apt-get for the set-up test, run inside tests/rootsandbox.sh: it records
# every call, one line each, in $APT_RECORD, and "install" puts an empty
# stand-in package of each name in place through the real dpkg, so the
# package database, the maintainer scripts and the service helpers behave as
# in a real install. A name listed in $APT_SERVICES gets a service as Debian's
# server packages ship one: an init script and a systemd unit named
# quillary-standin-NAME, a postinst that enables both (update-rc.d defaults,
# deb-systemd-helper enable) and asks policy-rc.d whether it may start the
# service, writing the answer to $APT_RECORD.policy-NAME.
#
# APT_FAIL=1 makes install fail after recording, before anything is
# installed; APT_INTERRUPT=1 makes it send SIGTERM to the set-up that called
# it once the packages are in place, as a user's Ctrl+C would.
set -eu

echo "$*" >>"$APT_RECORD"
[ "${1:-}" = update ] && exit 0

names=()
for arg in "$@"; do
    case "$arg" in
        -*|install) ;;
        *) names+=("$arg") ;;
    esac
done
[ "${APT_FAIL:-0}" = 1 ] && { echo "E: stand-in failure" >&2; exit 100; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for name in "${names[@]}"; do
    root=$work/$name
    mkdir -p "$root/DEBIAN"
    cat >"$root/DEBIAN/control" <<CONTROL
Package: $name
Version: 0~standin
Architecture: all
Maintainer: Quillary tests <tests@localhost>
Description: stand-in for $name in the set-up test
CONTROL
    if [[ " ${APT_SERVICES:-} " == *" $name "* ]]; then
        service=quillary-standin-$name
        mkdir -p "$root/etc/init.d" "$root/lib/systemd/system"
        cat >"$root/etc/init.d/$service" <<INIT
#!/bin/sh
### BEGIN INIT INFO
# Provides:          $service
# Required-Start:    \$remote_fs
# Required-Stop:     \$remote_fs
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: stand-in service
### END INIT INFO
exit 0
INIT
        chmod 755 "$root/etc/init.d/$service"
        printf '[Unit]\nDescription=stand-in\n[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n' \
            >"$root/lib/systemd/system/$service.service"
        cat >"$root/DEBIAN/postinst" <<POSTINST
#!/bin/sh
set -e
if [ "\$1" = configure ]; then
    update-rc.d $service defaults >/dev/null
    deb-systemd-helper unmask $service.service >/dev/null || true
    if deb-systemd-helper --quiet was-enabled $service.service; then
        deb-systemd-helper enable $service.service >/dev/null || true
    fi
    if [ -x /usr/sbin/policy-rc.d ]; then
        answer=0
        /usr/sbin/policy-rc.d $service start || answer=\$?
    else
        answer=none
    fi
    echo "\$answer" >"$APT_RECORD.policy-$name"
fi
POSTINST
        chmod 755 "$root/DEBIAN/postinst"
    fi
    dpkg-deb --build --root-owner-group "$root" "$work/$name.deb" >/dev/null
done
if [ ${#names[@]} -gt 0 ]; then
    dpkg --force-confnew -i "$work"/*.deb >/dev/null
fi
if [ "${APT_INTERRUPT:-0}" = 1 ]; then
    kill -TERM "$PPID"
fi
exit 0
