#!/usr/bin/env bash
# The main job on the built-in demo study. Runs every stage that the tree
# already has and says plainly which stages are not there yet.
set -euo pipefail
BUILD=${BUILD:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/$BUILD/bin"
lib="$top/$BUILD/lib"
work="$top/$BUILD/demo"
mkdir -p "$work"
# The demo keeps its own registry hive so that it never changes the user's.
export NV_REGISTRY="$work/registry.reg"

step() { printf '\n== %s\n' "$*"; }

if [ -x "$bin/nvregsvr" ]; then
  step "Registering the modules in the demo hive ($NV_REGISTRY)"
  for m in nvdatastore.so nvfilters.so; do
    if [ -f "$lib/$m" ]; then "$bin/nvregsvr" "$lib/$m"; else echo "$m is not built yet."; fi
  done
else
  echo "nvregsvr is not built yet: modules are not registered."
fi

study="$work/demo-night"
if [ -x "$bin/nvstudy" ]; then
  step "Making the demo study (1 hour at 256 Hz)"
  "$bin/nvstudy" make "$study" --hours 1 --rate 256 --seed 7
  step "What the study holds"
  "$bin/nvstudy" info "$study.eeg"
  if "$bin/nvstudy" --help 2>&1 | grep -q '^ *stream'; then
    step "Streaming the study through the source filter"
    "$bin/nvstudy" stream --summary "$study.eeg"
    echo
    echo "Averaging into epochs and writing the epoch file are not built yet;"
    echo "the demo stops after streaming the study."
  else
    echo
    echo "Streaming, averaging and writing the epoch file are not built yet;"
    echo "the demo stops after making and inspecting the study."
  fi
else
  echo "nvstudy is not built yet: no demo study can be made."
fi
