#!/usr/bin/env bash
# Recompiled kernels against native builds of the same C source.
#
#   bench/run.sh [--smoke] [--runs N] [--build DIR] [--arch x86_64|aarch64] [--kernels "a b"]
#   bench/run.sh --list     # "<name> <source> <guest flags but -O2>" per kernel, for tests/corpus.sh
#
# Every kernel in bench/ is built as a PE32 with mingw -O2 (recompiled by kavrin-recomp, run by
# kavrin-runtime --headless) and for the host with gcc -O2. Each is run --runs times, the two
# builds interleaved; the checksums must agree (the runtime prints the guest's full exit code,
# the native build prints the same value). The table shows the fastest run of each.
#
# Times are the CPU time (user + system) of the process by default: on a loaded machine the wall
# clock mostly measures waiting for a core. KAVRIN_BENCH_CLOCK=wall times the wall clock instead.
# KAVRIN_BENCH_CPU=N runs both builds on host CPU N.
#
# --smoke: small inputs (BENCH_SMOKE), one run, checksums only, no timings.
# --arch aarch64 (or KAVRIN_BENCH_ARCH=aarch64): AOT images for AArch64, run by the AArch64
#   runtime (--aarch64-build, default build-aarch64/) under qemu-aarch64, against native AArch64
#   builds under qemu-aarch64. Both are emulated: only the ratio means anything.
#
# After the timings: host code bytes per covered guest code byte and compile time per function,
# for every kernel and for every guest test program of the build (tests/guest/*.exe).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

smoke=0
runs=5
build="$root/build"
arch=${KAVRIN_BENCH_ARCH:-}
a64build="$root/build-aarch64"
only=""
list=0
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --runs) runs=$2; shift ;;
    --build) build=$2; shift ;;
    --arch) arch=$2; shift ;;
    --aarch64-build) a64build=$2; shift ;;
    --kernels) only=$2; shift ;;
    --list) list=1 ;;
    -h | --help) sed -n 2,16p "$0"; exit 0 ;;
    *) echo "bench: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [ -z "$arch" ]; then
  case "$(uname -m)" in aarch64 | arm64) arch=aarch64 ;; *) arch=x86_64 ;; esac
fi
[ "$smoke" -eq 1 ] && runs=1

# name source extra-guest-flags. Flags apply to both builds unless they are x86-only (-m...).
# The vectoriser stays off: the same scalar code on both sides (the lifter takes no packed
# doubles). -mtune=intel keeps double register copies as MOVSD/MOVAPS rather than MOVUPD.
kernels=(
  "sort sort.c"
  "hash hash.c"
  "crc crc.c"
  "interp interp.c"
  "copyfill copyfill.c"
  "nbody_x87 nbody.c"
  "nbody_sse nbody.c -msse2 -mfpmath=sse -mtune=intel"
  "matmul_x87 matmul.c"
  "matmul_sse matmul.c -msse2 -mfpmath=sse -mtune=intel"
  "spectral_x87 spectral.c"
  "spectral_sse spectral.c -msse2 -mfpmath=sse -mtune=intel"
)
common=(-O2 -fno-math-errno -fno-tree-loop-distribute-patterns -fno-tree-vectorize -fno-tree-slp-vectorize)
[ "$smoke" -eq 1 ] && common+=(-DBENCH_SMOKE)
if [ "$list" -eq 1 ]; then
  for entry in "${kernels[@]}"; do
    read -r -a parts <<<"$entry"
    echo "${parts[0]} ${parts[1]} ${common[*]:1} ${parts[*]:2}"
  done
  exit 0
fi

recomp="$build/bin/kavrin-recomp"
runtime="$build/bin/kavrin-runtime"
native_cc=gcc
# KAVRIN_BENCH_CPU=N runs both builds on host CPU N: unpinned, which core a run lands on and what
# its neighbours do move memory-bound kernels by up to 2x on a shared host.
run_prefix=()
if [ -n "${KAVRIN_BENCH_CPU:-}" ]; then run_prefix=(taskset -c "$KAVRIN_BENCH_CPU"); fi
if [ "$arch" = aarch64 ]; then
  runtime="$a64build/bin/kavrin-runtime"
  native_cc=aarch64-linux-gnu-gcc
  run_prefix+=("$root/tools/qemu-aarch64")
  [ -f "$a64build/sysroot/.complete" ] && export KAVRIN_AARCH64_SYSROOT="$a64build/sysroot"
