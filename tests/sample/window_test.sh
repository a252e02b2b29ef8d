#!/bin/sh
# Runs a Windows program of the sample's tests under wine on a virtual
# display of its own, in the test network of karvel-wine-run.
#   window_test.sh KARVEL_WINE_RUN PREFIX PROGRAM.exe [ARGS...]
set -eu
dir=$(mktemp -d)
xvfb=""
cleanup() {
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

if ! command -v Xvfb >/dev/null 2>&1; then
  echo "Xvfb is not installed: run 'make bootstrap'" >&2
  exit 77
fi
# Xvfb writes the number of the free display it took once it is ready.
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp 3>"$dir/display" >/dev/null 2>&1 &
xvfb=$!
read -r number <"$dir/display"
DISPLAY=":$number" "$@"
