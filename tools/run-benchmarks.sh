#!/usr/bin/env bash
# Runs every benchmark executable of a build tree (bench_* in its bin
# folder), then the streaming figures of the whole program:
# - `nvstudy stream --summary` of an 8-hour night (`nvstudy make`, 256/s):
#   its wall time and CPU time (user + system), and the floor program
#   (nvfloor: the same values read from the ".erd" into the same records on
#   one thread) on the same files, each the best of three runs, with the
#   ratios stream wall / stream CPU and stream wall / floor wall;
# - the stream's peak resident set for a 1-hour and a 24-hour night.
# NV_BENCH_NVSTUDY names another nvstudy to measure against this tree's floor
# (an older build, say); NV_BENCH_ONLY_STREAM=1 skips the bench_* programs.
set -euo pipefail
BUILD=${1:-build-bench}
shopt -s nullglob
if [ "${NV_BENCH_ONLY_STREAM:-0}" != 1 ]; then
  found=0
  for b in "$BUILD"/bin/bench_*; do
    found=1
    echo "== $(basename "$b")"
    NV_REGISTRY="$BUILD/bench-registry.reg" "$b" --benchmark_min_time=0.2
  done
  [ $found = 1 ] || echo "No benchmarks are built in $BUILD."
fi

bin="$BUILD/bin"
nvstudy=${NV_BENCH_NVSTUDY:-$bin/nvstudy}
for tool in "$nvstudy" "$bin/nvfloor" "$bin/nvmeasure"; do
  if [ ! -x "$tool" ]; then
    echo "No $tool: the streaming figures are left out."
    exit 0
  fi
done
work=$(mktemp -d "${TMPDIR:-/tmp}/nvbench-stream-XXXXXX")
trap 'rm -rf "$work"' EXIT
export NV_REGISTRY="$work/registry.reg"

# Runs a command three times; prints "wall user sys peak-KiB" of the run
# with the least wall time.
best_of_three() {
  local best="" run
  for _ in 1 2 3; do
    "$bin/nvmeasure" "$work/measured" "$@" >/dev/null
    run=$(cat "$work/measured")
    if [ -z "$best" ] || awk -v a="${run%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then
      best=$run
    fi
  done
  echo "$best"
}

"$nvstudy" make "$work/night8" --hours 8 >/dev/null
# Registers the modules in the run's own hive and brings the files into the cache.
"$nvstudy" stream --summary "$work/night8" >/dev/null 2>&1
read -r s_wall s_user s_sys _ <<<"$(best_of_three "$nvstudy" stream --summary "$work/night8")"
read -r f_wall f_user f_sys _ <<<"$(best_of_three "$bin/nvfloor" "$work/night8")"
echo "== stream --summary of an 8-hour night (256/s, 5 streamed channels; best of 3)"
awk -v sw="$s_wall" -v su="$s_user" -v ss="$s_sys" -v fw="$f_wall" -v fu="$f_user" -v fs="$f_sys" 'BEGIN {
  printf "stream: wall %.3f s, CPU %.3f s (user %.3f + system %.3f): wall/CPU %.2f\n", sw, su + ss, su, ss, sw / (su + ss)
  printf "floor:  wall %.3f s, CPU %.3f s (user %.3f + system %.3f)\n", fw, fu + fs, fu, fs
  printf "stream/floor: %.2f (wall), %.2f (CPU)\n", sw / fw, (su + ss) / (fu + fs)
}'
rm -f "$work"/night8.*

echo "== peak memory of stream --summary"
"$nvstudy" make "$work/night1" --hours 1 >/dev/null
read -r _ _ _ rss1 <<<"$(best_of_three "$nvstudy" stream --summary "$work/night1")"
rm -f "$work"/night1.*
"$nvstudy" make "$work/night24" --hours 24 >/dev/null
"$bin/nvmeasure" "$work/measured" "$nvstudy" stream --summary "$work/night24" >/dev/null
read -r _ _ _ rss24 <<<"$(cat "$work/measured")"
awk -v a="$rss1" -v b="$rss24" 'BEGIN {
  printf "1-hour night:  %.1f MiB\n24-hour night: %.1f MiB (%.2fx the 1-hour night)\n", a / 1024, b / 1024, b / a
}'
