#!/usr/bin/env bash
# qsort comparator calls per second, recompiled (bench/qsort.c): each call runs the guest
# comparator from the qsort handler.
#
#   bench/qsort.sh [--build DIR] [--runs N] [--count N]
#
# Prints the best rate of --runs runs (default 5) sorting --count random ints (default 2,000).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
runs=5
count=2000
bench_options qsort 2,7 build runs count -- "$@"
# -lgcc: the rate is a double converted to an integer.
bench_program "$work/qsort.exe" -DCOUNT="$count" "$here/qsort.c" -lkernel32 -lmsvcrt -lgcc
best=0
for ((i = 0; i < runs; i++)); do
  bench_run "$work/qsort.exe" "$work/out"
  rate=$(bench_exit_code "$work/out")
  [ -n "$rate" ] || { echo "qsort: the program did not exit through ExitProcess" >&2; cat "$work/out" >&2; exit 1; }
  [ "$rate" -gt 0 ] || { echo "qsort: the array did not come out sorted" >&2; exit 1; }
  if [ "$rate" -gt "$best" ]; then best=$rate; fi
done
echo "qsort comparator calls (best of $runs, $count ints):"
echo "  $best/s by the guest's clock"
