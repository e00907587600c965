#!/usr/bin/env bash
# Frame rate of 1000 textured DrawPrimitiveUP quads per frame at 640 x 480 through the GLES
# backend (bench/d3d8_quads.c), with SDL's offscreen driver when there is no display (Mesa's
# llvmpipe then).
#
#   bench/d3d8_quads.sh [--build DIR] [--frames N]
#
# Prints the perf lines of the run, the mean frame rate of the lines after the first (which
# holds the start-up), the core count and the load average.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
frames=1500
bench_options d3d8_quads 2,10 build frames -- "$@"
bench_program "$work/quads.exe" -fno-tree-loop-distribute-patterns "$here/d3d8_quads.c" -lkernel32 -luser32 -ld3d8 -lgcc
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then export SDL_VIDEODRIVER=offscreen; fi
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
KAVRIN_PERF=1 SDL_AUDIODRIVER=dummy "$build/bin/kavrin-runtime" "$work/quads.exe" "$work/quads.aot" \
  --max-frames "$frames" >"$work/out" 2>"$work/err" || true
grep '^GLES3 stats' "$work/out" || { echo "d3d8_quads: no GLES backend in this run:" >&2; cat "$work/out" "$work/err" >&2; exit 1; }
grep '^\[kavrin-perf\] fps=' "$work/err" || true
awk -v cores="$(nproc)" -v before="$load_before" -v after="$(cut -d' ' -f1-3 /proc/loadavg)" '
  /^\[kavrin-perf\] fps=/ { n++; if (n > 1) { split($2, f, "="); sum += f[2]; m++ } }
  END {
    if (m) printf "1000 quads/frame at 640x480: %.1f fps (mean of %d perf lines)\n", sum / m, m
    else print "d3d8_quads: too few perf lines for a mean"
    printf "cores: %d, load average before: %s, after: %s\n", cores, before, after
  }' "$work/err"
