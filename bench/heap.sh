#!/usr/bin/env bash
# Guest heap throughput, recompiled: mixed 16 B-4 KiB malloc/free and HeapAlloc/HeapFree pairs
# with 1,000 and with 10,000 live blocks (bench/heap.c), in pairs per second of wall time as the
# guest measures it. Not a test: run it by hand on a quiet machine.
#
#   bench/heap.sh [--build DIR] [--runs N] [--pairs N]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
runs=3
pairs=2000000
bench_options heap 2,6 build runs pairs -- "$@"

echo "live_blocks  best_pairs_per_s  (runs: $runs, pairs: $pairs, load average: $(cut -d' ' -f1-3 /proc/loadavg))"
for live in 1000 10000; do
  exe="$work/heap$live.exe"
  bench_program "$exe" -DLIVE="$live" -DPAIRS="$pairs" "$here/heap.c" -lkernel32 -lmsvcrt -lgcc
  best=0
  for ((i = 0; i < runs; i++)); do
    bench_run "$exe" "$work/out"
    rate=$(bench_exit_code "$work/out")
    [ -n "$rate" ] || { echo "heap bench: the run did not finish" >&2; exit 1; }
    if [ "$rate" -gt "$best" ]; then best=$rate; fi
  done
  printf '%11d  %16d\n' "$live" "$best"
done
