#!/usr/bin/env bash
# Files per second of rimora-frame's many-file form against the number of
# files (100, 1,000, 10,000 and 100,000 small 64x48 PNGs, and 64 photo-sized
# 3000x2000 JPEGs), beside `xargs -P` over one-file calls on the same files in
# the same run, with the many-file parent's peak resident memory.
#
#   bench/files.sh [BUILD_DIR [COUNTS]]
#
# BUILD_DIR (default build) holds rimora-frame and bench/rimora_bench (for the
# photo); COUNTS (default "100 1000 10000 100000") the small-file counts.  Both
# sides use -j/-P nproc and `solid 4 0 0 0` (small) or `shadow 12 12 20 0 0 0`
# (photos).  Each configuration runs once; compare the ratios of one run.
set -euo pipefail
build=${1:-build}
counts=${2:-100 1000 10000 100000}
frame=$(realpath "$build/rimora-frame")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=$(nproc)

# The small image: 64x48 of noise, framed once into a PNG.
{ printf 'P6\n64 48\n255\n'; head -c $((64 * 48 * 3)) /dev/urandom; } >"$work/small.ppm"
"$frame" padding "$work/small.ppm" "$work/small.png" 0 0 0 0
"$build/bench/rimora_bench" once photo x "$work/photo.jpg" >/dev/null

# Copies of a file (distinct files: the same file twice is framed once).
copies() {  # SOURCE COUNT DIR EXT
  mkdir -p "$3"
  python3 - "$1" "$2" "$3" "$4" <<'PY'
import shutil, sys
src, n, d, ext = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
data = open(src, 'rb').read()
for i in range(n):
    with open('%s/f%06d.%s' % (d, i, ext), 'wb') as f:
        f.write(data)
PY
}

# shellcheck source=bench/timing.sh
source "$(dirname "$0")/timing.sh"
# The many-file form over the list; a sampler beside it writes the parent's
# peak RSS (kB, from /proc) to $work/peak without slowing or delaying it.
batch() {  # LIST EFFECT...
  local list=$1
  shift
  "$frame" -q -j "$jobs" -o "$work/out" --files-from "$list" "$@" &
  local pid=$!
  (peak=0
   while kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) && [ -n "$kb" ]; do
     [ "$kb" -gt "$peak" ] && { peak=$kb; echo "$peak" >"$work/peak"; }
     sleep 0.05
   done) &
  local sampler=$!
  local status=0
  wait "$pid" || status=$?
  kill "$sampler" 2>/dev/null || true  # not waited for: its sleep is not the run's time
  return "$status"
}
one_file_calls() {  # LIST EFFECT...
  local list=$1
  shift
  xargs -P "$jobs" -I{} sh -c 'f="$1"; shift; e="$1"; shift; exec "$0" "$e" "$f" "$OUT/${f##*/}" "$@"' \
    "$frame" {} "$@" <"$list"
}
export OUT="$work/out"

echo "nproc $jobs; -j/-P $jobs on both sides"
printf '%-22s %9s %10s %9s %10s %8s %10s\n' "files" "batch s" "files/s" "xargs s" "files/s" \
  "speedup" "parent kB"
row() {  # LABEL COUNT DIR EXT EFFECT...
  local label=$1 count=$2 d=$3 ext=$4
  shift 4
  find "$d" -name "*.$ext" | sort >"$work/list"
  xargs cat <"$work/list" >/dev/null  # in the page cache before the first run
  local b x
  echo 0 >"$work/peak"
  b=$(timed "$count" batch "$work/list" "$@")
  x=$(timed "$count" one_file_calls "$work/list" "$@")
  awk -v l="$label" -v n="$count" -v b="$b" -v x="$x" -v p="$(cat "$work/peak")" 'BEGIN {
    printf "%-22s %9.2f %10.0f %9.2f %10.0f %7.2fx %10d\n", l, b, n / b, x, n / x, x / b, p }'
}
for n in $counts; do
  rm -rf "$work/small"
  copies "$work/small.png" "$n" "$work/small" png
  row "$n x 64x48 PNG" "$n" "$work/small" png solid 4 0 0 0
done
rm -rf "$work/small"
copies "$work/photo.jpg" 64 "$work/photos" jpg
row "64 x 3000x2000 JPEG" 64 "$work/photos" jpg shadow 12 12 20 0 0 0
