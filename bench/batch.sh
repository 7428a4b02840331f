#!/usr/bin/env bash
# Throughput of rimora-frame's many-file form against the number of workers
# (1, 2, 4, ... up to nproc), as a ratio to one worker, beside `xargs -P N`
# over one-file rimora-frame calls on the same files.
#
#   bench/batch.sh [BUILD_DIR [FILES [EFFECT ARGS...]]]
#
# BUILD_DIR (default build) holds rimora-frame and bench/rimora_bench, which
# writes the 3000x2000 photo-like benchmark image; FILES (default 64) copies
# of it as JPEG are framed, by default with `shadow 12 12 20 0 0 0` into
# JPEG.  Each configuration runs once; on a shared machine compare the ratios
# of one run.
set -euo pipefail
build=${1:-build}
files=${2:-64}
shift $(( $# < 2 ? $# : 2 ))
effect=("$@")
[ ${#effect[@]} -gt 0 ] || effect=(shadow 12 12 20 0 0 0)
frame=$(realpath "$build/rimora-frame")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/rimora_bench" once photo x "$work/photo.jpg"
mkdir "$work/in"
for i in $(seq -w 1 "$files"); do cp "$work/photo.jpg" "$work/in/p$i.jpg"; done
cat "$work"/in/*.jpg >/dev/null  # in the page cache before the first run

# shellcheck source=bench/timing.sh
source "$(dirname "$0")/timing.sh"
batch() { "$frame" -j "$1" -o "$work/out" "${effect[@]}" "$work"/in/*.jpg; }
one_file_calls() {
  printf '%s\n' "$work"/in/*.jpg |
    xargs -P "$1" -I{} sh -c 'f="$1"; shift; e="$1"; shift; exec "$0" "$e" "$f" "$OUT/${f##*/}" "$@"' \
      "$frame" {} "${effect[@]}"
}
export OUT="$work/out"

cores=$(nproc)
counts=()
for ((j = 1; j < cores; j *= 2)); do counts+=("$j"); done
counts+=("$cores")

echo "$files files of 3000x2000 JPEG, ${effect[*]} -> JPEG, nproc $cores"
printf '%4s  %9s %9s %8s   %9s %8s   %s\n' \
  "-j" "batch s" "files/s" "vs -j 1" "xargs s" "vs -P 1" "batch/xargs time"
base_b="" base_x=""
for j in "${counts[@]}"; do
  b=$(timed "$files" batch "$j")
  x=$(timed "$files" one_file_calls "$j")
  [ -n "$base_b" ] || { base_b=$b; base_x=$x; }
  awk -v j="$j" -v b="$b" -v x="$x" -v bb="$base_b" -v bx="$base_x" -v n="$files" 'BEGIN {
    printf "%4d  %9.2f %9.1f %7.2fx   %9.2f %7.2fx   %.2f\n", j, b, n / b, bb / b, x, bx / x, b / x }'
done
