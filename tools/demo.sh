#!/usr/bin/env bash
# The main job on the built-in demo night: make it, analyse it into its
# epoch file, show the head of the epoch table and the night's figures and
# write the night report. Stages the tree does not have yet are named.
set -euo pipefail
BUILD=${BUILD:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/$BUILD/bin"
work="$top/$BUILD/demo"
mkdir -p "$work"
# The demo keeps its own registry hive so that it never changes the user's;
# nvstudy registers the modules of this build in it on first use.
export NV_REGISTRY="$work/registry.reg"

step() { printf '\n== %s\n' "$*"; }
has() { "$bin/nvstudy" --help 2>&1 | grep -q "^ *$1 "; }

if [ ! -x "$bin/nvstudy" ]; then
  echo "nvstudy is not built yet: no demo night can be made."
  exit 0
fi

study="$work/demo-night"
# A fresh night each time (the files of the last demo go first).
rm -f "$study".eeg "$study".erd "$study".etc "$study".snc "$study".ent "$study".epo
step "Making the demo night (8 hours at 256 Hz, seed 7)"
"$bin/nvstudy" make "$study" --hours 8 --rate 256 --seed 7 --hypnogram "$study-hypnogram.txt"
step "What the study holds"
"$bin/nvstudy" info "$study"

if ! has analyze; then
  step "Streaming the study through the source filter"
  "$bin/nvstudy" stream --summary "$study"
  echo
  echo "Averaging into epochs and writing the epoch file are not built yet."
  exit 0
fi

step "Analysing the night into its epoch file"
"$bin/nvstudy" analyze "$study"

if has stages; then
  step "Staging the night from its hypnogram ($study-hypnogram.txt)"
  "$bin/nvstudy" stages "$study.epo" --import "$study-hypnogram.txt"
  "$bin/nvstudy" stages "$study.epo"
fi

if has epochs; then
  step "The first epochs of the epoch table ($study.epo)"
  "$bin/nvstudy" epochs "$study.epo" > "$work/demo-night-epochs.csv"
  head -n 6 "$work/demo-night-epochs.csv"
else
  step "The first epochs, as the average filter summarises them"
  "$bin/nvstudy" stream --summaries "$study" > "$work/demo-night-summaries.csv"
  head -n 6 "$work/demo-night-summaries.csv"
fi

if has report; then
  step "The night's figures and its report"
  "$bin/nvstudy" report "$study.epo" -o "$work/demo-night.svg"
  echo "Report: $work/demo-night.svg"
  "$bin/nvstudy" report "$study.epo" -o "$work/demo-night.pdf" --quiet
  "$bin/nvstudy" report "$study.epo" -o "$work/demo-night.png" --quiet
  echo "Report to print: $work/demo-night.pdf (and as a picture: $work/demo-night.png)"
else
  echo
  echo "The night report is not built yet."
fi

if has events; then
  step "The night's first desaturation events"
  "$bin/nvstudy" events "$study.epo" > "$work/demo-night-events.csv"
  head -n 6 "$work/demo-night-events.csv"
fi
