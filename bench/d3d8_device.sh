#!/usr/bin/env bash
# Direct3D device costs from a recompiled guest loop (bench/d3d8_device.c) on the null backend:
# SetRenderState calls, and LockRect/UnlockRect pairs of a watched 256 x 256 level left unwritten
# against the same pairs with a write each time.
#
#   bench/d3d8_device.sh [--build DIR] [--runs N]
#
# Prints the best of --runs runs (default 5) of each.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
runs=5
bench_options d3d8_device 2,8 build runs -- "$@"
# mode count: 1 SetRenderState, 2 unwritten lock pairs, 3 written lock pairs
best() {
  local mode=$1 count=$2 best=0
  # -lgcc: the cost is a double converted to an integer.
  bench_program "$work/m$mode.exe" -DMODE="$mode" -DCOUNT="$count" "$here/d3d8_device.c" -lkernel32 -ld3d8 -lgcc
  for ((i = 0; i < runs; i++)); do
    bench_run "$work/m$mode.exe" "$work/out"
    local ps
    ps=$(bench_exit_code "$work/out")
    [ -n "$ps" ] || { echo "d3d8_device: mode $mode did not exit through ExitProcess" >&2; exit 1; }
    if [ "$best" -eq 0 ] || [ "$ps" -lt "$best" ]; then best=$ps; fi
  done
  echo "$best"
}
rs=$(best 1 1000000)
unwritten=$(best 2 200000)
written=$(best 3 2000)
awk -v rs="$rs" -v u="$unwritten" -v w="$written" -v runs="$runs" 'BEGIN {
  printf "Best of %d runs, guest clock:\n", runs
  printf "  SetRenderState: %.1f ns per call (1,000,000 calls)\n", rs / 1000
  printf "  LockRect/UnlockRect of a watched 256 x 256 level: unwritten %.2f us, written %.2f us: %.0fx\n",
    u / 1e6, w / 1e6, w / u
}'
