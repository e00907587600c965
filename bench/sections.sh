#!/usr/bin/env bash
# Uncontended critical-section pairs per second, recompiled (bench/sections.c).
#
#   bench/sections.sh [--build DIR] [--runs N] [--pairs N]
#
# Prints the best rate of --runs runs (default 5) of --pairs pairs (default 2,000,000).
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
best=0
for ((i = 0; i < runs; i++)); do
  rate=$("$build/bin/kavrin-runtime" "$work/sections.exe" "$work/sections.aot" --headless |
    sed -n 's/^Guest ExitProcess code: \([0-9]*\)$/\1/p')
  [ -n "$rate" ] || { echo "sections: the program did not exit through ExitProcess" >&2; exit 1; }
  [ "$rate" -gt "$best" ] && best=$rate
done
echo "EnterCriticalSection/LeaveCriticalSection pairs: $best/s (best of $runs, $pairs pairs each)"
