#!/bin/sh
# The demo's test networks: three simulated units on two private networks,
# 192.168.1.0/24 (units 192.168.1.10 and .11) and 192.168.2.0/24 (unit
# 192.168.2.10), in a network namespace of their own; runs COMMAND there
# with the built tool and simulator on PATH, and takes it all down when
# COMMAND ends. Used by the tour, by `make shell` and by the README's test.
#   scripts/demo-net.sh BUILD COMMAND [ARGUMENT...]
set -eu
build=$(cd "${1:?usage: demo-net.sh BUILD COMMAND...}" && pwd)
shift

if [ "${KARVEL_DEMO_NET_INSIDE:-}" != 1 ]; then
  KARVEL_DEMO_NET_INSIDE=1 exec unshare -n sh "$0" "$build" "$@"
fi

log=$(mktemp)
sim=""
namespaces=""
cleanup() {
  [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
  for ns in $namespaces; do ip netns del "$ns" 2>/dev/null || true; done
  rm -f "$log"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# network N CIDR: a bridge ktour-brN holding the host's address.
network() {
  ip link add "ktour-br$1" type bridge
  ip addr add "$2" dev "ktour-br$1"
  ip link set "ktour-br$1" up
}

# unit NAME N IP/PREFIX MAC: a namespace joined to bridge N by a veth pair
# that carries the unit's hardware address.
unit() {
  ns=ktour-$$-$1
  namespaces="$namespaces $ns"
  ip netns add "$ns"
  ip link add "kt-$1" type veth peer name "kt-$1-u"
  ip link set "kt-$1" master "ktour-br$2" up
  ip link set "kt-$1-u" netns "$ns"
  ip -n "$ns" link set "kt-$1-u" address "$4"
  ip -n "$ns" addr add "$3" dev "kt-$1-u"
  ip -n "$ns" link set "kt-$1-u" up
  ip -n "$ns" link set lo up
}

ip link set lo up
network 1 192.168.1.1/24
network 2 192.168.2.1/24
unit a 1 192.168.1.10/24 00:20:4a:e0:57:57
unit b 1 192.168.1.11/24 00:20:4a:e0:57:58
unit c 2 192.168.2.10/24 00:20:4a:e0:60:01

"$build/sim/karvel-sim" --quiet \
  --unit 192.168.1.10 --netns "ktour-$$-a" --mac 00-20-4A-E0-57-57 --photocouplers 3 --inputs 0x05 \
  --unit 192.168.1.11 --netns "ktour-$$-b" --mac 00-20-4A-E0-57-58 --photocouplers 7 --inputs 0x22 \
  --unit 192.168.2.10 --netns "ktour-$$-c" --mac 00-20-4A-E0-60-01 >"$log" 2>&1 &
sim=$!
tries=0
until grep -q '^ready' "$log"; do
  tries=$((tries + 1))
  if [ $tries -gt 100 ] || ! kill -0 "$sim" 2>/dev/null; then
    echo "demo: the simulated units did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done

PATH=$build/tools/karvel:$build/sim:$PATH
export PATH
# Not exec: the units stop when COMMAND ends.
status=0
"$@" || status=$?
exit $status
