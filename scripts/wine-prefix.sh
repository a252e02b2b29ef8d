#!/bin/sh
# Prepares the wine prefix of the Windows tests, quietly and once per run:
# wine's first start in a new prefix (or after wine changed) builds it,
# which takes far longer than a test's time-outs allow. Each width has a
# prefix of its own: win32 for the 32-bit programs, win64 for the 64-bit.
#   scripts/wine-prefix.sh PREFIX [win32|win64]
set -eu
prefix=$1
arch=${2:-win32}

if ! command -v wine >/dev/null 2>&1; then
  echo "wine is not installed: run 'make bootstrap'" >&2
  exit 77
fi

export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$prefix"
# Any server of this prefix must end before the tests start theirs in
# their own network namespaces.
wineserver -w
# A prefix is made for one width and keeps it: one of the other width
# (made before this one was asked for) is made anew.
if [ -f "$prefix/system.reg" ] && ! grep -qx "#arch=$arch" "$prefix/system.reg"; then
  rm -rf "$prefix"
  mkdir -p "$prefix"
fi
export WINEARCH="$arch"
if [ ! -f "$prefix/system.reg" ]; then
  wineboot -i </dev/null >/dev/null 2>&1
fi
# Brings an existing prefix up to date as well.
wine cmd.exe /c exit </dev/null >/dev/null 2>&1
wineserver -w
echo "wine prefix ready: $prefix"
