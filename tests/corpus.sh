#!/usr/bin/env bash
# The compile corpus: every guest test program and every benchmark kernel rebuilt by mingw at
# each optimisation level with the code-layout options varied, recompiled for both hosts, each
# image put through the loader's check, run, and compared with what the program should print.
#
#   tests/corpus.sh [--build DIR] [--arch x86_64|aarch64] [--aarch64-build DIR] [--jobs J]
#                   [--out DIR] [--levels "0 1 2 3 s"] [--variants "s x"] [--programs "a b"]
#
# Variants, at every level:
#   s   stripped, the compiler's defaults (at -O2 the tests' own build)
#   x   each of those the other way: unstripped with DWARF sections (-g), the frame pointer the
#       other way from the level's default, cross-jumping the other way
#   g   unstripped only; fp  the frame pointer only; cj  cross-jumping only (with --variants
#       "s g fp cj", which tells the three apart at four times the cost of "s x")
# The frame pointer is kept at -O0 and left out above (-fomit-frame-pointer, -fno-omit-frame-pointer
# turn it), cross-jumping is on from -O2 (-fcrossjumping, -fno-crossjumping). Builds with
# identical bytes are compiled and run once.
#
# What a program should print: for a benchmark kernel the host gcc build of the same source (its
# checksum); for a guest test program the -O2 stripped build, run the same way (its own tests
# check that one). Output is the runtime's standard output with the addresses of the exit line
# left out, the exit status, and the files the program wrote into its game folder.
#
# --arch x86_64 (the default) builds everything, compiles for both hosts, checks both images and
# runs the x86-64 ones. --arch aarch64 runs the AArch64 images under qemu-aarch64 with the runtime
# of --aarch64-build, building and compiling first what an x86-64 run has not left in --out.
# Exits 1 on any failure not in the known list below; prints a table per level.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

build="$root/build"
arch=x86_64
a64build="$root/build-aarch64"
jobs=$(nproc)
out=""
levels="0 1 2 3 s"
variants="s x"
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift ;;
    --arch) arch=$2; shift ;;
    --aarch64-build) a64build=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    --out) out=$2; shift ;;
    --levels) levels=$2; shift ;;
    --variants) variants=$2; shift ;;
    --programs) only=$2; shift ;;
    --one) shift; worker=1; break ;;
    -h | --help) sed -n 2,25p "$0"; exit 0 ;;
    *) echo "corpus: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
build=$(cd "$build" && pwd)
# Absolute: the runs start inside each case's own folder.
[ -d "$a64build" ] && a64build=$(cd "$a64build" && pwd)
[ -n "$out" ] || out="$build/tests/corpus"
mkdir -p "$out"
out=$(cd "$out" && pwd)

# Programs that depend on a window, GL, sound, input, the clock (crt_sort prints the time), thread
# timing or files their own test makes (files_walk's 5 GiB file) print what they print by more
# than their code: they are compiled and checked, not run.
compile_only=(
  d3d8_clear_frame d3d8_thread_texture d3d8_perf_frames d3d8_draw_frame d3d8_tex_frame
  d3d8_aspect_frame d3d8_present_loop demo dinput8_input dsound_sound bink_movie
  windows_walk windows_input windows_wait windows_exit
  threads_sync threads_timers threads_tls waits time_calendar
  crt_sort files_walk
)
# smalldll is a DLL, which the recompiler refuses by design.
left_out="smalldll"
# Known failures, until their fixes land: "<program> <level>.<variant> <host|any> <reason>".
# A listed case that fails is reported, not counted; one that passes is reported for removal.
known_failures=(
)

recomp="$build/bin/kavrin-recomp"
checker="$build/tests/aot_check"
runtime="$build/bin/kavrin-runtime"
run_prefix=()
run_timeout=30
# Not --headless, which keeps the console quiet: no window opens for a console program, and a
# Direct3D device draws offscreen.
export SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy
if [ "$arch" = aarch64 ]; then
  runtime="$a64build/bin/kavrin-runtime"
  run_prefix=("$root/tools/qemu-aarch64")
  run_timeout=120
  [ -f "$a64build/sysroot/.complete" ] && export KAVRIN_AARCH64_SYSROOT="$a64build/sysroot"
fi

