#!/usr/bin/env bash
# Generated C programs through the whole path: csmith writes a program per seed; mingw builds it
# at each level (console, msvcrt, the tests' own start-up), kavrin-recomp compiles it, the runtime
# runs it; its "checksum = X" line must be the one of the same source built for i686 Linux
# (static, same type sizes as 32-bit Windows) and run under qemu-i386.
#
#   tests/csmith.sh [--seeds N] [--first S] [--long] [--levels "0 1 2 s"] [--jobs J] [--float]
#                   [--arch x86_64|aarch64|both] [--build DIR] [--aarch64-build DIR] [--out DIR]
#                   [--keep]
#
# --seeds N seeds from --first (default 24 from 1); --long: 2000. --arch aarch64 runs the AArch64
# images under qemu-aarch64 with the runtime of --aarch64-build; both: both hosts.
# csmith runs with --no-packed-struct --no-bitfields (mingw lays out packed structs and
# bit-fields as MSVC does, the i686 Linux reference as the SysV ABI does: the checksums would
# differ by layout). --float adds floating-point code; then each level is compared with a
# reference built at that level, as the x87 results depend on which values stay in registers.
# Otherwise one -O1 reference serves every level.
#
# Each case ends as one of: ok; compile (mingw or kavrin-recomp failed, or the image failed the
# check); crash; wrong (other checksum); hang (no end within the time limit); unhandled (the
# runtime's "unhandled instruction" stop: counted, not a failure); skipped (the reference did not
# finish in time or did not build; a run over the time limit is a hang only if the reference built
# at its own level finishes in time). Every failing seed's files stay in <out>/failed/<seed>/;
# --keep keeps every seed's. <out>/results.<arch>.partial grows seed by seed, so a long run that is
# stopped still tells what it did. Exits 1 if any case failed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

build="$root/build"
a64build="$root/build-aarch64"
arch=x86_64
seeds=24
first=1
levels="0 1 2 3 s"
jobs=$(nproc)
float=0
keep=0
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --seeds) seeds=$2; shift ;;
    --first) first=$2; shift ;;
    --long) seeds=2000 ;;
    --levels) levels=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    --float) float=1 ;;
    --keep) keep=1 ;;
    --arch) arch=$2; shift ;;
    --build) build=$2; shift ;;
    --aarch64-build) a64build=$2; shift ;;
    --out) out=$2; shift ;;
    --one) shift; worker=1; break ;;
    -h | --help) sed -n 2,24p "$0"; exit 0 ;;
    *) echo "csmith: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
build=$(cd "$build" && pwd)
# Absolute: the runs start inside each case's own folder.
[ -d "$a64build" ] && a64build=$(cd "$a64build" && pwd)
[ -n "$out" ] || out="$build/tests/csmith"
mkdir -p "$out"
out=$(cd "$out" && pwd)
case "$arch" in
  x86_64) hosts="x86_64" ;;
  aarch64) hosts="aarch64" ;;
  both) hosts="x86_64 aarch64" ;;
  *) echo "csmith: unknown arch $arch" >&2; exit 2 ;;
esac

# Known failures, until their fixes land: "<seed> <level> <host|any> <reason>". A listed case that
# fails is reported, not counted; one that passes is reported for removal.
known_failures=(
)

recomp="$build/bin/kavrin-recomp"
checker="$build/tests/aot_check"
csmith_options=(--no-packed-struct --no-bitfields)
[ "$float" -eq 1 ] && csmith_options+=(--float)
ref_timeout=20
# Not --headless, which keeps the console quiet.
export SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy
[ -f "$a64build/sysroot/.complete" ] && export KAVRIN_AARCH64_SYSROOT="$a64build/sysroot"

runtime_of() { if [ "$1" = aarch64 ]; then echo "$a64build/bin/kavrin-runtime"; else echo "$build/bin/kavrin-runtime"; fi; }
timeout_of() { if [ "$1" = aarch64 ]; then echo 120; else echo 30; fi; }

