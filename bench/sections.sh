#!/usr/bin/env bash
# Uncontended critical-section pairs per second, recompiled (bench/sections.c).
#
#   bench/sections.sh [--build DIR] [--runs N] [--pairs N]
#
# Prints the best rates of --runs runs (default 5) of --pairs pairs (default 2,000,000).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
runs=5
pairs=2000000
bench_options sections 2,6 build runs pairs -- "$@"
# -lgcc: the rate is a double converted to an integer.
bench_program "$work/sections.exe" -DPAIRS="$pairs" "$here/sections.c" -lkernel32 -lgcc
# Two rates per run: the guest's own, timed with QueryPerformanceCounter (wall clock), and the
# pairs per CPU second of the whole process (user + system; start-up included), which a loaded
# machine does not distort.
TIMEFORMAT='%3U %3S'
best_wall=0
best_cpu=0
for ((i = 0; i < runs; i++)); do
  # The exit status is the rate's low byte.
  t=$( { time bench_run "$work/sections.exe" "$work/out"; } 2>&1 )
  rate=$(bench_exit_code "$work/out")
  [ -n "$rate" ] || { echo "sections: the program did not exit through ExitProcess" >&2; exit 1; }
  cpu=$(awk -v t="$t" -v n="$pairs" 'BEGIN { split(t, a, " "); s = a[1] + a[2]; printf "%.0f", (s > 0 ? n / s : 0) }')
  if [ "$rate" -gt "$best_wall" ]; then best_wall=$rate; fi
  if [ "$cpu" -gt "$best_cpu" ]; then best_cpu=$cpu; fi
done
echo "EnterCriticalSection/LeaveCriticalSection pairs (best of $runs, $pairs pairs each):"
echo "  $best_wall/s by the guest's clock, $best_cpu/s per CPU second"
