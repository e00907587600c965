#!/usr/bin/env bash
# Installs what is missing, builds everything (host, sanitizers, AArch64 cross build) and runs
# every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=$(nproc)

packages=(
  cmake ninja-build g++ libgtest-dev libgmock-dev pkg-config
  llvm-19-dev libzydis-dev
  gcc-mingw-w64-i686
  libunicorn-dev
  g++-aarch64-linux-gnu qemu-user
  csmith libcsmith-dev gcc-i686-linux-gnu libc6-dev-i386-cross
  libsdl2-dev libgles-dev libegl-dev libgl1-mesa-dri xvfb xauth libx11-dev xdotool
  libavformat-dev libavcodec-dev libavutil-dev ffmpeg
  glslang-tools
  clang-19 libfuzzer-19-dev libclang-rt-19-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
# kavrin.sh needs only the packages.
[ "${1:-}" = "--install-only" ] && exit 0

# Every test has its own time limit (tests/CMakeLists.txt); --timeout is the fallback for any
# test that would come without one.

# Host build: everything, with the guest test programs.
cmake -G Ninja -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

# Core and recompiler tests under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake -G Ninja -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKAVRIN_SANITIZE=ON \
  -DKAVRIN_GUEST_PROGRAMS=OFF -DKAVRIN_HOST_BUILD_DIR="$root/build"
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600

# AArch64: core and runtime built with the cross compiler, tests run under qemu-aarch64 with the
# test sysroot (made once, kept in the build tree).
cmake/make-aarch64-sysroot.sh "$root/build-aarch64/sysroot"
cmake -G Ninja -S . -B build-aarch64 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-toolchain.cmake" -DKAVRIN_HOST_BUILD_DIR="$root/build"
cmake --build build-aarch64 -j "$jobs"
ctest --test-dir build-aarch64 --output-on-failure -j "$jobs" --timeout 600

# Fuzzing smoke: every libFuzzer target for a few seconds on its seeds (the long runs are
# fuzz/run.sh's own).
if command -v clang++-19 > /dev/null; then
  fuzz/run.sh --runs 20000 --time 10 --build "$root/build-fuzz" --host-build "$root/build"
fi