flags_of() {  # level variant -> mingw flags
  local level=$1 variant=$2 fp cj
  if [ "$level" = 0 ]; then fp=-fomit-frame-pointer; else fp=-fno-omit-frame-pointer; fi
  if [ "$level" = 0 ] || [ "$level" = 1 ]; then cj=-fcrossjumping; else cj=-fno-crossjumping; fi
  case "$variant" in
    s) echo "-O$level -s" ;;
    x) echo "-O$level -g $fp $cj" ;;
    g) echo "-O$level -g" ;;
    fp) echo "-O$level -s $fp" ;;
    cj) echo "-O$level -s $cj" ;;
    *) echo "corpus: unknown variant $variant" >&2; exit 2 ;;
  esac
}

# Output of one run, made comparable: stdout without the addresses of the exit line, the status,
# the files the program left in its folder.
normalise() {
  local dir=$1 status=$2
  sed -e 's/^\(Exit reason: [A-Za-z]*\).*/\1/' -e 's/^\(Trap: [a-z ]*\) at 0x[0-9a-f]*/\1/' "$dir/stdout"
  echo "status $status"
  (cd "$dir/game" && find . -type f | sort | while read -r f; do echo "file $f $(sha1sum <"$f" | cut -c1-40)"; done)
}

# Worker: one job, "<kind> <args>" (kinds: build, compile, run).
if [ "${worker:-0}" = 1 ]; then
  kind=$1
  shift
  case "$kind" in
    build)  # build <program> <level> <variant>
      prog=$1 level=$2 variant=$3
      line=$(grep -m1 "^$prog " "$out/programs.list")
      read -r -a args <<<"${line#* }"
      exe="$out/exe/$prog.$level.$variant.exe"
      for i in "${!args[@]}"; do [ "${args[$i]}" = "{out}" ] && args[$i]=$exe; done
      # Without optimisation gcc zeroes and copies structures with memset and memcpy calls, which a
      # program without a C runtime then takes from msvcrt; nothing else changes.
      [[ " ${args[*]} " == *" -nostdlib "* ]] && args+=(-lmsvcrt)
      # shellcheck disable=SC2046
      if ! i686-w64-mingw32-gcc $(flags_of "$level" "$variant") -w -D__USE_MINGW_ANSI_STDIO=0 \
          -Wl,--no-insert-timestamp "${args[@]}" >"$exe.log" 2>&1; then
        echo "mingw build failed" >"$exe.fail"
      fi
      ;;
    compile)  # compile <sha1>: both hosts, then the check
      id=$1
      img="$out/img/$id"
      for a in x86_64 aarch64; do
        rm -f "$img.$a.aot" "$img.$a.fail"
        if ! timeout 600 "$recomp" compile "$img.exe" -o "$img.$a.aot" --arch "$a" >"$img.$a.log" 2>&1; then
          echo "compile failure ($a): $(grep -v '^[A-Z][a-z ]*: [0-9]' "$img.$a.log" | tail -n 1)" >"$img.$a.fail"
        elif ! "$checker" "$a" "$img.$a.aot" >"$img.$a.check" 2>&1; then
          echo "check failure ($a): $(head -n 1 "$img.$a.check")" >"$img.$a.fail"
        fi
      done
      ;;
    run)  # run <sha1> <program>: under the program's own name, which it may print
      id=$1 name=${2:-$1}
      img="$out/img/$id"
      dir=$(mktemp -d "$out/run/$id.XXXX")
      mkdir -p "$dir/game"
      ln -s "$img.exe" "$dir/$name.exe"
      status=0
      (cd "$dir/game" && timeout -k 5 "$run_timeout" "${run_prefix[@]}" "$runtime" "$dir/$name.exe" "$img.$arch.aot" \
          --game-dir "$dir/game" >"$dir/stdout" 2>"$dir/stderr" </dev/null) || status=$?
      normalise "$dir" "$status" >"$img.$arch.out"
      cp "$dir/stderr" "$img.$arch.err"
      rm -rf "$dir"
      ;;
  esac
  exit 0
fi

for tool in "$recomp" "$checker" "$runtime"; do
  [ -x "$tool" ] || { echo "corpus: missing $tool (build the project first)" >&2; exit 1; }
done
mkdir -p "$out/exe" "$out/img" "$out/run" "$out/native"
start=$(date +%s)

