#!/usr/bin/env bash
# Real C programs from Debian source packages, recompiled, against native builds of the same
# source: a JavaScript interpreter (mujs) and two compressors (bzip2, zstd).
#
#   bench/real.sh [--runs N] [--build DIR] [--src DIR] [--programs "mujs bzip2 zstd"]
#
# The sources are fetched with `apt-get source` through a private apt configuration (own source
# list, state and cache under --src, default <build>/real-src); the system's apt is not touched.
# Each program is built as a PE32 with mingw -O2 (the tests' own start-up code; the imports the
# runtime lacks come from bench/real/compat.c) and for the host with gcc -O2, with the same flags.
# Every workload runs --runs times (default 3), the two builds interleaved; the table shows the
# fastest CPU time (user + system) of each and compares the outputs. KAVRIN_BENCH_CPU=N runs both
# builds on host CPU N.
#
# Then: start-up (launch to exit of an empty program, and of each real one without a workload
# file, whose main returns at once: an upper bound of the time to the entry point), and the
# recompiler on the largest program with 8 threads: wall time, CPU time, peak memory, functions
# per second per core.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

runs=3
build="$root/build"
src=""
programs="mujs bzip2 zstd"
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift ;;
    --build) build=$2; shift ;;
    --src) src=$2; shift ;;
    --programs) programs=$2; shift ;;
    -h | --help) sed -n 2,18p "$0"; exit 0 ;;
    *) echo "real: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
# Workloads run from their own folders: a relative --build would not be found there.
build=$(cd "$build" && pwd) || exit 1
src=${src:-$build/real-src}
recomp="$build/bin/kavrin-recomp"
runtime="$build/bin/kavrin-runtime"
for tool in "$recomp" "$runtime"; do
  [ -x "$tool" ] || { echo "real: missing $tool (build the project first)" >&2; exit 1; }
done
case "$(uname -m)" in aarch64 | arm64) arch=aarch64 ;; *) arch=x86_64 ;; esac
# Unpinned, the two builds of one workload can land on cores of different speed on a shared host
# (1.5x apart on one machine measured), which moves the ratio more than most changes do.
run_prefix=()
if [ -n "${KAVRIN_BENCH_CPU:-}" ]; then run_prefix=(taskset -c "$KAVRIN_BENCH_CPU"); fi

. "$here/real/fetch.sh"

# Both builds take these. mingw's x87 math and classification code is kept out by guest_math.h
# (instructions the recompiler does not take).
flags=(-O2 -fno-math-errno)
guest_flags=(-include "$here/real/guest_math.h" -s -D__USE_MINGW_ANSI_STDIO=0 -Wl,--no-insert-timestamp
  -nostartfiles -e _start)

work=$(mktemp -d "${TMPDIR:-/tmp}/kavrin-real.XXXXXX")
trap 'rm -rf "$work"' EXIT
TIMEFORMAT='%3R %3U %3S'

# build NAME DIR DRIVER SOURCES...: NAME.exe (recompiled to NAME.aot) and NAME.native in $work.
build_program() {
  local name=$1 dir=$2 driver=$3
  shift 3
  local sources=()
  for s in "$@"; do sources+=("$dir/$s"); done
  i686-w64-mingw32-gcc "${flags[@]}" "${program_flags[@]}" "${guest_flags[@]}" -I"$dir" -o "$work/$name.exe" \
    "$root/tests/guest/startup/crt0.c" "${sources[@]}" "$here/real/$driver" "$here/real/compat.c" \
    -lmsvcrt 2>"$work/$name.gcc.log" || { cat "$work/$name.gcc.log" >&2; return 1; }
  gcc "${flags[@]}" "${program_flags[@]}" -I"$dir" -o "$work/$name.native" "${sources[@]}" "$here/real/$driver" -lm \
    2>"$work/$name.native.log" || { cat "$work/$name.native.log" >&2; return 1; }
  if ! KAVRIN_RECOMP_JOBS=8 /usr/bin/time -v -o "$work/$name.rusage" \
    "$recomp" compile "$work/$name.exe" -o "$work/$name.aot" --arch "$arch" >"$work/$name.compile" 2>&1; then
    echo "real: recompiling $name failed:" >&2
    cat "$work/$name.compile" >&2
    return 1
  fi
}

# Runs a command in directory $1 with its output to $2; prints "<wall> <cpu>" in seconds.
timed() {
  local dir=$1 out=$2 t real user sys
  shift 2
  t=$( { time (cd "$dir" && "$@" >"$out" 2>&1); } 2>&1 ) || true
  read -r real user sys <<<"$t"
  awk -v r="$real" -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f %.3f\n", r, u + s }'
}

