#!/bin/sh
# make demo with a display: the sample program's window in a private network
# of its own, beside a simulated unit at 192.168.1.10 with the hardware
# address 00-20-4A-E0-57-57, so that every default in the window works as
# shipped (tests/sample/window_demo.cpp). The unit's lines appear here; the
# demo ends with the window.
#   scripts/demo-sample.sh [BUILD]
set -eu
build=${1:-build}
exec "$build/tests/sample/sample_window_demo" "$build/sample/KarvelSample"
