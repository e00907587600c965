#!/usr/bin/env bash
# Runs the random instruction sequences against the reference CPU outside ctest, split over
# processes (each takes every n-th batch of 1,000; together they check the same sequences as one
# unsplit run).
#   tests/sequences.sh [--long] [--count N] [--jobs J] [--family F] [--arch A] [--build DIR]
# --long: 100,000 sequences per family (default: the count ctest runs); --count: N per family;
# --jobs: processes per family (default: the number of cores); --family: Integer, X87 or
# SseAndMmx (default all three); --arch: x86_64 (default) or aarch64; --build: the host build
# (default build/). Logs go to <build>/sequences/; exits non-zero if any batch found a mismatch.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
count=""
jobs=$(nproc)
families=(Integer X87 SseAndMmx)
arch=x86_64
build="$root/build"
usage="usage: tests/sequences.sh [--long] [--count N] [--jobs J] [--family Integer|X87|SseAndMmx] [--arch x86_64|aarch64] [--build DIR]"
while (($#)); do
  case "$1" in
    --long) count=100000; shift ;;
    --count) count="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --family) families=("$2"); shift 2 ;;
    --arch) arch="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "--jobs must be a positive number, not \"$jobs\"" >&2; exit 2; }
[ -z "$count" ] || [[ "$count" =~ ^[1-9][0-9]*$ ]] || { echo "--count must be a positive number, not \"$count\"" >&2; exit 2; }
for f in "${families[@]}"; do
  [[ " Integer X87 SseAndMmx " == *" $f "* ]] || { echo "unknown family: $f (Integer X87 SseAndMmx)" >&2; exit 2; }
done
[[ "$arch" == x86_64 || "$arch" == aarch64 ]] || { echo "unknown arch: $arch (x86_64 aarch64)" >&2; exit 2; }
tests="$build/tests/recomp_tests"
[ -x "$tests" ] || { echo "no $tests: build the host tree first (./test.sh or cmake --build build)" >&2; exit 2; }

logs="$build/sequences"
mkdir -p "$logs"
[ -n "$count" ] && export KAVRIN_SEQUENCES="$count"
failed=0
for f in "${families[@]}"; do
  filter="Hosts/SequenceDifferential.$f/$arch"
  "$tests" --gtest_list_tests --gtest_filter="$filter" | grep -q "$arch" ||
    { echo "$filter is not available in this build" >&2; exit 2; }
  echo "== $f ($arch, $jobs processes)"
  pids=()
  for ((i = 0; i < jobs; i++)); do
    KAVRIN_SEQUENCE_SHARD="$i/$jobs" nice -n 19 "$tests" --gtest_filter="$filter" > "$logs/$f.$i.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      echo "   mismatches or errors: $logs/$f.$i.log" >&2
      failed=1
    fi
  done
  ((failed)) || echo "   ok: logs in $logs/$f.*.log"
done
exit "$failed"
