#!/bin/sh
# make demo: the tour of the karvel tool against simulated units in
# private test networks (scripts/demo-tour.sh); with a display, the sample
# program's window beside a simulated unit (scripts/demo-sample.sh). First,
# karveld switching a relay over MQTT (scripts/demo-mqtt.sh).
set -eu
build=${1:-build}

sh "$(dirname "$0")/demo-mqtt.sh" "$build"
echo

# With a display, the sample program's window instead.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec sh "$(dirname "$0")/demo-sample.sh" "$build"
fi
exec sh "$(dirname "$0")/demo-tour.sh" "$build"
