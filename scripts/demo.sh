#!/bin/sh
# make demo: the tour of the karvel tool against simulated units in
# private test networks (scripts/demo-tour.sh).
set -eu
build=${1:-build}

exec sh "$(dirname "$0")/demo-tour.sh" "$build"