# workload PROGRAM NAME WORKLOAD-LINE [FILE]: runs both builds in a directory of their own.
results=()
failed=0
workload() {
  local program=$1 name=$2 line=$3 file=${4:-}
  local dir="$work/run-$program-$name"
  mkdir -p "$dir"
  echo "$line" >"$dir/workload"
  [ -n "$file" ] && cp "$file" "$dir/"
  ln -sf "$work/$program.exe" "$work/$program.aot" "$dir/"
  local best_n="" best_r="" out_n out_r
  for ((i = 0; i < runs; i++)); do
    rm -f "$dir/output"
    read -r _ cn < <(timed "$dir" "$work/log" "${run_prefix[@]}" "$work/$program.native")
    out_n=$(cat "$dir/output" 2>/dev/null || echo "no output")
    rm -f "$dir/output"
    read -r _ cr < <(timed "$dir" "$work/log" "${run_prefix[@]}" "$runtime" "$program.exe" "$program.aot" --headless)
    out_r=$(cat "$dir/output" 2>/dev/null || echo "no output")
    if [ "$out_n" != "$out_r" ]; then
      echo "real: $program $name: outputs differ: native '$out_n', recompiled '$out_r'" >&2
      tail -n 3 "$work/log" >&2
      failed=1
      return
    fi
    best_n=$(awk -v a="$best_n" -v b="$cn" 'BEGIN { print (a == "" || b < a) ? b : a }')
    best_r=$(awk -v a="$best_r" -v b="$cr" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  results+=("$program/$name $best_n $best_r $(printf '%s' "$out_n" | cksum | cut -d' ' -f1)")
}

built=()
for program in $programs; do
  program_flags=()
  case "$program" in
    mujs)
      fetch mujs
      dir=$(ls -d "$src"/mujs-[0-9]*/ | head -n 1)
      build_program mujs "$dir" mujs_main.c one.c || { failed=1; continue; }
      built+=(mujs)
      for w in recursive tables strings float; do
        workload mujs "$w" "$w.js" "$here/real/mujs/$w.js"
      done
      ;;
    bzip2)
      fetch bzip2
      dir=$(ls -d "$src"/bzip2-[0-9]*/ | head -n 1)
      build_program bzip2 "$dir" bzip2_main.c blocksort.c huffman.c crctable.c randtable.c \
        compress.c decompress.c bzlib.c || { failed=1; continue; }
      built+=(bzip2)
      for w in text binary runs; do
        workload bzip2 "$w" "$w 2048"
      done
      ;;
    zstd)
      # The whole library (legacy formats and the dictionary builder too), without the host's
      # assembly decoder loop, so both builds compile the same C.
      fetch libzstd
      dir=$(ls -d "$src"/libzstd-[0-9]*/ | head -n 1)
      program_flags=(-DZSTD_DISABLE_ASM)
      build_program zstd "$dir/lib" zstd_main.c \
        $(cd "$dir/lib" && ls common/*.c compress/*.c decompress/*.c dictBuilder/*.c legacy/*.c) ||
        { failed=1; continue; }
      built+=(zstd)
      workload zstd text "text 4096 3 30"
      workload zstd binary "binary 4096 1 20"
      workload zstd runs "runs 2048 19 1"
      workload zstd dict "dict 2048 3 8"
      ;;
    *) echo "real: unknown program $program" >&2; exit 2 ;;
  esac
done

echo "arch: $arch, runs: $runs (fastest CPU time shown), load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-18s %10s %10s %8s  %s\n' workload native_s recomp_s ratio output
if [ ${#results[@]} -gt 0 ]; then
  printf '%s\n' "${results[@]}" | awk '
    { r = $3 / $2; logsum += log(r); n++
      printf "%-18s %10.3f %10.3f %8.2f  %s\n", $1, $2, $3, r, $4 }
    END { if (n) printf "%-18s %10s %10s %8.2f\n", "geomean", "", "", exp(logsum / n) }'
fi

# Start-up: the programs with no workload file (main returns at once) and an empty program.
cat >"$work/empty.c" <<'EOF'
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
void __stdcall entry(void) { ExitProcess(0); }
EOF
i686-w64-mingw32-gcc -O2 -s -nostdlib -e _entry@0 -o "$work/empty.exe" "$work/empty.c" -lkernel32
"$recomp" compile "$work/empty.exe" -o "$work/empty.aot" --arch "$arch" >"$work/empty.compile" 2>&1
echo
echo "start-up, launch to exit (fastest of 5; ms):"
printf '%-10s %9s %9s\n' program wall cpu
for program in empty "${built[@]}"; do
  dir="$work/start-$program"
  mkdir -p "$dir"
  ln -sf "$work/$program.exe" "$work/$program.aot" "$dir/"
  best_w="" best_c=""
  for ((i = 0; i < 5; i++)); do
    read -r w c < <(timed "$dir" "$work/start.log" "$runtime" "$program.exe" "$program.aot" --headless)
    best_w=$(awk -v a="$best_w" -v b="$w" 'BEGIN { print (a == "" || b < a) ? b : a }')
    best_c=$(awk -v a="$best_c" -v b="$c" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  awk -v n="$program" -v w="$best_w" -v c="$best_c" 'BEGIN { printf "%-10s %9.1f %9.1f\n", n, w * 1000, c * 1000 }'
done

# The recompiler on the largest program.
if [ ${#built[@]} -gt 0 ]; then
  largest=$(for p in "${built[@]}"; do echo "$(stat -c %s "$work/$p.exe") $p"; done | sort -n | tail -n 1 | cut -d' ' -f2)
  echo
  echo "recompiling $largest.exe ($(stat -c %s "$work/$largest.exe") bytes, 8 threads):"
  awk '
    FNR == NR && /^Functions compiled:/ { f = $3 }
    FNR != NR && /Elapsed \(wall clock\)/ { n = split($NF, t, ":"); wall = 0; for (i = 1; i <= n; i++) wall = wall * 60 + t[i] }
    FNR != NR && /User time/ { cpu += $NF }
    FNR != NR && /System time/ { cpu += $NF }
    FNR != NR && /Maximum resident/ { rss = $NF }
    END {
      printf "  functions: %d\n  wall: %.2f s, CPU: %.2f s\n  peak memory: %.0f MB\n", f, wall, cpu, rss / 1024
      if (cpu > 0) printf "  functions per second per core: %.1f\n", f / cpu
    }' "$work/$largest.compile" "$work/$largest.rusage"
fi
exit $failed
