#!/bin/sh
# Takes the documentation's picture of the sample program's Qt window: a
# virtual display of its own with a window manager, the window against a
# simulated unit in a private network (tests/sample/window_picture.cpp).
#   scripts/sample-picture.sh [BUILD] [OUT.png]
set -eu
build=${1:-build}
out=${2:-docs/karvel-sample-qt.png}

dir=$(mktemp -d)
xvfb="" wm=""
cleanup() {
  [ -n "$wm" ] && kill "$wm" 2>/dev/null && wait "$wm" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

# Xvfb writes the number of the free display it took once it is ready.
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1024x600x24 -dpi 96 -nolisten tcp 3>"$dir/display" >/dev/null 2>&1 &
xvfb=$!
read -r number <"$dir/display"
export DISPLAY=":$number"
# Openbox draws the buttons of its title layout whatever a window allows;
# the layout here is that of a window without minimise and maximise.
cat >"$dir/rc.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <theme><titleLayout>NLC</titleLayout></theme>
</openbox_config>
XML
openbox --config-file "$dir/rc.xml" >/dev/null 2>&1 &
wm=$!
QT_QPA_PLATFORM=xcb "$build/tests/sample/sample_window_picture" "$out"