fi
for tool in "$recomp" "$runtime"; do
  [ -x "$tool" ] || { echo "bench: missing $tool (build the project first)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kavrin-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

clock=${KAVRIN_BENCH_CLOCK:-cpu}
TIMEFORMAT='%3R %3U %3S'

# Runs a command with its output to $1; prints its time in nanoseconds.
timed() {
  local out=$1 t real user sys
  shift
  t=$( { time "$@" >"$out" 2>"$out.err"; } 2>&1 ) || true
  read -r real user sys <<<"$t"
  if [ "$clock" = wall ]; then
    awk -v r="$real" 'BEGIN { printf "%.0f", r * 1e9 }'
  else
    awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.0f", (u + s) * 1e9 }'
  fi
}

# Builds one kernel both ways and recompiles the PE. Sets nothing; files go to $work/<name>.*
build_kernel() {
  local name=$1 src=$2
  shift 2
  local host_flags=()
  for f in "$@"; do [[ $f == -m* ]] || host_flags+=("$f"); done
  i686-w64-mingw32-gcc "${common[@]}" "$@" -s -nostdlib -e _entry@0 -o "$work/$name.exe" "$here/$src" \
    -lkernel32 -lgcc
  "$native_cc" "${common[@]}" "${host_flags[@]}" -o "$work/$name.native" "$here/$src"
  if ! "$recomp" compile "$work/$name.exe" -o "$work/$name.aot" --arch "$arch" >"$work/$name.compile" 2>&1; then
    echo "bench: recompiling $name failed:" >&2
    cat "$work/$name.compile" >&2
    return 1
  fi
}

# Runs one build; prints "<checksum> <nanoseconds>".
run_native() {
  local ns
  ns=$(timed "$work/$1.nout" "${run_prefix[@]}" "$work/$1.native")
  echo "$(cat "$work/$1.nout") $ns"
}
run_recompiled() {
  local ns code
  ns=$(timed "$work/$1.rout" "${run_prefix[@]}" "$runtime" "$work/$1.exe" "$work/$1.aot" --headless)
  code=$(sed -n 's/^Guest ExitProcess code: \([0-9]*\)$/\1/p' "$work/$1.rout")
  if [ -z "$code" ]; then
    echo "bench: $1 did not exit through ExitProcess:" >&2
    cat "$work/$1.rout.err" >&2
    code=none
  fi
  echo "$code $ns"
}

failed=0
results=()
for entry in "${kernels[@]}"; do
  read -r -a parts <<<"$entry"
  name=${parts[0]}
  if [ -n "$only" ] && [[ " $only " != *" $name "* ]]; then continue; fi
  if ! build_kernel "${parts[@]}"; then failed=1; continue; fi
  best_n="" best_r="" sum_n="" sum_r=""
  for ((i = 0; i < runs; i++)); do
    read -r cn tn < <(run_native "$name")
    read -r cr tr < <(run_recompiled "$name")
    sum_n=$cn sum_r=$cr
    if [ "$cn" != "$cr" ]; then break; fi
    if [ -z "$best_n" ] || [ "$tn" -lt "$best_n" ]; then best_n=$tn; fi
    if [ -z "$best_r" ] || [ "$tr" -lt "$best_r" ]; then best_r=$tr; fi
  done
  if [ "$sum_n" != "$sum_r" ]; then
    echo "bench: $name: checksum mismatch: native $sum_n, recompiled $sum_r" >&2
    failed=1
    continue
  fi
  if [ "$smoke" -eq 1 ]; then
    echo "$name: checksum $sum_n ok"
  else
    results+=("$name $best_n $best_r $sum_n")
  fi
done

if [ "$smoke" -eq 0 ] && [ ${#results[@]} -gt 0 ]; then
  echo "arch: $arch, clock: $clock, runs: $runs (fastest shown), load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-14s %12s %12s %8s  %s\n' kernel native_ms recomp_ms ratio checksum
  printf '%s\n' "${results[@]}" | awk '
    { r = $3 / $2; logsum += log(r); n++
      printf "%-14s %12.1f %12.1f %8.2f  %s\n", $1, $2 / 1e6, $3 / 1e6, r, $4 }
    END { if (n) printf "%-14s %12s %12s %8.2f\n", "geomean", "", "", exp(logsum / n) }'

  # Host code per covered guest byte, from the discovery report and the compile summary.
  size_row() {
    local name=$1 exe=$2 summary=$3 covered
    covered=$("$recomp" inspect "$exe" | sed -n 's/^Code coverage: \([0-9]*\) .*/\1/p')
    awk -v n="$name" -v cov="${covered:-0}" '
      /^Functions compiled:/ { f = $3 }
      /^Code bytes:/ { code = $3 }
      /^Elapsed time:/ { ms = $3 }
      END { printf "%-16s %9d %9d %10d %8.2f %9.2f\n", n, f, cov, code, cov ? code / cov : 0, f ? ms / f : 0 }' "$summary"
  }
  size_header() { printf '%-16s %9s %9s %10s %8s %9s\n' program functions guest_b host_b per_byte ms_per_fn; }
  echo
  size_header
  for r in "${results[@]}"; do
    read -r name _ <<<"$r"
    size_row "$name" "$work/$name.exe" "$work/$name.compile"
  done
  guests=("$build"/tests/guest/*.exe)
  if [ -e "${guests[0]}" ]; then
    echo
    echo "guest test programs ($arch):"
    size_header
    for exe in "${guests[@]}"; do
      name=$(basename "$exe" .exe)
      "$recomp" compile "$exe" -o "$work/t_$name.aot" --arch "$arch" >"$work/t_$name.compile" 2>&1 || continue
      size_row "$name" "$exe" "$work/t_$name.compile"
    done
  fi

  # The recompiler's figures for the largest program.
  largest=$(ls -S "$work"/*.exe | head -n 1)
  lname=$(basename "$largest" .exe)
  echo
  echo "recompiling $lname.exe ($(stat -c %s "$largest") bytes):"
  awk '
    /^Functions compiled:/ { f = $3 }
    /^Elapsed time:/ { ms = $3 }
    /^(Functions compiled|Code bytes|Total AOT file size|Elapsed time|Peak RSS):/ { print "  " $0 }
    END { if (f > 0) printf "  Compile time per function: %.2f ms\n", ms / f }' "$work/$lname.compile"
fi
exit $failed
