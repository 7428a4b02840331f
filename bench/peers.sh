#!/usr/bin/env bash
# rimora-frame's many-file form beside its peers, in one run on the same
# CPUs at the same number of workers: `xargs -P` over one-file rimora-frame
# calls, the Python package's frame_many, and `parallel -X mogrify` when
# ImageMagick and GNU parallel are installed.  Then the cost of
# --auto-orient on a photo whose EXIF Orientation is 6 against the same
# photo untagged (one-file calls, RUNS x 3 each, median).  Two sets: many small PNGs
# (64x48) and photo-sized JPEGs (5120x2880 when ImageMagick can make them,
# else 3000x2000), each framed with `solid 4 0 0 0` (mogrify: -border 4)
# into the input's own format.  Also the per-file cost of rimora-frame from
# 100 small files up to the largest count, as a ratio to the smallest.
#
#   bench/peers.sh [BUILD_DIR [JOBS [SMALL [PHOTOS [RUNS]]]]]
#
# BUILD_DIR (default build) holds rimora-frame, librimora.so and
# bench/rimora_bench; JOBS (default 2) workers on each side, all of them
# pinned to the first JOBS CPUs this shell may use; SMALL (default 10000)
# and PHOTOS (default 60) the sets' sizes; RUNS (default 3) runs of each,
# reported as min / median seconds.  On a shared machine compare the ratios.
set -euo pipefail
build=$(realpath "${1:-build}")
jobs=${2:-2}
small=${3:-10000}
photos=${4:-60}
runs=${5:-3}
frame="$build/rimora-frame"
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpus=$(python3 -c "import os; print(','.join(map(str, sorted(os.sched_getaffinity(0))[:$jobs])))")
pin=(taskset -c "$cpus")
magick=$(command -v mogrify-im6.q16 || true)
convert=$(command -v convert-im6.q16 || true)
parallel=$(command -v parallel || true)

# The inputs: distinct copies (the same file twice is framed once).
copies() {  # SOURCE COUNT DIR
  mkdir -p "$3"
  python3 - "$1" "$2" "$3" <<'PY'
import os, shutil, sys
src, n, d = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ext = os.path.splitext(src)[1]
data = open(src, 'rb').read()
for i in range(n):
    with open('%s/f%06d%s' % (d, i, ext), 'wb') as f:
        f.write(data)
PY
}
{ printf 'P6\n64 48\n255\n'; head -c $((64 * 48 * 3)) /dev/urandom; } >"$work/small.ppm"
"$frame" padding "$work/small.ppm" "$work/small.png" 0 0 0 0
"$build/bench/rimora_bench" once photo x "$work/photo.jpg" >/dev/null
size=3000x2000
if [ -n "$convert" ]; then
  "$convert" "$work/photo.jpg" -resize '5120x2880!' -quality 92 "$work/big.jpg"
  mv "$work/big.jpg" "$work/photo.jpg"
  size=5120x2880
fi
copies "$work/small.png" "$small" "$work/small"
copies "$work/photo.jpg" "$photos" "$work/photos"

# shellcheck source=bench/timing.sh
source "$here/timing.sh"
export OUT="$work/out" RIMORA_LIBRARY="$build/librimora.so"
export PYTHONPATH="$here/../bindings/python${PYTHONPATH:+:$PYTHONPATH}"
many() {  # DIR
  "${pin[@]}" "$frame" -q -j "$jobs" -o "$OUT" --files-from <(find "$1" -type f | sort) solid 4 0 0 0
}
one_file_calls() {  # DIR
  find "$1" -type f | sort | "${pin[@]}" xargs -P "$jobs" -I{} \
    sh -c 'exec "$0" solid "$1" "$OUT/${1##*/}" 4 0 0 0' "$frame" {}
}
# frame_many's workers import the main script: it is a file.
cat >"$work/many.py" <<'PY'
import os, sys, rimora
if __name__ == "__main__":
    d, n = sys.argv[1], int(sys.argv[2])
    jobs = [("solid", os.path.join(d, f), os.path.join(os.environ["OUT"], f), 4, (0, 0, 0))
            for f in sorted(os.listdir(d))]
    sys.exit(1 if rimora.frame_many(jobs, processes=n) else 0)