# One seed: every level on every host; one "<seed> <level> <host> <class> <detail>" line each.
if [ "${worker:-0}" = 1 ]; then
  seed=$1
  dir="$out/work/$seed"
  rm -rf "$dir"
  mkdir -p "$dir"
  cd "$dir"
  report() { echo "$seed $1 $2 $3 ${4:-}" >>"$dir/results"; }
  csmith --seed "$seed" "${csmith_options[@]}" -o prog.c >/dev/null 2>&1
  inc=(-I/usr/include/csmith)
  # The reference: one at -O1, or one per level for floating-point programs.
  reference() {  # level -> checksum line, or "" when none
    local level=$1
    if [ ! -e "ref.$level.out" ]; then
      if i686-linux-gnu-gcc -O"$level" -w -static "${inc[@]}" -o "ref.$level" prog.c >"ref.$level.log" 2>&1; then
        timeout -k 2 "$ref_timeout" qemu-i386 "./ref.$level" >"ref.$level.run" 2>&1 || true
        grep -m1 '^checksum = ' "ref.$level.run" >"ref.$level.out" || : >"ref.$level.out"
      else
        : >"ref.$level.out"
      fi
    fi
    cat "ref.$level.out"
  }
  for level in $levels; do
    want=$(reference "$( [ "$float" -eq 1 ] && echo "$level" || echo 1)")
    if [ -z "$want" ]; then
      for h in $hosts; do report "$level" "$h" skipped "reference timeout"; done
      continue
    fi
    if ! i686-w64-mingw32-gcc -O"$level" -w -D__USE_MINGW_ANSI_STDIO=0 "${inc[@]}" -o "p$level.exe" prog.c \
        -nostartfiles -e _start "$here/guest/startup/crt0.c" -lmsvcrt -lkernel32 >"p$level.build.log" 2>&1; then
      for h in $hosts; do report "$level" "$h" compile "mingw: $(grep -m1 error "p$level.build.log")"; done
      continue
    fi
    for h in $hosts; do
      base="p$level.$h"
      if ! timeout 900 "$recomp" compile "p$level.exe" -o "$base.aot" --arch "$h" >"$base.compile.log" 2>&1; then
        report "$level" "$h" compile "$(grep -v '^[A-Z][a-z ]*: [0-9]' "$base.compile.log" | tail -n 1)"
        continue
      fi
      if ! "$checker" "$h" "$base.aot" >"$base.check" 2>&1; then
        report "$level" "$h" compile "check: $(head -n 1 "$base.check")"
        continue
      fi
      status=0
      prefix=()
      [ "$h" = aarch64 ] && prefix=("$root/tools/qemu-aarch64")
      timeout -k 5 "$(timeout_of "$h")" "${prefix[@]}" "$(runtime_of "$h")" "p$level.exe" "$base.aot" \
        >"$base.run" 2>&1 </dev/null || status=$?
      got=$(grep -m1 '^checksum = ' "$base.run" || true)
      if [ "$got" = "$want" ]; then
        report "$level" "$h" ok
        rm -f "$base.aot"
      elif grep -q 'unhandled instruction\|^Exit reason: UnsupportedInstruction' "$base.run"; then
        report "$level" "$h" unhandled "$(grep -m1 'unhandled instruction' "$base.run" || true)"
      elif { [ "$status" = 124 ] || [ "$status" = 137 ]; } && [ -z "$(reference "$level")" ]; then
        # One reference serves every level, but -O0 code can run ten times as long as -O1: a
        # program that is slow at this level natively is skipped, not a hang.
        report "$level" "$h" skipped "reference at -O$level runs long"
      elif [ "$status" = 124 ] || [ "$status" = 137 ]; then
        report "$level" "$h" hang "no end in $(timeout_of "$h") s"
      elif [ -n "$got" ]; then
        report "$level" "$h" wrong "$got, want $want"
      else
        report "$level" "$h" crash "$(grep -m1 '^Exit reason' "$base.run" || echo "status $status")"
      fi
    done
  done
  cat "$dir/results"
  if grep -q ' \(compile\|crash\|wrong\|hang\|unhandled\) ' "$dir/results"; then
    mkdir -p "$out/failed"
    rm -rf "$out/failed/$seed"
    mv "$dir" "$out/failed/$seed"
  elif [ "$keep" -eq 0 ]; then
    rm -rf "$dir"
  fi
  exit 0
fi

for tool in "$recomp" "$checker" $(for h in $hosts; do runtime_of "$h"; done); do
  [ -x "$tool" ] || { echo "csmith: missing $tool (build the project first)" >&2; exit 1; }
done
start=$(date +%s)
results="$out/results.$arch"
seq "$first" $((first + seeds - 1)) |
  xargs -P "$jobs" -I{} "$0" --build "$build" --aarch64-build "$a64build" --out "$out" --arch "$arch" \
    --levels "$levels" $([ "$float" -eq 1 ] && echo --float) $([ "$keep" -eq 1 ] && echo --keep) --one {} \
  | tee "$results.partial" | sort -n -k1,1 -k2,2 >"$results"

failed=0
while read -r seed level host class detail; do
  reason=""
  for k in "${known_failures[@]}"; do
    read -r ks kl kh kr <<<"$k"
    if [ "$ks" = "$seed" ] && [ "$kl" = "$level" ] && { [ "$kh" = any ] || [ "$kh" = "$host" ]; }; then reason=$kr; fi
  done
  case "$class" in
    ok | skipped | unhandled)
      [ -z "$reason" ] || echo "csmith: seed $seed -O$level ($host) is known to fail ($reason) but passed: remove it from the list" ;;
    *)
      if [ -n "$reason" ]; then
        echo "csmith: seed $seed -O$level ($host): known $class ($reason)"
      else
        echo "csmith: seed $seed -O$level ($host): $class: $detail"
        failed=1
      fi ;;
  esac
done <"$results"
echo "csmith: seeds $first..$((first + seeds - 1)), $(date +%s | awk -v s="$start" '{ print $1 - s }') s with $jobs jobs" \
  "$([ "$float" -eq 1 ] && echo "(floating point)")"
printf '%-6s %-8s %6s %6s %8s %6s %6s %6s %10s %8s\n' level host cases ok compile crash wrong hang unhandled skipped
for level in $levels; do
  for h in $hosts; do
    awk -v l="$level" -v h="$h" '$2 == l && $3 == h { n++; c[$4]++ }
      END { printf "-O%-4s %-8s %6d %6d %8d %6d %6d %6d %10d %8d\n", l, h, n, c["ok"], c["compile"], c["crash"],
                   c["wrong"], c["hang"], c["unhandled"], c["skipped"] }' "$results"
  done
done
[ "$failed" -eq 0 ] || echo "csmith: failing seeds kept in $out/failed/"
exit $failed
