#!/usr/bin/env bash
# Runs every benchmark executable of a build tree (bench_* in its bin
# folder; bench_analyze and bench_cohort print each figure of analyze beside
# its goal: a study and an EDF against their floors, a 5-second EDF, a
# folder of 32 nights with -j N, peak memory from 1 to 24 hours and from 1
# to 1,000 nights), then the streaming figures of the whole program:
# - `nvstudy stream --summary` of an 8-hour night (`nvstudy make`, 256/s):
#   its wall time and CPU time (user + system), and the floor program
#   (nvfloor: the same values read from the ".erd" into the same records on
#   one thread) on the same files. The two run in turn, stream then floor,
#   NV_BENCH_PAIRS times (default 9); each pair gives a ratio, so a machine
#   whose speed drifts moves both sides of it. Printed: the best run of each,
#   stream wall / CPU of the stream's best run, and the pairs' stream / floor
#   ratios (median, lowest and highest);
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
# with the least wall time (for the peak memory figures).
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
"$bin/nvfloor" "$work/night8" >/dev/null
pairs=${NV_BENCH_PAIRS:-9}
: >"$work/pairs"
for _ in $(seq "$pairs"); do
  "$bin/nvmeasure" "$work/measured" "$nvstudy" stream --summary "$work/night8" >/dev/null
  stream_run=$(cat "$work/measured")
  "$bin/nvmeasure" "$work/measured" "$bin/nvfloor" "$work/night8" >/dev/null
  echo "$stream_run $(cat "$work/measured")" >>"$work/pairs"
done
echo "== stream --summary of an 8-hour night (256/s, 5 streamed channels; $pairs pairs, stream then floor)"
ratios=$(awk '{ printf "%.4f\n", $1 / $5 }' "$work/pairs" | sort -n | tr '\n' ' ')
sort -n -k1,1 "$work/pairs" | awk -v ratios="$ratios" '
  { sw[NR] = $1; su[NR] = $2; ss[NR] = $3; fw[NR] = $5 }
  END {
    fbest = 1
    for (i = 2; i <= NR; ++i) if (fw[i] < fw[fbest]) fbest = i
    printf "stream: best wall %.3f s, its CPU %.3f s (user %.3f + system %.3f): wall/CPU %.2f\n", sw[1], su[1] + ss[1], su[1], ss[1], sw[1] / (su[1] + ss[1])
    printf "floor:  best wall %.3f s\n", fw[fbest]
    n = split(ratios, r, " ")
    m = (n % 2) ? r[(n + 1) / 2] : (r[n / 2] + r[n / 2 + 1]) / 2
    printf "stream/floor (wall), pair by pair: median %.2f, lowest %.2f, highest %.2f; best against best %.2f\n", m, r[1], r[n], sw[1] / fw[fbest]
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
