#!/usr/bin/env bash
# Makes the AArch64 test sysroot: Debian's arm64 Mesa (EGL, GLES, the DRI driver), SDL2 and
# FFmpeg libraries with the libc, libstdc++ and libgcc they were built against, so that
# `qemu-aarch64 -L <sysroot>` pairs one loader with one libc. The packages are fetched with a
# private apt configuration (own state, cache and an empty status file) and unpacked with
# `dpkg -x`; nothing is installed into the system.
#
# Usage: make-aarch64-sysroot.sh <sysroot-dir>   (does nothing when the sysroot is complete)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/private-apt.sh"

out=${1:?usage: make-aarch64-sysroot.sh <sysroot-dir>}
packages=(
  libc6 libstdc++6 libgcc-s1
  libegl1 libgles2 libegl-mesa0 libgl1-mesa-dri
  libsdl2-2.0-0
  libavformat59 libavcodec59 libavutil57
)

stamp="$out/.complete"
want="${packages[*]}"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi

work="$out.apt"
rm -rf "$out" "$work"
mkdir -p "$out"
private_apt "$work" 'APT::Architecture "arm64";' 'APT::Architectures { "arm64"; };' \
  'APT::Install-Recommends "false";' 'APT::Install-Suggests "false";'

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat > "$work/etc/sources.list" <<EOF
deb [arch=arm64 signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb [arch=arm64 signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb [arch=arm64 signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
EOF

export APT_CONFIG="$work/apt.conf"
echo "AArch64 test sysroot: fetching ${#packages[@]} packages and their dependencies"
apt-get -q update > "$work/update.log"
apt-get -q -y install --download-only "${packages[@]}" > "$work/install.log"

count=0
for deb in "$work"/cache/archives/*.deb; do
  dpkg -x "$deb" "$out"
  count=$((count + 1))
done

echo "$want" > "$stamp"
rm -rf "$work"
echo "AArch64 test sysroot: $count packages in $out ($(du -sh "$out" | cut -f1))"
