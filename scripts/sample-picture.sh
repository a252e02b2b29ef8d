#!/bin/sh
# Takes the documentation's pictures of the sample program, each on a
# virtual display of its own against a simulated unit in a private network:
# the Qt window with a window manager (tests/sample/window_picture.cpp), and
# KarvelSample.exe under wine in a desktop that wine draws itself, driven by
# tests/sample/windows/window_driver.cpp.
#   scripts/sample-picture.sh [BUILD] [WINBUILD]
set -eu
build=${1:-build}
winbuild=${2:-build-win}

dir=$(mktemp -d)
xvfb="" wm=""
stop() {
  [ -n "$wm" ] && kill "$wm" 2>/dev/null && wait "$wm" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null || true
  wm="" xvfb=""
}
trap 'stop; rm -rf "$dir"' EXIT INT TERM

# Xvfb writes the number of the free display it took once it is ready.
display() {
  rm -f "$dir/display"
  mkfifo "$dir/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp 3>"$dir/display" >/dev/null 2>&1 &
  xvfb=$!
  read -r number <"$dir/display"
  export DISPLAY=":$number"
}

display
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
QT_QPA_PLATFORM=xcb "$build/tests/sample/sample_window_picture" docs/karvel-sample-qt.png
stop

display
prefix="$dir/prefix"
sh scripts/wine-prefix.sh "$prefix" win32 >/dev/null
# A desktop of the screen's size that wine draws with its windows' frames,
# and fonts as on a Japanese Windows: IPAPGothic in place of the program's
# own font, and completing Tahoma (the menu's) for Japanese texts.
reg() { WINEPREFIX="$prefix" WINEDEBUG=-all wine reg add "$@" /f >/dev/null 2>&1; }
reg 'HKCU\Software\Wine\Explorer' /v Desktop /d Default
reg 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768
reg 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes' /v 'ＭＳ Ｐゴシック' /d IPAPGothic
reg 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink' /v Tahoma /t REG_MULTI_SZ /d 'ipagp.ttf,IPAPGothic'
# Wine's own fonts (the title bar's buttons, Tahoma), which Debian's wine
# ships but does not find by itself.
cp /usr/share/wine/fonts/*.ttf "$prefix/drive_c/windows/Fonts/"
WINEPREFIX="$prefix" wineserver -w
QT_QPA_PLATFORM=xcb "$build/tests/sample/sample_screen_grab" "$dir/signal" docs/karvel-sample-win32.png &
grab=$!
"$build/tests/windows/karvel-wine-run" "$prefix" "$winbuild/tests/sample/windows/sample_window_driver.exe" \
  "--picture-signal=Z:$dir/signal" >/dev/null
wait "$grab"
