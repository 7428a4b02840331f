# Timing for the front end's benchmark scripts (sourced; $work must be set).
now() { date +%s.%N; }
# Seconds a command takes, its output discarded, after which $work/out must
# hold COUNT files.
timed() {  # COUNT COMMAND...
  local count=$1 t0 t1
  shift
  rm -rf "$work/out" && mkdir "$work/out"
  t0=$(now)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  t1=$(now)
  [ "$(find "$work/out" -type f | wc -l)" -eq "$count" ] || { echo "missing outputs: $*" >&2; exit 1; }
  echo "$t0 $t1" | awk '{ printf "%.3f", $2 - $1 }'
}
