#!/bin/sh
# usage: sh avahi-start.sh RUNDIR NETNS IFACE HOSTNAME
# Starts avahi-daemon inside NETNS on the D-Bus socket RUNDIR/NETNS.bus, with a private /run
# (tmpfs in the namespace's own mount namespace), and waits until it is up. Its PID goes to
# RUNDIR/NETNS.avahi.pid for netns-down.sh.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
D=$1; NS=$2; IF=$3; HOST=$4
sed "s/^\[server\]/[server]\nallow-interfaces=$IF\nhost-name=$HOST/" "$HERE/avahi-test.conf" > "$D/$NS.avahi.conf"
ip netns exec "$NS" env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$D/$NS.bus" sh -c \
  "mount -t tmpfs tmpfs /run && exec avahi-daemon -f '$D/$NS.avahi.conf' --no-drop-root --no-chroot --no-rlimits --no-proc-title" \
  >"$D/$NS.avahi.log" 2>&1 &
echo $! > "$D/$NS.avahi.pid"
i=0
until grep -q 'Server startup complete' "$D/$NS.avahi.log"; do
  if ! kill -0 "$(cat "$D/$NS.avahi.pid")" 2>/dev/null || [ $i -ge 200 ]; then cat "$D/$NS.avahi.log"; exit 1; fi
  sleep 0.05; i=$((i+1))
done
