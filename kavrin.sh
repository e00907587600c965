#!/usr/bin/env bash
# Runs a game: recompiles its executable when needed, then runs it.
#
#   ./kavrin.sh <game.exe> [kavrin-runtime options]
#   ./kavrin.sh                     # the bundled Direct3D 8 demo: about 3 seconds of frames
#
# Installs missing Debian packages (the list of test.sh) and builds the project into build/ when
# needed. The AOT image is kept in build/aot/, named after
# the executable's SHA-1, and made again only when the executable or the recompiler changed.
# The game directory defaults to the executable's folder (--game-dir overrides it).
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
build="$root/build"

"$root/test.sh" --install-only

targets=(kavrin-recomp kavrin-runtime)
demo=0
if [ $# -eq 0 ]; then
  demo=1
  targets+=(guest_demo)
fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target "${targets[@]}" >/dev/null

if [ "$demo" -eq 1 ]; then
  frame="$build/demo-frame.ppm"
  set -- "$build/tests/guest/demo.exe" --dump-frame "$frame"
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    # No display: SDL's offscreen driver renders through Mesa's EGL all the same.
    export SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy
    echo "kavrin: no game given and no display; running the demo program $1 offscreen" >&2
  else
    echo "kavrin: no game given; running the demo program $1" >&2
  fi
  echo "kavrin: its last frame goes to $frame" >&2
fi

exe=$1
shift
if [ ! -f "$exe" ]; then
  echo "kavrin: no such file: $exe" >&2
  exit 1
fi

case "$(uname -m)" in
  aarch64 | arm64) arch=aarch64 ;;
  *) arch=x86_64 ;;
esac

recomp="$build/bin/kavrin-recomp"
sha=$(sha1sum "$exe" | cut -d' ' -f1)
mkdir -p "$build/aot"
aot="$build/aot/$sha.$arch.aot"
if [ ! -f "$aot" ] || [ "$recomp" -nt "$aot" ]; then
  if ! "$recomp" compile "$exe" -o "$aot.tmp" --arch "$arch"; then
    rm -f "$aot.tmp"
    echo "kavrin: recompiling $exe failed" >&2
    exit 1
  fi
  mv "$aot.tmp" "$aot"
fi

exec "$build/bin/kavrin-runtime" "$exe" "$aot" "$@"
