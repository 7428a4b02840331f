#!/bin/sh
# Installs the build into a scratch prefix, then builds and runs the consumer
# twice: found through pkg-config, and through find_package(rimora); where
# librimora.a is installed, twice more, linked with it.
# usage: consumer_check.sh BUILD_DIR SOURCE_DIR SCRATCH_DIR
set -eu
build=$1 src=$2 dir=$3
rm -rf "$dir" && mkdir -p "$dir"
prefix="$dir/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(ls -d "$prefix"/lib*/ | head -n 1)
test -L "$libdir/librimora.so" && test -e "$libdir/librimora.so.1"

# The input: a 2x1 PNG made by the installed front end from a generated file.
/usr/bin/python3 - "$dir/in.ppm" <<'PY'
import sys
open(sys.argv[1], "wb").write(b"P6 2 1 255\n" + bytes([200, 10, 10, 10, 10, 200]))
PY

check() {  # the output must be a 8x7 PNG
  /usr/bin/python3 - "$1" <<'PY'
import struct, sys
d = open(sys.argv[1], "rb").read()
assert d[:8] == b"\x89PNG\r\n\x1a\n", "not PNG"
assert struct.unpack(">II", d[16:24]) == (8, 7), struct.unpack(">II", d[16:24])
PY
}

PKG_CONFIG_PATH="$libdir/pkgconfig" cc "$src/tests/consumer/consumer.c" -o "$dir/by-pkgconfig" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs rimora) -Wl,-rpath,"$libdir"
"$dir/by-pkgconfig" "$dir/in.ppm" "$dir/a.png"
check "$dir/a.png"

# The static library, where it is built: pkg-config's private libraries
# complete the link, and the program loads no library of ours.
if [ -e "$libdir/librimora.a" ]; then
  PKG_CONFIG_PATH="$libdir/pkgconfig" cc "$src/tests/consumer/consumer.c" -o "$dir/by-static" \
    $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags rimora) -Wl,--as-needed \
    "$libdir/librimora.a" $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --static --libs rimora)
  ! readelf -d "$dir/by-static" | grep -q 'librimora' || { echo "by-static loads librimora"; exit 1; }
  "$dir/by-static" "$dir/in.ppm" "$dir/s.png"
  check "$dir/s.png"
  cmake -S "$src/tests/consumer" -B "$dir/cmake-static" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCONSUMER_STATIC=ON >/dev/null
  cmake --build "$dir/cmake-static" >/dev/null
  ! readelf -d "$dir/cmake-static/consumer" | grep -q 'librimora' || { echo "rimora_static loads librimora"; exit 1; }
  "$dir/cmake-static/consumer" "$dir/in.ppm" "$dir/t.png"
  check "$dir/t.png"
fi

cmake -S "$src/tests/consumer" -B "$dir/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$dir/cmake-build" >/dev/null
"$dir/cmake-build/consumer" "$dir/in.ppm" "$dir/b.png"
check "$dir/b.png"

"$prefix/bin/rimora-frame" --version
"$prefix/bin/rimora-frame" padding "$dir/in.ppm" "$dir/c.png" 3 0 0 0
check "$dir/c.png"
echo "every consumer built, ran and wrote its 8x7 PNG"
