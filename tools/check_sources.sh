#!/usr/bin/env bash
# check_sources.sh ROOT LISTED FOLDER...: names every .c and .cpp file under ROOT/FOLDER... that
# LISTED (paths relative to ROOT, one a line, written when the build is configured) does not
# hold, and fails if there is any. Such a file is built by no target, so its code and its tests
# would silently never run.
set -euo pipefail
root=$1 listed=$2
shift 2
cd "$root"
missing=$(find "$@" -type f \( -name '*.c' -o -name '*.cpp' \) | LC_ALL=C sort | LC_ALL=C comm -23 - <(LC_ALL=C sort -u "$listed"))
if [ -n "$missing" ]; then
  echo "Sources that no target builds (add each to its folder's list; see README, \"Adding a source file\"):" >&2
  echo "$missing" | sed 's/^/  /' >&2
  exit 1
fi
echo "every source under $* is built"
