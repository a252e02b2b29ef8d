#!/bin/sh
# Runs every fuzz target for SECONDS on its seed corpus and prints its
# executions and the code reached: fuzz/run.sh BUILD SECONDS [keep]. With keep, the inputs
# found are kept in BUILD/fuzz-corpus/<target> for the next run;
# without, they go with the run. A finding stops the run: its input is
# in BUILD/fuzz-findings/ and, once the fault is mended, becomes a seed
# of the target's corpus (fuzz/corpus/<target>/) as a regression case.
set -eu
build=$1
seconds=$2
keep=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
findings=$build/fuzz-findings
mkdir -p "$findings"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for target in text_fuzz pins_fuzz discovery_fuzz setup_dialogue_fuzz pin_stream_fuzz posix_net_fuzz modbus_frame_fuzz command_body_fuzz sparkplug_command_fuzz; do
  if [ -n "$keep" ]; then
    corpus=$build/fuzz-corpus/$target
  else
    corpus=$scratch/$target
  fi
  mkdir -p "$corpus"
  log=$scratch/$target.log
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$findings/$target-" "$corpus" "$here/corpus/$target" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz: $target found a fault; its input is in $findings" >&2
    exit 1
  fi
  runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 runs in \2 s/p' "$log")
  reach=$(grep 'cov: ' "$log" | tail -n 1 |
    sed 's/.*cov: \([0-9]*\) ft: \([0-9]*\) corp: \([0-9]*\).*/\1 edges, \2 features, \3 inputs in the corpus/')
  echo "fuzz: $target: $runs, $reach, no finding"
done
