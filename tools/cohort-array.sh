#!/usr/bin/env bash
# A cohort on a Slurm cluster: one slice of a sample list per array task,
# each writing its own cohort table, then one merge step.
#
#   sbatch --array=1-N [--wait] tools/cohort-array.sh NIGHTS.tsv PARTS [ANALYZE OPTION...]
#       array task K analyses the K-th of N slices of the list (N = the
#       array's size; N = the nights gives one night per task) with
#       `nvstudy analyze --list NIGHTS.tsv --slice K/N --figures PARTS/part-K-of-N.csv`
#       and the options given (--out, --report, --epoch, -j ...)
#   tools/cohort-array.sh merge PARTS cohort.csv
#       checks that the parts are those of one array (every part-K-of-N.csv
#       with one N, K from 1 to N, and nothing else named part-*), with the
#       same columns, and writes their rows in task order, which is the
#       list's order: the table that one
#       `nvstudy analyze --list NIGHTS.tsv --figures cohort.csv` writes.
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
  files=("$parts"/part-*)
  [ ${#files[@]} -gt 0 ] || { echo "$0: $parts: no part-K-of-N.csv to merge" >&2; exit 1; }
  # Every part names its array's size; parts of another size are those of
  # an earlier run, and are not merged into this one.
  count=
  for f in "${files[@]}"; do
    name=${f##*/}
    if ! [[ $name =~ ^part-([1-9][0-9]*)-of-([1-9][0-9]*)\.csv$ ]]; then
      echo "$0: $f: not a part of an array (the parts are part-K-of-N.csv); remove it" >&2
      exit 1
    fi
    k=${BASH_REMATCH[1]} n=${BASH_REMATCH[2]}
    if [ -z "$count" ]; then
      count=$n
    elif [ "$n" != "$count" ]; then
      echo "$0: $parts: parts of an array of $count tasks and of one of $n tasks; remove those of the earlier run" >&2
      exit 1
    fi
    if [ "$k" -gt "$n" ]; then
      echo "$0: $f: task $k of an array of $n tasks" >&2
      exit 1
    fi
  done
  for k in $(seq 1 "$count"); do
    [ -f "$parts/part-$k-of-$count.csv" ] ||
      { echo "$0: $parts/part-$k-of-$count.csv: missing (the parts are part-1-of-$count to part-$count-of-$count)" >&2; exit 1; }
  done
  tmp=$(mktemp "$out.XXXXXX")
  trap 'rm -f "$tmp"' EXIT
  head -n 1 "$parts/part-1-of-$count.csv" >"$tmp"
  for k in $(seq 1 "$count"); do
    part=$parts/part-$k-of-$count.csv
    if [ "$(head -n 1 "$part")" != "$(head -n 1 "$tmp")" ]; then
      echo "$0: $part: its columns differ from those of part-1-of-$count.csv" >&2
      exit 1
    fi
    tail -n +2 "$part" >>"$tmp"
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
part=$parts/part-$k-of-$count.csv
rm -f "$part"
status=0
"$nvstudy" analyze --quiet --list "$list" --slice "$k/$count" --figures "$part" "$@" || status=$?
# Exit 1 with the table written: nights that failed, each a row.
if [ "$status" -eq 1 ] && [ -f "$part" ]; then
  status=0
fi
exit "$status"
