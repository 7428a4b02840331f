#!/bin/sh
# Builds a small parent project that adds this tree with add_subdirectory:
# the parent's ctest lists its own test and none of rimora's, and its program
# links the library and frames a file.  Unoptimised, to build quickly.
# usage: subproject_check.sh SOURCE_DIR SCRATCH_DIR
set -eu
src=$1 dir=$2
rm -rf "$dir" && mkdir -p "$dir"
/usr/bin/python3 -c 'import sys; open(sys.argv[1], "wb").write(b"P6 2 1 255\n" + bytes(6))' "$dir/in.ppm"
cmake -S "$src/tests/subproject" -B "$dir/build" -DRIMORA_SOURCE_DIR="$src" \
  -DINPUT="$dir/in.ppm" -DCMAKE_BUILD_TYPE= >"$dir/configure.log"
listed=$(cd "$dir/build" && ctest -N | sed -n 's/^ *Test *#[0-9]*: //p' | tr '\n' ' ')
if [ "$listed" != "parent_frames " ]; then
  echo "the parent's ctest lists '$listed', not its one test"
  exit 1
fi
cmake --build "$dir/build" --target parent_consumer -j 2 >"$dir/build.log" || { cat "$dir/build.log"; exit 1; }
(cd "$dir/build" && ctest --output-on-failure)
echo "sub-project: builds, links, and lists the parent's test alone"
