#!/usr/bin/env bash
# Guest heap throughput, recompiled: mixed 16 B-4 KiB malloc/free and HeapAlloc/HeapFree pairs
# with 1,000 and with 10,000 live blocks (bench/heap.c), in pairs per second of wall time as the
# guest measures it. Not a test: run it by hand on a quiet machine.
#
#   bench/heap.sh [--build DIR] [--runs N] [--pairs N]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build="$root/build"
runs=3
pairs=2000000
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift ;;
    --runs) runs=$2; shift ;;
    --pairs) pairs=$2; shift ;;
    -h | --help) sed -n 2,6p "$0"; exit 0 ;;
    *) echo "heap bench: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
recomp="$build/bin/kavrin-recomp"
runtime="$build/bin/kavrin-runtime"
for tool in "$recomp" "$runtime"; do
  [ -x "$tool" ] || { echo "heap bench: missing $tool (build the project first)" >&2; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/kavrin-heap-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "live_blocks  best_pairs_per_s  (runs: $runs, pairs: $pairs, load average: $(cut -d' ' -f1-3 /proc/loadavg))"
for live in 1000 10000; do
  exe="$work/heap$live.exe"
  i686-w64-mingw32-gcc -O2 -s -DLIVE="$live" -DPAIRS="$pairs" -nostdlib -e _entry@0 -o "$exe" "$here/heap.c" \
    -lkernel32 -lmsvcrt -lgcc
  "$recomp" compile "$exe" -o "$work/heap$live.aot" >"$work/heap$live.compile" 2>&1
  best=0
  for ((i = 0; i < runs; i++)); do
    # The exit status is the rate's low byte, not a failure.
    rate=$({ "$runtime" "$exe" "$work/heap$live.aot" --headless || true; } |
      sed -n 's/^Guest ExitProcess code: \([0-9]*\)$/\1/p')
    [ -n "$rate" ] || { echo "heap bench: the run did not finish" >&2; exit 1; }
    if [ "$rate" -gt "$best" ]; then best=$rate; fi
  done
  printf '%11d  %16d\n' "$live" "$best"
done
