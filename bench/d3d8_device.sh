#!/usr/bin/env bash
# Direct3D device costs from a recompiled guest loop (bench/d3d8_device.c) on the null backend:
# SetRenderState calls, and LockRect/UnlockRect pairs of a watched 256 x 256 level left unwritten
# against the same pairs with a write each time.
#
#   bench/d3d8_device.sh [--build DIR] [--runs N]
#
# Prints the best of --runs runs (default 5) of each.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$(dirname "$here")/build"
runs=5
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift ;;
    --runs) runs=$2; shift ;;
    -h | --help) sed -n 2,8p "$0"; exit 0 ;;
    *) echo "d3d8_device: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case "$(uname -m)" in aarch64 | arm64) arch=aarch64 ;; *) arch=x86_64 ;; esac
work=$(mktemp -d "${TMPDIR:-/tmp}/kavrin-d3d8-device.XXXXXX")
trap 'rm -rf "$work"' EXIT
# mode count: 1 SetRenderState, 2 unwritten lock pairs, 3 written lock pairs
best() {
  local mode=$1 count=$2 best=0
  # -lgcc: the cost is a double converted to an integer.
  i686-w64-mingw32-gcc -O2 -s -DMODE="$mode" -DCOUNT="$count" -nostdlib -e _entry@0 -o "$work/m$mode.exe" \
    "$here/d3d8_device.c" -lkernel32 -ld3d8 -lgcc
  "$build/bin/kavrin-recomp" compile "$work/m$mode.exe" -o "$work/m$mode.aot" --arch "$arch" >"$work/compile.log"
  for ((i = 0; i < runs; i++)); do
    "$build/bin/kavrin-runtime" "$work/m$mode.exe" "$work/m$mode.aot" --headless >"$work/out" || true
    local ps
    ps=$(sed -n 's/^Guest ExitProcess code: \([0-9]*\)$/\1/p' "$work/out")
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
