#!/bin/sh
# The README's runnable blocks (readme_blocks.py), run as a user would run
# them at the top of a clone after make check: in a copy of the tree's
# layout (the build linked in), beside the demo's simulated units
# (scripts/demo-net.sh), with /opt a private tmpfs for the install block.
# Usage: run_readme.sh SOURCE_DIR BUILD_DIR
set -eu
source=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)

if [ "${KARVEL_README_INSIDE:-}" != 1 ]; then
  KARVEL_README_INSIDE=1 exec unshare -m sh "$0" "$source" "$build"
fi
mount --make-rprivate /
mount -t tmpfs tmpfs /opt

clone=$(mktemp -d)
trap 'rm -rf "$clone"' EXIT
for part in include examples scripts package; do ln -s "$source/$part" "$clone/$part"; done
ln -s "$build" "$clone/build"
# Copies, so that pip's build files stay out of the source tree.
cp "$source/CMakeLists.txt" "$source/README.md" "$clone/"
cp -R "$source/python" "$clone/python"
python3 "$source/tests/readme/readme_blocks.py" "$clone/README.md" "$clone" >/dev/null
cd "$clone"
exec sh "$source/scripts/demo-net.sh" "$build" sh ./readme.sh
