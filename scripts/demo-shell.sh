#!/bin/sh
# make shell: an interactive shell inside the demo's test networks
# (scripts/demo-net.sh), with the simulated units running and the built
# tool on PATH, for trying karvel list, find, set-ip, watch by hand. The
# prompt says where it is; the units stop when the shell ends.
set -eu
build=${1:-build}
if [ "${KARVEL_SHELL_INSIDE:-}" != 1 ]; then
  KARVEL_SHELL_INSIDE=1 exec sh "$(dirname "$0")/demo-net.sh" "$build" sh "$0" "$build"
fi
cat <<'TEXT'
A shell in the demo's test networks: simulated units at 192.168.1.10
(00-20-4A-E0-57-57), 192.168.1.11 (00-20-4A-E0-57-58) and 192.168.2.10
(00-20-4A-E0-60-01). Try: karvel list, karvel find 00-20-4A-E0-57-57,
karvel watch 192.168.1.10, karvel set-ip 00-20-4A-E0-57-58 192.168.1.20 24.
Leave with exit (or Ctrl-D); the units stop then.
TEXT
completion=$(dirname "$(command -v karvel)")/karvel.bash
rc=$(mktemp)
trap 'rm -f "$rc"' EXIT
{
  [ -f "$completion" ] && echo ". '$completion'"
  echo "PS1='(karvel demo network) \\w\\$ '"
} >"$rc"
status=0
bash --rcfile "$rc" -i || status=$?
exit $status