# The programs: the build's guest programs (the same arguments once), then the kernels.
{
  awk -v out=" $left_out " '!seen[substr($0, index($0, " "))]++ && index(out, " " $1 " ") == 0' \
    "$build/tests/guest/corpus.list"
  "$root/bench/run.sh" --list --smoke | while read -r name src flags; do
    echo "$name $flags -o {out} $root/bench/$src -nostdlib -e _entry@0 -lkernel32 -lgcc"
  done
} | awk 'NF' >"$out/programs.list.new"
if [ -n "$only" ]; then
  grep -E "^($(echo "$only" | tr ' ' '|')) " "$out/programs.list.new" >"$out/programs.list" || true
  rm "$out/programs.list.new"
else
  mv "$out/programs.list.new" "$out/programs.list"
fi
kernels=" $("$root/bench/run.sh" --list | cut -d' ' -f1 | tr '\n' ' ') "
programs=$(cut -d" " -f1 "$out/programs.list" | tr "\n" " ")

# The kernels' native checksums.
"$root/bench/run.sh" --list --smoke | while read -r name src flags; do
  [[ " $programs " == *" $name "* ]] || continue
  host_flags=()
  for f in $flags; do [[ $f == -m* ]] || host_flags+=("$f"); done
  if [ ! -s "$out/native/$name.out" ] || [ "$root/bench/$src" -nt "$out/native/$name.out" ]; then
    gcc -O2 "${host_flags[@]}" -o "$out/native/$name" "$root/bench/$src"
    "$out/native/$name" >"$out/native/$name.out"
  fi
done

# Build every variant (an x86-64 run always does; an AArch64 run only what is missing).
jobs_file="$out/jobs.build"
: >"$jobs_file"
# The builds this run compiles and runs; --out may hold others from earlier runs.
declare -A wanted
for p in $programs; do
  for l in $levels; do
    for v in $variants; do
      wanted[$p.$l.$v]=1
      exe="$out/exe/$p.$l.$v.exe"
      if [ "$arch" = x86_64 ] || [ ! -s "$exe" ]; then
        rm -f "$exe" "$exe.fail"
        echo "build $p $l $v" >>"$jobs_file"
      fi
    done
  done
done
# Also the reference build of each guest program.
for p in $programs; do
  [[ $kernels == *" $p "* ]] && continue
  wanted[$p.2.s]=1
  if [ "$arch" = x86_64 ] || [ ! -s "$out/exe/$p.2.s.exe" ]; then echo "build $p 2 s" >>"$jobs_file"; fi
done
sort -u -o "$jobs_file" "$jobs_file"
t0=$(date +%s)
xargs -r -P "$jobs" -L 1 "$0" --build "$build" --out "$out" --arch "$arch" --aarch64-build "$a64build" --one <"$jobs_file"
t_build=$(($(date +%s) - t0))

