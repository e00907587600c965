#!/usr/bin/env bash
# qsort comparator calls per second, recompiled (bench/qsort.c): each call runs the guest
# comparator from the qsort handler.
#
#   bench/qsort.sh [--build DIR] [--runs N] [--count N]
#
# Prints the best rate of --runs runs (default 5) sorting --count random ints (default 2,000).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$(dirname "$here")/build"
runs=5
count=2000
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift ;;
    --runs) runs=$2; shift ;;
    --count) count=$2; shift ;;
    -h | --help) sed -n 2,7p "$0"; exit 0 ;;
    *) echo "qsort: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case "$(uname -m)" in aarch64 | arm64) arch=aarch64 ;; *) arch=x86_64 ;; esac
work=$(mktemp -d "${TMPDIR:-/tmp}/kavrin-qsort.XXXXXX")
trap 'rm -rf "$work"' EXIT
# -lgcc: the rate is a double converted to an integer.
i686-w64-mingw32-gcc -O2 -s -DCOUNT="$count" -nostdlib -e _entry@0 -o "$work/qsort.exe" "$here/qsort.c" \
  -lkernel32 -lmsvcrt -lgcc
"$build/bin/kavrin-recomp" compile "$work/qsort.exe" -o "$work/qsort.aot" --arch "$arch" >"$work/compile.log"
best=0
for ((i = 0; i < runs; i++)); do
  "$build/bin/kavrin-runtime" "$work/qsort.exe" "$work/qsort.aot" --headless >"$work/out" || true
  rate=$(sed -n 's/^Guest ExitProcess code: \([0-9]*\)$/\1/p' "$work/out")
  [ -n "$rate" ] || { echo "qsort: the program did not exit through ExitProcess" >&2; cat "$work/out" >&2; exit 1; }
  [ "$rate" -gt 0 ] || { echo "qsort: the array did not come out sorted" >&2; exit 1; }
  if [ "$rate" -gt "$best" ]; then best=$rate; fi
done
echo "qsort comparator calls (best of $runs, $count ints):"
echo "  $best/s by the guest's clock"
