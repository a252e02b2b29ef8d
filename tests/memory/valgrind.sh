#!/bin/sh
# make check-valgrind: memcheck of the demo program and of the tests that
# drive the library against simulated units. Every run must end with no
# memcheck error, no leak (definite, indirect or possible) and no
# descriptor left open beyond those it inherited. Runs inside a network
# namespace of its own, as make check does.
#   tests/memory/valgrind.sh BUILD_DIR
set -eu
build=${1:-build}

if [ "${KARVEL_VALGRIND_INSIDE:-}" != 1 ]; then
  KARVEL_VALGRIND_INSIDE=1 exec unshare -n sh "$0" "$build"
fi
ip link set lo up

logs=$(mktemp -d)
memcheck="valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite,indirect,possible
  --error-exitcode=99 --track-fds=yes --child-silent-after-fork=yes"
failures=0

# The descriptors open at exit that the program did not inherit.
left_open() {
  awk '/Open (file descriptor|AF_INET socket|AF_UNIX socket)/ { pending = 1; next }
       pending && /inherited from parent/ { pending = 0; next }
       pending && /==[0-9]+== *$/ { left++; pending = 0 }
       END { print left + 0 }' "$1"
}

# verdict NAME EXIT LOG: the verdict on one run's log, on one line.
verdict() {
  errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$3" | tail -1)
  lost=$(sed -n 's/.*\(definitely\|indirectly\|possibly\) lost: \([0-9,]*\) bytes.*/\2/p' "$3" | tr -d , |
    awk '{ s += $1 } END { print s + 0 }')
  open=$(left_open "$3")
  printf '%-28s exit %s, %s errors, %s bytes lost, %s descriptors left open\n' "$1" "$2" "${errors:-?}" "$lost" \
    "$open"
  [ "$2" = 0 ] && [ "${errors:-1}" = 0 ] && [ "$lost" = 0 ] && [ "$open" = 0 ]
}

# check NAME COMMAND...: one run under memcheck. Only the program's own
# log counts: a child forked for a command it starts writes one of its
# own (log.PID) until it runs that command.
check() {
  name=$1
  shift
  $memcheck --log-file="$logs/$name.log.%p" "$@" >"$logs/$name.out" 2>&1 &
  pid=$!
  status=0
  wait $pid || status=$?
  if ! verdict "$name" "$status" "$logs/$name.log.$pid"; then
    failures=$((failures + 1))
    grep -A8 -E 'Failure$|FAILED' "$logs/$name.out" | head -60
    cat "$logs/$name.log.$pid"
  fi
}

# The demo program against a simulated unit at 192.168.1.10 in a
# namespace of its own, joined to a bridge here by a veth pair.
ns=kvg-$$
sim=""
trap '[ -n "$sim" ] && kill "$sim" && wait "$sim"; ip netns del "$ns" 2>/dev/null; rm -rf "$logs"' EXIT
ip netns add "$ns"
ip link add kvg-br type bridge
ip addr add 192.168.1.1/24 dev kvg-br
ip link set kvg-br up
ip link add kvg-host type veth peer name kvg-unit
ip link set kvg-host master kvg-br up
ip link set kvg-unit netns "$ns"
ip -n "$ns" link set kvg-unit address 00:20:4a:e0:57:57
ip -n "$ns" addr add 192.168.1.10/24 dev kvg-unit
ip -n "$ns" link set kvg-unit up
"$build/sim/karvel-sim" --quiet --unit 192.168.1.10 --netns "$ns" >"$logs/sim.out" 2>&1 &
sim=$!
tries=0
until grep -q '^ready' "$logs/sim.out"; do
  tries=$((tries + 1))
  [ $tries -le 100 ] && kill -0 "$sim" || { cat "$logs/sim.out" >&2; exit 1; }
  sleep 0.1
done
check karvel-demo "$build/tools/karvel-demo" 00-20-4A-E0-57-57

for t in pins/pins_relay_io_test addressing/addressing_discovery_test addressing/addressing_assignment_test \
  sim/sim_library_test faults/fault_matrix_test; do
  check "$(basename "$t")" "$build/tests/$t"
done

[ "$failures" = 0 ] && echo "memcheck: every run clean" && exit 0
echo "memcheck: $failures runs not clean" >&2
exit 1
