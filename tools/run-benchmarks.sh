#!/usr/bin/env bash
# Runs every benchmark executable of a build tree (bench_* in its bin folder).
set -euo pipefail
BUILD=${1:-build-bench}
shopt -s nullglob
found=0
for b in "$BUILD"/bin/bench_*; do
  found=1
  echo "== $(basename "$b")"
  NV_REGISTRY="$BUILD/bench-registry.reg" "$b" --benchmark_min_time=0.2
done
[ $found = 1 ] || echo "No benchmarks are built in $BUILD."
