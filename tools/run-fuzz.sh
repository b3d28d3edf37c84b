#!/usr/bin/env bash
# Runs one libFuzzer target of a fuzz build (make fuzz) on its seed corpus
# for SECONDS (default 60). The seed corpus in the tree (fuzz/corpus/<target>/
# beside the target's source) is only read: new inputs go to
# BUILD/fuzz/corpus/<target>/ and crash-, leak- and timeout- files to
# BUILD/fuzz/artifacts/<target>/, so a run writes nothing into the source
# tree. Further arguments go to libFuzzer (-jobs=4, -max_len=4096, ...).
# usage: tools/run-fuzz.sh TARGET [SECONDS] [libFuzzer options...]
# BUILD (environment) names the build folder, default build-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: tools/run-fuzz.sh TARGET [SECONDS] [libFuzzer options...]" >&2
  exit 2
fi
target=$1
seconds=${2:-60}
shift $(( $# > 1 ? 2 : 1 ))
BUILD=${BUILD:-build-fuzz}
exe="$BUILD/bin/$target"
if [ ! -x "$exe" ]; then
  echo "run-fuzz: $exe: not built; run make fuzz first" >&2
  exit 1
fi
seeds=$(find . -path "./build*" -prune -o -type d -path "*/fuzz/corpus/$target" -print | head -n 1)
if [ -z "$seeds" ]; then
  echo "run-fuzz: no seed corpus fuzz/corpus/$target in the tree" >&2
  exit 1
fi
corpus="$BUILD/fuzz/corpus/$target"
artifacts="$BUILD/fuzz/artifacts/$target"
mkdir -p "$corpus" "$artifacts"
exec "$exe" -max_total_time="$seconds" -artifact_prefix="$artifacts/" "$@" "$corpus" "$seeds"
