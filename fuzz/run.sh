#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-19) and runs them one after the other, each on its seed
# corpus.
#   fuzz/run.sh [--runs N] [--time S] [--target T] [--build DIR] [--host-build DIR]
# --runs: executions per target (default 1000000); --time: a time limit per target in seconds
# as well; --target: one target only. Seeds come from the host build's guest test programs and
# AOT images (--host-build, default build/) and from fuzz/seeds/. The corpus each run grows is
# kept in the fuzz build (corpus/<target>); findings go to artifacts/<target>/ and fail the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
runs=1000000
time_limit=0
only=""
build="$root/build-fuzz"
host_build="$root/build"
while (($#)); do
  case "$1" in
    --runs) runs="$2"; shift 2 ;;
    --time) time_limit="$2"; shift 2 ;;
    --target) only="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --host-build) host_build="$2"; shift 2 ;;
    *) echo "usage: fuzz/run.sh [--runs N] [--time S] [--target T] [--build DIR] [--host-build DIR]" >&2; exit 2 ;;
  esac
done
targets=(pe aot discovery lift command_line text shader_cache shader_asm)
if [ -n "$only" ]; then
  [[ " ${targets[*]} " == *" $only "* ]] || { echo "unknown target: $only (${targets[*]})" >&2; exit 2; }
  targets=("$only")
fi

launcher=()
command -v ccache > /dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -G Ninja -S fuzz -B "$build" -DCMAKE_BUILD_TYPE= -DCMAKE_C_COMPILER=clang-19 \
  -DCMAKE_CXX_COMPILER=clang++-19 "${launcher[@]}" > /dev/null
if ! cmake --build "$build" -j "${KAVRIN_FUZZ_JOBS:-4}" -- $(printf 'fuzz-%s ' "${targets[@]}") > "$build/build.log" 2>&1; then
  echo "fuzz targets did not build:" >&2
  tail -n 40 "$build/build.log" >&2
  exit 1
fi

# Seeds: the guest programs (whole, and their code sections for the code targets), the AOT
# images the host build wrote, and the hand-made seeds.
seed_dir() {
  local t="$1" dir="$build/seeds/$1"
  rm -rf "$dir"
  mkdir -p "$dir"
  [ -d "fuzz/seeds/$t" ] && cp fuzz/seeds/"$t"/* "$dir"/ 2>/dev/null || true
  local guest="$host_build/tests/guest"
  [ -d "$guest" ] || return 0
  case "$t" in
    pe) cp "$guest"/*.exe "$dir"/ 2>/dev/null || true ;;
    aot) cp "$guest"/*.x86_64.aot "$dir"/ 2>/dev/null || true ;;
    discovery | lift)
      for exe in "$guest"/*.exe; do
        [ -e "$exe" ] || continue
        local out="$dir/$(basename "$exe" .exe).text"
        i686-w64-mingw32-objcopy -O binary --only-section=.text "$exe" "$out" 2>/dev/null || continue
        # The lifter target reads a leading architecture byte and at most 1 KiB of code.
        if [ "$t" = lift ]; then
          { printf '\0'; head -c 1024 "$out"; } > "$out.x86_64"
          { printf '\1'; head -c 1024 "$out"; } > "$out.aarch64"
          rm "$out"
        fi
      done ;;
  esac
}

status=0
for t in "${targets[@]}"; do
  seed_dir "$t"
  corpus="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  args=(-runs="$runs" -max_len=65536 -timeout=30 -rss_limit_mb=4096 -artifact_prefix="$artifacts/" -print_final_stats=1)
  ((time_limit > 0)) && args+=(-max_total_time="$time_limit")
  log="$build/$t.log"
  echo "== $t"
  if nice -n 10 "$build/fuzz-$t" "${args[@]}" "$corpus" "$build/seeds/$t" > "$log" 2>&1; then
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    echo "   ok: $execs executions, corpus $(ls "$corpus" | wc -l) files"
  else
    echo "   FINDING (see $log and $artifacts/):"
    grep -E 'ERROR|runtime error|SUMMARY' "$log" | head -5 | sed 's/^/   /'
    status=1
  fi
done
exit $status
