#!/bin/sh
# usage: sh netns-down.sh RUNDIR -- stops only the PIDs netns-up.sh/avahi-start.sh recorded,
# then deletes both namespaces (which removes the veth pair).
D=$1; R=${AVT_R:-avr}; C=${AVT_C:-avc}
for n in "$R" "$C"; do for p in avahi dbus; do
  f="$D/$n.$p.pid"; [ -f "$f" ] || continue
  pid=$(cat "$f"); kill "$pid" 2>/dev/null
  i=0; while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done
  kill -9 "$pid" 2>/dev/null
  rm -f "$f"
done; done
ip netns del "$R" 2>/dev/null; ip netns del "$C" 2>/dev/null
rm -f "$D/$R.bus" "$D/$C.bus"
true
