#!/bin/sh
# usage: sh netns-up.sh RUNDIR   (as root)      tear down: sh netns-down.sh RUNDIR
# Creates the namespaces $AVT_R (receiver, $NET.1 on av0) and $AVT_C (controller, $NET.2 on
# av1) joined by a veth pair made directly inside them, and in each a private D-Bus (socket
# RUNDIR/<ns>.bus) and avahi-daemon. AVT_NO_AVAHI_R=1 leaves the receiver without
# avahi-daemon (start it later with avahi-start.sh). Multicast stays on the veth pair.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
D=$1; R=${AVT_R:-avr}; C=${AVT_C:-avc}; NET=${AVT_NET:-10.213.0}
mkdir -p "$D"
ip netns add "$R"
ip netns add "$C"
ip link add av0 netns "$R" type veth peer name av1 netns "$C"
ip -n "$R" addr add "$NET.1/24" dev av0
ip -n "$C" addr add "$NET.2/24" dev av1
for n in "$R" "$C"; do ip -n "$n" link set lo up; done
ip -n "$R" link set av0 up
ip -n "$C" link set av1 up
ip -n "$R" route add 224.0.0.0/4 dev av0
ip -n "$C" route add 224.0.0.0/4 dev av1
bus() { # ns
  ip netns exec "$1" dbus-daemon --config-file="$HERE/dbus-test.conf" --address=unix:path="$D/$1.bus" \
    --nofork --nopidfile --nosyslog >"$D/$1.dbus.log" 2>&1 &
  echo $! > "$D/$1.dbus.pid"
  i=0; while [ ! -S "$D/$1.bus" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
  [ -S "$D/$1.bus" ] || { cat "$D/$1.dbus.log"; exit 1; }
}
bus "$R"
bus "$C"
[ -n "${AVT_NO_AVAHI_R:-}" ] || sh "$HERE/avahi-start.sh" "$D" "$R" av0 testrecv
sh "$HERE/avahi-start.sh" "$D" "$C" av1 testctrl
