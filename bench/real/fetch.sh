# Sourced by the real-program benchmarks: `fetch PACKAGE` unpacks Debian's source package into
# $src (once) through a private apt configuration under $src/apt; the system's apt is untouched.
. "$(dirname "${BASH_SOURCE[0]}")/../../cmake/private-apt.sh"

fetch() {
  local package=$1 apt="$src/apt"
  if compgen -G "$src/$package-[0-9]*/" >/dev/null; then return; fi
  private_apt "$apt"
  cat >"$apt/etc/sources.list.d/debian.sources" <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  if [ ! -f "$apt/updated" ]; then
    APT_CONFIG="$apt/apt.conf" apt-get -q update >"$apt/update.log" 2>&1 ||
      { echo "real: apt-get update failed:" >&2; cat "$apt/update.log" >&2; exit 1; }
    touch "$apt/updated"
  fi
  (cd "$src" && APT_CONFIG="$apt/apt.conf" apt-get -q source "$package" >"$apt/$package.log" 2>&1) ||
    { echo "real: apt-get source $package failed:" >&2; cat "$apt/$package.log" >&2; exit 1; }
}
