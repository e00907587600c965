# Sourced by the scripts that fetch Debian packages without touching the system's apt:
# `private_apt DIR [LINE...]` makes DIR an apt root of its own (state, cache, an empty status
# file, its own sources and preferences) and writes DIR/apt.conf, the given lines first. The
# caller writes the sources and points APT_CONFIG at DIR/apt.conf.
private_apt() {
  local dir=$1
  shift
  mkdir -p "$dir/state/lists/partial" "$dir/cache/archives/partial" "$dir/etc/apt.conf.d" \
    "$dir/etc/sources.list.d" "$dir/etc/preferences.d"
  : >"$dir/state/status"
  {
    if [ $# -gt 0 ]; then printf '%s\n' "$@"; fi
    cat <<EOF
Dir::State "$dir/state";
Dir::State::status "$dir/state/status";
Dir::Cache "$dir/cache";
Dir::Etc::SourceList "$dir/etc/sources.list";
Dir::Etc::SourceParts "$dir/etc/sources.list.d";
Dir::Etc::Parts "$dir/etc/apt.conf.d";
Dir::Etc::Preferences "$dir/etc/preferences";
Dir::Etc::PreferencesParts "$dir/etc/preferences.d";
Debug::NoLocking "true";
EOF
  } >"$dir/apt.conf"
}
