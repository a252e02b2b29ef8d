#!/bin/sh
# Installs the build into a staging directory, moves that tree elsewhere
# (the package must not depend on where it was installed), and builds the
# examples against it: with find_package(Karvel) and with pkg-config.
set -eu
build=$1
source=$2
out=$3

rm -rf "$out"
mkdir -p "$out"
cmake --install "$build" --prefix "$out/installed" >"$out/install.log"
mv "$out/installed" "$out/moved"
prefix=$out/moved

for file in bin/karvel bin/karvel-sim bin/karveld include/karvel.h include/karvel_codes.h include/karvel.hpp \
    include/karvel/engine.hpp include/karvel_engine_codes.h share/man/man1/karvel.1 share/man/man1/karvel-sim.1 \
    share/man/man3/Dv_Open.3 share/man/man8/karveld.8 lib/systemd/system/karveld.service; do
  [ -e "$prefix/$file" ] || { echo "not installed: $file" >&2; exit 1; }
done
libdir=$(dirname "$(find "$prefix" -name 'libKarvel.so.*.*' | head -n 1)")
for link in libKarvel.so libKarvel.so.2; do
  [ -L "$libdir/$link" ] || { echo "not installed: $link" >&2; exit 1; }
done
[ -f "$libdir/cmake/Karvel/KarvelConfig.cmake" ] || { echo "no CMake package" >&2; exit 1; }

cmake -S "$source/examples" -B "$out/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >"$out/cmake.log"
cmake --build "$out/cmake" >>"$out/cmake.log"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -Wall -Wextra -Werror $(pkg-config --cflags karvel) "$source/examples/find_unit.c" -o "$out/find_unit" \
  $(pkg-config --libs karvel) -Wl,-rpath,"$(pkg-config --variable=libdir karvel)"
[ -x "$out/cmake/engine_pulse" ] || { echo "no engine example: Karvel::Engine missing" >&2; exit 1; }
c++ -std=c++20 -Wall -Wextra -Werror $(pkg-config --cflags karvel-engine) "$source/examples/engine_pulse.cpp" \
  -o "$out/engine_pulse" $(pkg-config --libs karvel-engine)
echo "staged"
