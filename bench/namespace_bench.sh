# Sourced by the scripts of the benches that run back ends in network namespaces.
#
#   build_namespace_bench <script name> <bench target>
#
# Stops unless run as root (network namespaces need it), then builds the bench and backend_host
# in build/bench-release (Release, with the namespace harness) and sets $dir to that folder.
build_namespace_bench() {
  local script=$1 target=$2
  dir=build/bench-release
  if [ "$(id -u)" -ne 0 ]; then
    echo "$script: network namespaces need root" >&2
    exit 1
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIRIN_TESTS=ON >/dev/null
  cmake --build "$dir" -j "${JOBS:-4}" --target "$target" backend_host
}

#   run_bench_rows <runs> <command...>
#
# Runs the command <runs> times, pinned to the cores TAVIRIN_BENCH_CPUS lists (taskset's list,
# e.g. 4-7) when it is set, shows each run's output and keeps its "row:" lines in the file $rows,
# removed when the script ends.
run_bench_rows() {
  local runs=$1 run pin=()
  shift
  if [ -n "${TAVIRIN_BENCH_CPUS:-}" ]; then pin=(taskset -c "$TAVIRIN_BENCH_CPUS"); fi
  rows=$(mktemp)
  trap 'rm -f "$rows"' EXIT
  for run in $(seq 1 "$runs"); do
    echo "== run $run of $runs"
    "${pin[@]}" "$@" | tee /dev/stderr | grep '^row:' >>"$rows"
  done 2>&1
}

#   summarize_rows <width> <field...> <rows
#
# Prints each field's min / median / max over the rows read (each row names its fields:
# "row: name value name value ..."), the names padded to <width>.
summarize_rows() {
  local width=$1 field input
  shift
  input=$(cat)
  for field in "$@"; do
    awk -v f="$field" '{ for (i = 2; i < NF; i += 2) if ($i == f) print $(i + 1) }' <<<"$input" |
      sort -g | awk -v f="$field" -v w="$width" '{ v[NR] = $1 } END {
        printf "  %-" w "s %9.3f %9.3f %9.3f\n", f, v[1], v[int((NR + 1) / 2)], v[NR] }'
  done
}
