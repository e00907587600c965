# Sourced by the bench scripts: their options, work directory, guest program build and result.
# The script sets its defaults first (build, runs, ...), then calls bench_options.
here=$(cd "$(dirname "$0")" && pwd)
build="$(dirname "$here")/build"
case "$(uname -m)" in aarch64 | arm64) arch=aarch64 ;; *) arch=x86_64 ;; esac

# bench_options NAME HELP_LINES OPTION... -- "$@": `--OPTION value` sets the variable OPTION;
# -h prints the script's lines HELP_LINES (its usage comment).
bench_options() {
  local name=$1 help=$2 known=" "
  shift 2
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do known+="$1 "; shift; done
  [ $# -gt 0 ] && shift
  bench_name=$name
  while [ $# -gt 0 ]; do
    case "$1" in
      -h | --help) sed -n "${help}p" "$0"; exit 0 ;;
    esac
    local option=${1#--}
    if [ "$option" = "$1" ] || [[ "$known" != *" $option "* ]]; then
      echo "$name: unknown option $1" >&2; exit 2
    fi
    [ $# -ge 2 ] || { echo "$name: $1 needs a value" >&2; exit 2; }
    printf -v "$option" '%s' "$2"
    shift 2
  done
  for tool in "$build/bin/kavrin-recomp" "$build/bin/kavrin-runtime"; do
    [ -x "$tool" ] || { echo "$name: missing $tool (build the project first)" >&2; exit 1; }
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/kavrin-$name.XXXXXX")
  trap 'rm -rf "$work"' EXIT
}

# bench_program EXE MINGW-ARGUMENTS...: builds a guest program without the C start-up files
# (entry _entry@0) and recompiles it for $arch into EXE's name with .aot.
bench_program() {
  local exe=$1
  shift
  i686-w64-mingw32-gcc -O2 -s -nostdlib -e _entry@0 -o "$exe" "$@"
  "$build/bin/kavrin-recomp" compile "$exe" -o "${exe%.exe}.aot" --arch "$arch" >"${exe%.exe}.compile" 2>&1 ||
    { echo "$bench_name: recompiling $exe failed:" >&2; cat "${exe%.exe}.compile" >&2; exit 1; }
}

# bench_run EXE OUT [ARGUMENTS...]: runs the recompiled program headless, its output in OUT.
# The guest's exit code is its result, not a failure.
bench_run() {
  local exe=$1 out=$2
  shift 2
  "$build/bin/kavrin-runtime" "$exe" "${exe%.exe}.aot" --headless "$@" >"$out" || true
}

# bench_exit_code OUT: the code the guest passed to ExitProcess, or nothing.
bench_exit_code() { sed -n 's/^Guest ExitProcess code: \([0-9]*\)$/\1/p' "$1"; }
