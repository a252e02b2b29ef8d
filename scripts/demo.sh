#!/bin/sh
# make demo: the tour of the karvel tool against simulated units in
# private test networks (scripts/demo-tour.sh), after karveld switching a
# relay over MQTT (scripts/demo-mqtt.sh); with a display, then the sample
# program's window beside a simulated unit (scripts/demo-sample.sh).
set -eu
build=${1:-build}

sh "$(dirname "$0")/demo-mqtt.sh" "$build"
echo
sh "$(dirname "$0")/demo-tour.sh" "$build"
# With a display, the window too: the tour first, as it ends by itself.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo
  echo "Now the sample program's window, beside a simulated unit; close it to end the demo."
  exec sh "$(dirname "$0")/demo-sample.sh" "$build"
fi
