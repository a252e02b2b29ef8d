#!/bin/sh
# Installs, as root and only when missing, every Debian package that the
# build, the tests and the demo need.
set -eu

packages="cmake ninja-build g++ make pkg-config iproute2 net-tools libgtest-dev libgmock-dev libbenchmark-dev"
# The Windows build and its tests: the mingw-w64 cross compiler, GoogleTest's
# source to build for it, and wine with the 32-bit part it runs on.
packages="$packages g++-mingw-w64-i686 googletest wine wine32:i386"
# The 64-bit Windows build and its tests: the x86-64 cross compiler and
# the 64-bit wine.
packages="$packages g++-mingw-w64-x86-64 wine64"
# The Python package and its tests: Debian's interpreter with venv, pytest
# and setuptools, so that pip builds and installs it without a registry.
packages="$packages python3-venv python3-pytest python3-setuptools python3-wheel"
# The command-line tool's argument parser and JSON library, and the man
# page renderer that the tests check the pages with.
packages="$packages libcli11-dev nlohmann-json3-dev man-db groff-base"
# The sample program: Qt 6 Widgets, a Japanese proportional gothic for its
# log, and a virtual display with a window manager for its window tests,
# pictures and demo.
packages="$packages qt6-base-dev fonts-ipafont-gothic xvfb openbox"
# The fuzz targets (clang with libFuzzer and the sanitizers) and the
# benchmark's plot.
packages="$packages clang libclang-rt-14-dev gnuplot-nox"
# The Latin stand-in for the program's font in the picture of KarvelSample.exe.
packages="$packages fonts-liberation"
# make check-valgrind: memcheck.
packages="$packages valgrind"
# The engine and the daemon: Boost.Asio and Beast (1.81, for the awaitable
# operators), MQTT through libmosquitto, the TOML configuration, the
# history in SQLite, the Modbus TCP server and systemd's readiness call.
packages="$packages libboost1.81-dev libmosquitto-dev libtomlplusplus-dev libsqlite3-dev libmodbus-dev libsystemd-dev"
# The Sparkplug B room's payloads: protoc and the protobuf library.
packages="$packages protobuf-compiler libprotobuf-dev"
# OpenSSL's headers: mqtts:// to a host name checks the certificate against it.
packages="$packages libssl-dev"
# The daemon's tests: the real broker and its clients, real Modbus clients,
# and Debian's Chromium for the dashboard's browser tests.
packages="$packages mosquitto mosquitto-clients mbpoll python3-pymodbus chromium"
# The dashboard's browser tests: Node.js for playwright-core (npm below).
packages="$packages nodejs"
# The daemon's TLS test makes its certificate authority and the broker's
# certificate with openssl.
packages="$packages openssl"

missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done

if [ -n "$missing" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "bootstrap: missing packages:$missing (run as root to install them)" >&2
    exit 1
  fi
  echo "bootstrap: installing$missing"
  case "$missing" in
    *:i386*) dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386 ;;
  esac
  # Another build on this machine may hold the package lock for a while.
  apt="apt-get -o DPkg::Lock::Timeout=900"
  $apt update -qq
  DEBIAN_FRONTEND=noninteractive $apt install -y -qq $missing
fi

# npm, where the Node.js package does not bring its own; then the browser
# tests' playwright-core from its lock file.
if ! command -v npm >/dev/null 2>&1; then
  if [ "$(id -u)" != 0 ]; then
    echo "bootstrap: npm is missing (run as root to install it)" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq npm
fi
sh "$(dirname "$0")/../tests/web/install.sh"
