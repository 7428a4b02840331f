#!/bin/sh
# Installs the build into a scratch prefix and checks what the installed
# library and front end carry: no function of the test library (its hooks,
# the reference writers and blur) and no stb writer symbol in librimora.so;
# the eight rimora_ functions as its whole dynamic interface, and as the only
# global names of librimora.a where it is built; one version in the header,
# the library's file names and SONAME, and rimora-frame --version; and no
# RUNPATH in rimora-frame, which loads no library of ours.
# usage: installed_check.sh BUILD_DIR TEST_LIBRARY SCRATCH_DIR
set -eu
build=$1 testlib=$2 dir=$3
rm -rf "$dir" && mkdir -p "$dir"
prefix="$dir/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
so=$(ls "$prefix"/lib*/librimora.so.1)
failed=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }

# Every symbol's demangled name; a stripped library could prove nothing.
nm -C "$so" | sed 's/^[0-9a-f]* *[A-Za-z] //' | sort -u >"$dir/names"
grep -q '^blur_layer(' "$dir/names" || fail "$so has no symbol table to check"

# The test library's own global functions, by their whole signature (the
# library has a codec_decode of another signature).
nm -C --defined-only "$testlib" | sed -n 's/^[0-9a-f]* T //p' | sort -u >"$dir/hooks"
test -s "$dir/hooks" || fail "no function found in $testlib"
found=$(grep -Fxf "$dir/hooks" "$dir/names" || true)
[ -z "$found" ] || fail "test code in $so: $found"
found=$(grep -E '^(stbi_write|stbiw|stbi_zlib_compress)' "$dir/names" || true)
[ -z "$found" ] || fail "stb writer in $so: $found"

want="rimora_cleanup rimora_init rimora_last_error rimora_padding rimora_rounded rimora_shadow rimora_sides rimora_solid "
exports=$(nm -D --defined-only "$so" | awk '{print $NF}' | sort | tr '\n' ' ')
[ "$exports" = "$want" ] || fail "exports are '$exports', not '$want'"
archive=$(dirname "$so")/librimora.a
if [ -e "$archive" ]; then
  globals=$(nm -g --defined-only "$archive" | awk 'NF == 3 {print $3}' | sort | tr '\n' ' ')
  [ "$globals" = "$want" ] || fail "librimora.a's global names are '$globals', not '$want'"
fi

# One version: the header's macros, the file names, the SONAME, the front end.
header="$prefix/include/rimora.h"
macro() { sed -n "s/^#define RIMORA_VERSION_$1 \"\{0,1\}\([0-9.]*\)\"\{0,1\}$/\1/p" "$header"; }
version=$(macro STRING)
[ "$version" = "$(macro MAJOR).$(macro MINOR).$(macro PATCH)" ] || fail "rimora.h: version '$version'"
test -e "$(dirname "$so")/librimora.so.$version" || fail "no librimora.so.$version"
soname=$(readelf -d "$so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "librimora.so.$(macro MAJOR)" ] || fail "SONAME '$soname' for version $version"
said=$(RIMORA_CPU= "$prefix/bin/rimora-frame" --version)
case "$said" in
  "rimora-frame $version (cpu: "*) ;;
  *) fail "rimora-frame --version says '$said', the header $version" ;;
esac

if readelf -d "$prefix/bin/rimora-frame" | grep -qE 'RUNPATH|RPATH'; then
  fail "rimora-frame carries a run path: $(readelf -d "$prefix/bin/rimora-frame" | grep -E 'RUNPATH|RPATH')"
fi
[ "$failed" -eq 0 ] && echo "installed library and front end: clean, version $version"
exit "$failed"
