#!/usr/bin/env bash
# Uncontended critical-section pairs per second, recompiled (bench/sections.c).
#
#   bench/sections.sh [--build DIR] [--runs N] [--pairs N]
#
# Prints the best rates of --runs runs (default 5) of --pairs pairs (default 2,000,000).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$(dirname "$here")/build"
runs=5
pairs=2000000
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift ;;
    --runs) runs=$2; shift ;;
    --pairs) pairs=$2; shift ;;
    -h | --help) sed -n 2,6p "$0"; exit 0 ;;
    *) echo "sections: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case "$(uname -m)" in aarch64 | arm64) arch=aarch64 ;; *) arch=x86_64 ;; esac
work=$(mktemp -d "${TMPDIR:-/tmp}/kavrin-sections.XXXXXX")
trap 'rm -rf "$work"' EXIT
# -lgcc: the rate is a double converted to an integer.
i686-w64-mingw32-gcc -O2 -s -DPAIRS="$pairs" -nostdlib -e _entry@0 -o "$work/sections.exe" "$here/sections.c" \
  -lkernel32 -lgcc
"$build/bin/kavrin-recomp" compile "$work/sections.exe" -o "$work/sections.aot" --arch "$arch" >"$work/compile.log"
# Two rates per run: the guest's own, timed with QueryPerformanceCounter (wall clock), and the
# pairs per CPU second of the whole process (user + system; start-up included), which a loaded
# machine does not distort.
TIMEFORMAT='%3U %3S'
best_wall=0
best_cpu=0
for ((i = 0; i < runs; i++)); do
  # The exit status is the rate's low byte.
  t=$( { time "$build/bin/kavrin-runtime" "$work/sections.exe" "$work/sections.aot" --headless >"$work/out" || true; } 2>&1 )
  rate=$(sed -n 's/^Guest ExitProcess code: \([0-9]*\)$/\1/p' "$work/out")
  [ -n "$rate" ] || { echo "sections: the program did not exit through ExitProcess" >&2; exit 1; }
  cpu=$(awk -v t="$t" -v n="$pairs" 'BEGIN { split(t, a, " "); s = a[1] + a[2]; printf "%.0f", (s > 0 ? n / s : 0) }')
  if [ "$rate" -gt "$best_wall" ]; then best_wall=$rate; fi
  if [ "$cpu" -gt "$best_cpu" ]; then best_cpu=$cpu; fi
done
echo "EnterCriticalSection/LeaveCriticalSection pairs (best of $runs, $pairs pairs each):"
echo "  $best_wall/s by the guest's clock, $best_cpu/s per CPU second"