PY
python_many() {  # DIR
  "${pin[@]}" python3 "$work/many.py" "$1" "$jobs"
}
mogrify_x() {  # DIR
  find "$1" -type f | sort | "${pin[@]}" "$parallel" -j "$jobs" -X \
    "$magick" -path "$OUT" -bordercolor black -border 4
}

# Min and median of RUNS timings.
stats() {  # COUNT COMMAND...
  local count=$1
  shift
  local all=()
  for ((r = 0; r < runs; r++)); do all+=("$(timed "$count" "$@")"); done
  printf '%s\n' "${all[@]}" | sort -n | awk '{ v[NR] = $1 } END { printf "%.2f %.2f", v[1], v[int((NR + 1) / 2)] }'
}

echo "-j/-P $jobs on CPUs $cpus; $runs runs each, min / median seconds"
printf '%-24s %15s %15s %15s %15s\n' set rimora-frame "xargs -P" frame_many "parallel -X mogrify"
row() {  # LABEL COUNT DIR
  local label=$1 count=$2 d=$3
  find "$d" -type f -exec cat {} + >/dev/null  # in the page cache before the first run
  local b x p m="- -"
  b=$(stats "$count" many "$d")
  x=$(stats "$count" one_file_calls "$d")
  p=$(stats "$count" python_many "$d")
  [ -z "$magick" ] || [ -z "$parallel" ] || m=$(stats "$count" mogrify_x "$d")
  printf '%-24s %15s %15s %15s %15s\n' "$label" "${b/ / / }" "${x/ / / }" "${p/ / / }" "${m/ / / }"
  awk -v b="${b#* }" -v x="${x#* }" -v p="${p#* }" -v m="${m#* }" 'BEGIN {
    printf "%-24s %15s %14.2fx %14.2fx %14s\n", "  (median) speedup", "", x / b, p / b, m == "-" ? "-" : sprintf("%.2fx", m / b) }'
}
row "$small x 64x48 PNG" "$small" "$work/small"
row "$photos x $size JPEG" "$photos" "$work/photos"

# --auto-orient: the photo with an EXIF block saying "turn clockwise" (6).
python3 - "$work/photo.jpg" "$work/turned.jpg" <<'PY'
import struct, sys
jpeg = open(sys.argv[1], 'rb').read()
tiff = b'MM\x00\x2a' + struct.pack('>I', 8) + struct.pack('>H', 1) + \
    struct.pack('>HHIHH', 0x0112, 3, 1, 6, 0) + struct.pack('>I', 0)
app1 = b'\xff\xe1' + struct.pack('>H', len(tiff) + 8) + b'Exif\x00\x00' + tiff
open(sys.argv[2], 'wb').write(jpeg[:2] + app1 + jpeg[2:])
PY
one_call() {  # IN
  "${pin[@]}" "$frame" --auto-orient solid "$1" "$OUT/o.jpg" 4 0 0 0
}
plain=$(runs=$((runs * 3)) stats 1 one_call "$work/photo.jpg")
turned=$(runs=$((runs * 3)) stats 1 one_call "$work/turned.jpg")
echo
awk -v p="${plain#* }" -v t="${turned#* }" -v s="$size" 'BEGIN {
  printf "--auto-orient, one %s JPEG: untagged %.3f s, turned %.3f s (median): %.2fx\n", s, p, t, t / p }'

# Per-file cost against the number of files (small PNGs), from 100 up.
echo
printf '%-10s %10s %12s %10s\n' files seconds "ms per file" "vs 100"
base=""
for n in 100 1000 10000 100000; do
  [ "$n" -le "$small" ] || [ "$n" -eq 100000 ] || continue
  rm -rf "$work/count"
  copies "$work/small.png" "$n" "$work/count"
  t=$(stats "$n" many "$work/count")
  t=${t#* }
  per=$(awk -v t="$t" -v n="$n" 'BEGIN { printf "%.4f", 1000 * t / n }')
  [ -n "$base" ] || base=$per
  awk -v n="$n" -v t="$t" -v p="$per" -v b="$base" 'BEGIN { printf "%-10d %10.2f %12.4f %9.2fx\n", n, t, p, p / b }'
done
