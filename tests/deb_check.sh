#!/bin/sh
# Makes the Debian packages (cpack -G DEB) and checks them: the three
# packages and what each holds, then dpkg installs them, a program links and
# runs against them, and dpkg removes (no file left) and purges them.  The machine's own system is left alone: dpkg works on a private
# root and a private copy of the package database (so every dependency must
# be installed here, as on a box that has them), and the maintainer scripts'
# ldconfig is a stand-in that records its call.  Only root runs dpkg; others
# skip (77), as do machines without cpack or the dpkg tools.
# usage: deb_check.sh BUILD_DIR SOURCE_DIR SCRATCH_DIR
set -eu
build=$1 src=$2 dir=$3
[ "$(id -u)" -eq 0 ] || { echo "skipped: dpkg needs root"; exit 77; }
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "skipped: no $tool"; exit 77; }
done
rm -rf "$dir" && mkdir -p "$dir/root" "$dir/admin/updates" "$dir/admin/info" "$dir/bin"
(cd "$build" && cpack -G DEB -B "$dir/packages" >"$dir/cpack.log") || { cat "$dir/cpack.log"; exit 1; }
version=$(sed -n 's/^#define RIMORA_VERSION_STRING "\(.*\)"$/\1/p' "$src/src/rimora.h")
major=${version%%.*}
failed=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }

# Each package by name, with the files that make it.
has() {  # has PACKAGE FILE...
  deb="$dir/packages/$1_${version}_amd64.deb"
  [ -e "$deb" ] || { fail "no $deb"; return; }
  shift
  dpkg-deb -c "$deb" | awk '{print $6}' >"$dir/list"
  for f in "$@"; do grep -qx "./$f" "$dir/list" || fail "$(basename "$deb") lacks $f"; done
}
has "librimora$major" "usr/lib/librimora.so.$version" "usr/lib/librimora.so.$major"
has librimora-dev usr/include/rimora.h usr/lib/librimora.so usr/lib/pkgconfig/rimora.pc \
  usr/lib/cmake/rimora/rimoraConfig.cmake
has rimora-tools usr/bin/rimora-frame
# The Python package, where the build has it (component python).
packages="librimora-dev rimora-tools librimora$major"
pydir=usr/lib/python$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
if [ -e "$dir/packages/python3-rimora_${version}_amd64.deb" ]; then
  has python3-rimora "$pydir/dist-packages/rimora/__init__.py" "$pydir/dist-packages/rimora/py.typed"
  packages="$packages python3-rimora"
fi
[ "$(ls "$dir/packages"/*.deb | wc -l)" -eq "$(echo $packages | wc -w)" ] ||
  fail "packages: $(ls "$dir/packages")"
dpkg-deb -f "$dir/packages/librimora-dev_${version}_amd64.deb" Depends |
  grep -q "librimora$major (= $version)" || fail "librimora-dev does not depend on librimora$major"

# Install into the private root, use, remove.
cp /var/lib/dpkg/status "$dir/admin/status"
printf '#!/bin/sh\necho "ldconfig $*" >>"%s/ldconfig.calls"\n' "$dir" >"$dir/bin/ldconfig"
chmod +x "$dir/bin/ldconfig"
# The copied database lists no package's files: dpkg's warning about each is noise.
run_dpkg() {
  status=0
  PATH="$dir/bin:$PATH" dpkg --instdir="$dir/root" --admindir="$dir/admin" \
    --force-script-chrootless --log=/dev/null "$@" >"$dir/dpkg.out" 2>&1 || status=$?
  grep -v '^dpkg: warning: files list file' "$dir/dpkg.out" || true
  return "$status"
}
run_dpkg -i "$dir/packages"/*.deb >"$dir/install.log" || { cat "$dir/install.log"; fail "dpkg -i"; }
grep -q ldconfig "$dir/ldconfig.calls" 2>/dev/null || fail "installing did not run ldconfig"
"$dir/root/usr/bin/rimora-frame" --version | grep -q "^rimora-frame $version " || fail "rimora-frame --version"
lib="$dir/root/usr/lib"
cc "$src/tests/consumer/consumer.c" -o "$dir/consumer" \
  $(PKG_CONFIG_PATH="$lib/pkgconfig" pkg-config --cflags --libs rimora) || fail "no link against the packages"
/usr/bin/python3 -c 'import sys; open(sys.argv[1], "wb").write(b"P6 2 1 255\n" + bytes(6))' "$dir/in.ppm"
LD_LIBRARY_PATH="$lib" "$dir/consumer" "$dir/in.ppm" "$dir/out.png" || fail "the packaged library"
if [ -d "$dir/root/$pydir/dist-packages/rimora" ]; then
  PYTHONDONTWRITEBYTECODE=1 RIMORA_LIBRARY="$lib/librimora.so.$major" \
    PYTHONPATH="$dir/root/$pydir/dist-packages" \
    /usr/bin/python3 -c 'import rimora; rimora.rounded(*__import__("sys").argv[1:], 1)' \
    "$dir/in.ppm" "$dir/py.png" || fail "the packaged Python package"
  rm -f "$dir/py.png"
fi
run_dpkg -r $packages >"$dir/remove.log" ||
  { cat "$dir/remove.log"; fail "dpkg -r"; }
left=$(find "$dir/root" ! -type d)
[ -z "$left" ] || fail "left after removal: $left"
# A package with a removal script stays known until purged.
run_dpkg -P $packages >>"$dir/remove.log" ||
  { cat "$dir/remove.log"; fail "dpkg -P"; }
for p in $packages; do
  state=$(dpkg-query --admindir="$dir/admin" -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$state" = "not-installed" ] || [ -z "$state" ] || fail "$p is '$state' after removal"
done
[ "$failed" -eq 0 ] && echo "packages librimora$major, librimora-dev, rimora-tools $version: install and remove cleanly"
exit "$failed"
