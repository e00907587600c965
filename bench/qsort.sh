#!/usr/bin/env bash
# qsort in a recompiled program (bench/qsort.c): random ints sorted with a guest comparator, each
# call a call from the qsort handler back into compiled guest code. Not a test.
#
#   bench/qsort.sh [--build DIR] [--runs N] [--counts "N..."]
#
# Prints, per count (default 4,000 and 100,000), the comparator calls against the bound
# n * ceil(log2 n) + n and the best time of --runs runs (default 5).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
runs=5
counts="4000 100000"
bench_options qsort 2,8 build runs counts -- "$@"
echo "count  comparator_calls  bound  best_ms  calls_per_s  (runs: $runs, load average: $(cut -d' ' -f1-3 /proc/loadavg))"
for count in $counts; do
  exe="$work/qsort$count.exe"
  # -lgcc: 64-bit division.
  bench_program "$exe" -DCOUNT="$count" "$here/qsort.c" -lkernel32 -lmsvcrt -lgcc
  best=
  for ((i = 0; i < runs; i++)); do
    rm -f "$work/qsort.txt"
    bench_run "$exe" "$work/out"
    code=$(bench_exit_code "$work/out")
    [ "$code" = 0 ] || { echo "qsort: the array of $count did not come out sorted (exit code '$code')" >&2; cat "$work/out" >&2; exit 1; }
    read -r calls us <"$work/qsort.txt"
    if [ -z "$best" ] || [ "$us" -lt "$best" ]; then best=$us; fi
  done
  log2=0
  while ((1 << log2 < count)); do log2=$((log2 + 1)); done
  rate=$((best > 0 ? calls * 1000000 / best : 0))
  printf '%6d  %16d  %7d  %7d.%03d  %11d\n' "$count" "$calls" $((count * log2 + count)) $((best / 1000)) $((best % 1000)) "$rate"
done