# One image per distinct build.
declare -A id_of
jobs_file="$out/jobs.compile"
: >"$jobs_file"
for exe in "$out"/exe/*.exe; do
  [ -e "$exe.fail" ] && continue
  key=$(basename "$exe" .exe)
  [ -n "${wanted[$key]:-}" ] || continue
  id=$(sha1sum <"$exe" | cut -c1-16)
  id_of[$key]=$id
  if [ ! -e "$out/img/$id.exe" ]; then cp "$exe" "$out/img/$id.exe"; fi
  if [ "$arch" = x86_64 ] || { [ ! -e "$out/img/$id.aarch64.aot" ] && [ ! -e "$out/img/$id.aarch64.fail" ]; }; then
    echo "compile $id" >>"$jobs_file"
  fi
done
sort -u -o "$jobs_file" "$jobs_file"
t0=$(date +%s)
xargs -r -P "$jobs" -L 1 "$0" --build "$build" --out "$out" --arch "$arch" --aarch64-build "$a64build" --one <"$jobs_file"
t_compile=$(($(date +%s) - t0))
compiled=$(wc -l <"$jobs_file")

# Run what compiled and is meant to run.
jobs_file="$out/jobs.run"
: >"$jobs_file"
for key in "${!id_of[@]}"; do
  p=${key%%.*}
  [[ " ${compile_only[*]} " == *" $p "* ]] && continue
  id=${id_of[$key]}
  [ -e "$out/img/$id.$arch.fail" ] || echo "run $id $p" >>"$jobs_file"
done
sort -u -k2,2 -o "$jobs_file" "$jobs_file"
t0=$(date +%s)
xargs -r -P "$jobs" -L 1 "$0" --build "$build" --out "$out" --arch "$arch" --aarch64-build "$a64build" --one <"$jobs_file"
t_run=$(($(date +%s) - t0))

# Classify every case.
known_reason() {  # program level.variant -> reason or nothing
  local k
  for k in "${known_failures[@]}"; do
    read -r kp kv ka kr <<<"$k"
    if [ "$kp" = "$1" ] && [ "$kv" = "$2" ] && { [ "$ka" = any ] || [ "$ka" = "$arch" ]; }; then
      echo "$kr"
      return
    fi
  done
}
results="$out/results.$arch"
: >"$results"
failed=0
for p in $programs; do
  for l in $levels; do
    for v in $variants; do
      key="$p.$l.$v"
      id=${id_of[$key]:-}
      class=ok detail=""
      if [ -z "$id" ]; then
        class=build detail=$(tail -n 3 "$out/exe/$key.exe.log" | tr '\n' ' ')
      else
        img="$out/img/$id"
        for a in x86_64 aarch64; do
          if [ "$class" = ok ] && [ -e "$img.$a.fail" ]; then
            class=compile detail=$(cat "$img.$a.fail")
          fi
        done
        if [ "$class" = ok ] && [[ " ${compile_only[*]} " == *" $p "* ]]; then
          class=checked
        elif [ "$class" = ok ]; then
          if [[ $kernels == *" $p "* ]]; then
            want="Guest ExitProcess code: $(cat "$out/native/$p.out")"
            got=$(grep -m1 '^Guest ExitProcess code:' "$img.$arch.out" || true)
          else
            ref=${id_of[$p.2.s]:-}
            want=$( [ -n "$ref" ] && cat "$out/img/$ref.$arch.out" 2>/dev/null || echo "no reference")
            got=$(cat "$img.$arch.out")
          fi
          if [ "$want" != "$got" ]; then
            status=$(sed -n 's/^status //p' "$img.$arch.out")
            if grep -q 'unhandled instruction\|^Exit reason: UnsupportedInstruction' "$img.$arch.out" "$img.$arch.err"; then
              class=unhandled detail=$(grep -h -m1 'unhandled instruction' "$img.$arch.out" "$img.$arch.err" || true)
            elif [ "$status" = 124 ] || [ "$status" = 137 ]; then
              class=hang detail="no exit after ${run_timeout} s"
            elif [ "$status" -ge 128 ] || grep -q '^Exit reason: \(UnmappedTarget\|HostTrap\|GuestException\|Longjmp\)' "$img.$arch.out"; then
              class=crash detail="$(grep -m1 '^Exit reason' "$img.$arch.out" || echo "status $status")"
            else
              class=wrong detail="see $img.$arch.out"
            fi
          fi
        fi
      fi
      reason=$(known_reason "$p" "$l.$v")
      if [ -n "$reason" ]; then
        if [ "$class" = ok ]; then
          echo "corpus: $key ($arch) is known to fail ($reason) but passed: remove it from the list"
        else
          class="known-$class"
        fi
      elif [ "$class" != ok ] && [ "$class" != checked ] && [ "$class" != unhandled ]; then
        echo "corpus: $key ($arch): $class: $detail"
        failed=1
      fi
      echo "$l $p $v $class" >>"$results"
    done
  done
done

echo "corpus ($arch): $(echo "$programs" | wc -w) programs, variants \"$variants\"; distinct builds compiled: $compiled;" \
  "build ${t_build} s, compile ${t_compile} s, run ${t_run} s, total $(($(date +%s) - start)) s (${jobs} jobs)"
printf '%-6s %6s %6s %8s %8s %6s %6s %6s %10s %6s\n' level cases ran_ok checked compile crash wrong hang unhandled known
for l in $levels; do
  awk -v l="$l" '$1 == l { n++; c[$4]++ }
    END { k = 0; for (x in c) if (x ~ /^known/) k += c[x]
          printf "-O%-4s %6d %6d %8d %8d %6d %6d %6d %10d %6d\n", l, n, c["ok"], c["checked"], c["compile"] + c["build"], c["crash"],
                 c["wrong"], c["hang"], c["unhandled"], k }' "$results"
done
exit $failed
