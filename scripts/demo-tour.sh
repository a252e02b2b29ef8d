#!/bin/sh
# The tour of make demo: three simulated units on two private networks
# (scripts/demo-net.sh), driven by the karvel tool; each command is
# printed as a user would type it, then run. The networks live in
# namespaces and go away with them.
set -eu
build=${1:-build}

if [ "${KARVEL_TOUR_INSIDE:-}" != 1 ]; then
  KARVEL_TOUR_INSIDE=1 exec sh "$(dirname "$0")/demo-net.sh" "$build" sh "$0" "$build"
fi
karvel_bin=$(command -v karvel)

echo "Three simulated units stand on two private test networks, 192.168.1.0/24 and"
echo "192.168.2.0/24. The karvel tool drives them as it would drive real ones."

karvel() {
  echo
  echo "\$ karvel $*"
  "$karvel_bin" "$@"
}

karvel list
karvel find 00-20-4A-E0-57-57
karvel input 192.168.1.10
karvel output 192.168.1.10 0x50
karvel output 192.168.1.10 4=on 5=off
karvel input 192.168.1.10
karvel --json inout 192.168.1.10 0
karvel speed 192.168.1.10 200
