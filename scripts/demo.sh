#!/bin/sh
# make demo: a simulated unit at 192.168.1.10 with the hardware address
# 00-20-4A-E0-57-57, in a private network of its own, found by its hardware
# address and driven by karvel-demo through the public header. The network
# lives in a namespace made here and goes away with it.
set -eu
build=${1:-build}

if [ "${KARVEL_DEMO_INSIDE:-}" != 1 ]; then
  KARVEL_DEMO_INSIDE=1 exec unshare -n sh "$0" "$build"
fi

ns=karvel-demo-$$
log=$(mktemp)
sim=""
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  ip netns del "$ns" 2>/dev/null || true
  rm -f "$log"
}
trap cleanup EXIT INT TERM

# The host side: a bridge at 192.168.1.1/24; the unit: a namespace joined
# to it by a veth pair that carries the unit's hardware address.
ip link set lo up
ip netns add "$ns"
ip link add kdemo-br type bridge
ip addr add 192.168.1.1/24 dev kdemo-br
ip link set kdemo-br up
ip link add kdemo-host type veth peer name kdemo-unit
ip link set kdemo-host master kdemo-br up
ip link set kdemo-unit netns "$ns"
ip -n "$ns" link set kdemo-unit address 00:20:4a:e0:57:57
ip -n "$ns" addr add 192.168.1.10/24 dev kdemo-unit
ip -n "$ns" link set kdemo-unit up
ip -n "$ns" link set lo up

# Channels 1 to 3 are photocoupler inputs, inputs 1 and 3 are on.
"$build/sim/karvel-sim" --unit 192.168.1.10 --netns "$ns" --kinds 3 --inputs 0x05 >"$log" 2>&1 &
sim=$!
tries=0
until grep -q '^ready' "$log"; do
  tries=$((tries + 1))
  if [ $tries -gt 100 ] || ! kill -0 "$sim" 2>/dev/null; then
    echo "demo: the simulated unit did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
echo "A simulated unit stands at 192.168.1.10 (00-20-4A-E0-57-57) in a private test network."
echo

status=0
# KARVEL_DEMO_RUNNER, when set, runs the program under it (make check-valgrind).
${KARVEL_DEMO_RUNNER:-} "$build/tools/karvel-demo" 00-20-4A-E0-57-57 || status=$?

echo
echo "What the unit saw:"
sed 's/^/  /' "$log"
exit $status
