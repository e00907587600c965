#!/usr/bin/env bash
# The recompiler's own speed on a real program of over a thousand functions: mujs and Duktape
# (Debian source packages, fetched as bench/real.sh does) linked into one PE32 by mingw -O2 and
# recompiled with each thread count. Prints wall time, CPU time, peak memory and functions per
# second per core, with the load average, and checks that every thread count writes the same image.
#
#   bench/compile.sh [--build DIR] [--src DIR] [--jobs "1 8"] [--arch x86_64|aarch64]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

build="$root/build"
src=""
jobs="1 8"
arch=x86_64
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift ;;
    --src) src=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    --arch) arch=$2; shift ;;
    -h | --help) sed -n 2,7p "$0"; exit 0 ;;
    *) echo "compile: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
src=${src:-$build/real-src}
recomp="$build/bin/kavrin-recomp"
[ -x "$recomp" ] || { echo "compile: missing $recomp (build the project first)" >&2; exit 1; }
. "$here/real/fetch.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/kavrin-compile.XXXXXX")
trap 'rm -rf "$work"' EXIT

fetch mujs
fetch duktape
mujs=$(ls -d "$src"/mujs-[0-9]*/ | head -n 1)
duktape=$(ls -d "$src"/duktape-[0-9]*/ | head -n 1)/src
# The flags of bench/real.sh's guest builds.
i686-w64-mingw32-gcc -O2 -fno-math-errno -fno-crossjumping -fno-jump-tables -include "$here/real/guest_math.h" \
  -s -D__USE_MINGW_ANSI_STDIO=0 -Wl,--no-insert-timestamp -nostartfiles -e _start -I"$mujs" -I"$duktape" \
  -o "$work/engines.exe" "$root/tests/guest/startup/crt0.c" "$mujs/one.c" "$duktape/duktape.c" \
  "$here/real/engines_main.c" "$here/real/compat.c" -lmsvcrt 2>"$work/gcc.log" ||
  { cat "$work/gcc.log" >&2; exit 1; }

echo "engines.exe: $(stat -c %s "$work/engines.exe") bytes, --arch $arch, $(nproc) cores"
printf '%-7s %9s %9s %9s %10s %8s  %s\n' threads functions wall_s cpu_s peak_MB fn/s/core load
failed=0
first=""
for j in $jobs; do
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  if ! KAVRIN_RECOMP_JOBS=$j /usr/bin/time -v -o "$work/$j.rusage" \
    "$recomp" compile "$work/engines.exe" -o "$work/$j.aot" --arch "$arch" >"$work/$j.out" 2>&1; then
    echo "compile: recompiling with $j threads failed:" >&2
    cat "$work/$j.out" >&2
    exit 1
  fi
  awk -v j="$j" -v load="$load" '
    FNR == NR && /^Functions compiled:/ { f = $3 }
    FNR != NR && /Elapsed \(wall clock\)/ { n = split($NF, t, ":"); wall = 0; for (i = 1; i <= n; i++) wall = wall * 60 + t[i] }
    FNR != NR && /User time/ { cpu += $NF }
    FNR != NR && /System time/ { cpu += $NF }
    FNR != NR && /Maximum resident/ { rss = $NF }
    END { printf "%-7s %9d %9.2f %9.2f %10.0f %8.1f  %s\n", j, f, wall, cpu, rss / 1024, (cpu > 0 ? f / cpu : 0), load }
  ' "$work/$j.out" "$work/$j.rusage"
  if [ -z "$first" ]; then
    first=$j
  elif ! cmp -s "$work/$first.aot" "$work/$j.aot"; then
    echo "compile: the image of $j threads differs from that of $first" >&2
    failed=1
  fi
done
exit $failed
