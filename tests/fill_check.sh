#!/bin/sh
# Under AddressSanitizer: a truncated file decodes to the same bytes whatever
# fresh heap memory holds, so no stale heap bytes reach an output file.
# usage: fill_check.sh RIMORA_FRAME SCRATCH_DIR
set -eu
frame=$1
dir=$2
mkdir -p "$dir"
# An uncompressed 16x16 24-bit TGA cut off after a third of its pixels.
/usr/bin/python3 - "$dir/cut.tga" <<'PY'
import struct, sys
head = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, 16, 16, 24, 0)
open(sys.argv[1], "wb").write(head + bytes(range(256)) * 1)
PY
for fill in 0 170 85; do
  ASAN_OPTIONS="malloc_fill_byte=$fill:max_malloc_fill_size=1000000000" \
    "$frame" solid "$dir/cut.tga" "$dir/out-$fill.png" 1 0 0 0
done
cmp "$dir/out-0.png" "$dir/out-170.png"
cmp "$dir/out-0.png" "$dir/out-85.png"
echo "1 passed, 0 failed"
