#!/bin/sh
# scripts/deps against a made-up package database (a stand-in dpkg-query)
# and a stand-in apt-get that records what it is asked for: a package counts
# as present when it is installed or an installed package provides its name
# (with or without a version), and apt-get runs only for what is missing.
# usage: deps_check.sh SOURCE_DIR SCRATCH_DIR
set -eu
src=$1 dir=$2
rm -rf "$dir" && mkdir -p "$dir/bin"
need=$(sed -n 's/^need=(\(.*\) \${RIMORA_DEPS_EXTRA.*/\1/p' "$src/scripts/deps")
[ -n "$need" ] || { echo "no need=( list in scripts/deps"; exit 1; }
cat >"$dir/bin/dpkg-query" <<STUB
#!/bin/sh
cat "$dir/db"
STUB
cat >"$dir/bin/apt-get" <<STUB
#!/bin/sh
echo "\$*" >>"$dir/apt.calls"
STUB
printf '#!/bin/sh\nexec "$@"\n' >"$dir/bin/sudo"
chmod +x "$dir/bin/dpkg-query" "$dir/bin/apt-get" "$dir/bin/sudo"

failed=0
# case LABEL EXTRA WANT: the database is $dir/db; WANT is what apt-get must
# be asked to install ("" for no call at all).
case_() {
  rm -f "$dir/apt.calls"
  PATH="$dir/bin:$PATH" RIMORA_DEPS_EXTRA="$2" "$src/scripts/deps" >/dev/null
  got=$(sed -n 's/^install -y -qq //p' "$dir/apt.calls" 2>/dev/null || true)
  if [ "$got" != "$3" ]; then
    echo "FAIL: $1: apt-get installs '$got', not '$3'"
    failed=$((failed + 1))
  fi
}
installed() { for p in $need; do echo "ii |$p|"; done; }

{ installed; echo "ii |mawk|awk"; echo "ii |libclang-rt-14-dev|libclang-rt-dev (= 1:14.0.6), libclang-rt-x"; } >"$dir/db"
case_ "all installed, virtual names provided" "awk libclang-rt-dev libclang-rt-x" ""
installed | grep -v '|cmake|' >"$dir/db"
echo "rc |valgrind|" >>"$dir/db"
case_ "one missing, one removed" "valgrind" "cmake valgrind"
installed | grep -v '|python3|' >"$dir/db"
echo "ii |python3.11|python3-minimal-ish" >>"$dir/db"
case_ "a name only a prefix of what is installed" "" "python3"
[ "$failed" -eq 0 ] && echo "scripts/deps: installs only what is missing"
exit "$failed"
