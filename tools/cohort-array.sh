#!/usr/bin/env bash
# A cohort on a Slurm cluster: one slice of a sample list per array task,
# each writing its own cohort table, then one merge step.
#
#   sbatch --array=1-N [--wait] tools/cohort-array.sh NIGHTS.tsv PARTS [ANALYZE OPTION...]
#       array task K analyses the K-th of N slices of the list (N = the
#       array's size; N = the nights gives one night per task) with
#       `nvstudy analyze --list NIGHTS.tsv --slice K/N --figures PARTS/part-K.csv`
#       and the options given (--out, --report, --epoch, -j ...)
#   tools/cohort-array.sh merge PARTS cohort.csv
#       checks that every part is there with the same columns and writes
#       their rows in task order, which is the list's order: the table that
#       one `nvstudy analyze --list NIGHTS.tsv --figures cohort.csv` writes.
#
# NVSTUDY names the nvstudy to run (default: nvstudy on PATH). A task whose
# nights failed still succeeds: its rows carry the errors, and the merge
# step says how many rows did and exits 1. docs/cohorts.md shows a run.
#SBATCH --job-name=nvcohort
#SBATCH --cpus-per-task=1
set -euo pipefail
nvstudy=${NVSTUDY:-nvstudy}

if [ "${1:-}" = merge ]; then
  [ $# -eq 3 ] || { echo "usage: $0 merge PARTS cohort.csv" >&2; exit 2; }
  parts=$2 out=$3
  shopt -s nullglob
  files=("$parts"/part-*.csv)
  [ ${#files[@]} -gt 0 ] || { echo "$0: $parts: no part-K.csv to merge" >&2; exit 1; }
  count=${#files[@]}
  for k in $(seq 1 "$count"); do
    [ -f "$parts/part-$k.csv" ] || { echo "$0: $parts/part-$k.csv: missing (the parts are part-1 to part-$count)" >&2; exit 1; }
  done
  tmp=$(mktemp "$out.XXXXXX")
  trap 'rm -f "$tmp"' EXIT
  head -n 1 "$parts/part-1.csv" >"$tmp"
  for k in $(seq 1 "$count"); do
    if [ "$(head -n 1 "$parts/part-$k.csv")" != "$(head -n 1 "$tmp")" ]; then
      echo "$0: $parts/part-$k.csv: its columns differ from those of part-1.csv" >&2
      exit 1
    fi
    tail -n +2 "$parts/part-$k.csv" >>"$tmp"
  done
  chmod 644 "$tmp"
  mv "$tmp" "$out"
  trap - EXIT
  rows=$(($(wc -l <"$out") - 1))
  failed=$(tail -n +2 "$out" | awk -F, '$NF != ""' | wc -l)
  echo "$out: $rows nights from $count parts, $failed failed"
  [ "$failed" -eq 0 ]
  exit
fi

[ $# -ge 2 ] || { echo "usage: sbatch --array=1-N $0 NIGHTS.tsv PARTS [ANALYZE OPTION...]" >&2; exit 2; }
list=$1 parts=$2
shift 2
: "${SLURM_ARRAY_TASK_ID:?not an array task: submit with sbatch --array=1-N}"
min=${SLURM_ARRAY_TASK_MIN:-1}
count=${SLURM_ARRAY_TASK_COUNT:-$((SLURM_ARRAY_TASK_MAX - min + 1))}
k=$((SLURM_ARRAY_TASK_ID - min + 1))
mkdir -p "$parts"
rm -f "$parts/part-$k.csv"
status=0
"$nvstudy" analyze --quiet --list "$list" --slice "$k/$count" --figures "$parts/part-$k.csv" "$@" || status=$?
# Exit 1 with the table written: nights that failed, each a row.
if [ "$status" -eq 1 ] && [ -f "$parts/part-$k.csv" ]; then
  status=0
fi
exit "$status"
