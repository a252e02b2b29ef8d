#!/bin/sh
# Installs the Python package into a throw-away virtual environment of
# Debian's interpreter, with no package registry, and runs its tests there
# against the built library and simulator.
# Usage: run_pytest.sh SOURCE_DIR LIBRARY SIMULATOR
set -eu
source=$1
library=$2
simulator=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
# A copy, so that the build's files stay out of the source tree; the
# package reads its version from the top CMakeLists.txt beside it.
mkdir "$work/tree"
cp "$source/CMakeLists.txt" "$work/tree/"
cp -R "$source/python" "$work/tree/python"
ln -s "$work/tree/python" "$work/package"
/usr/bin/python3 -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --quiet --no-index --no-build-isolation --disable-pip-version-check "$work/package"

cd "$work"
KARVEL_LIBRARY=$library KARVEL_SIM=$simulator KARVEL_HEADER=$source/include/karvel.h PYTHONDONTWRITEBYTECODE=1 \
  "$work/venv/bin/python" -m pytest -p no:cacheprovider -q "$work/package/tests"
