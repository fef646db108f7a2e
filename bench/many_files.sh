#!/usr/bin/env bash
# Many files at once from one back end to another, each in its own network namespace: 2,000
# files of 1 KiB and 200 of 1 MiB (or the counts given), each set against a tar of its folder
# through one plain TCP connection between the same namespaces; several runs, then min / median
# / max of each figure per set. Needs root. Builds what it runs in build/bench-release (Release,
# with the namespace harness).
#
#   bench/many_files.sh [runs, default 3] [small files, default 2000] [1 MiB files, default 200]
#
# TAVIRIN_BENCH_CPUS: the cores the runs are pinned to (taskset's list, e.g. 4-7).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
small=${2:-2000}
large=${3:-200}
command -v tar >/dev/null || { apt-get update -qq && apt-get install -y -qq tar; }
source bench/namespace_bench.sh
build_namespace_bench many_files.sh many_files_bench
pin=()
if [ -n "${TAVIRIN_BENCH_CPUS:-}" ]; then pin=(taskset -c "$TAVIRIN_BENCH_CPUS"); fi
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
for run in $(seq 1 "$runs"); do
  echo "== run $run of $runs"
  "${pin[@]}" "$dir/bench/many_files_bench" "$small" "$large" | tee /dev/stderr | grep '^row:' >>"$rows"
done 2>&1
# Each figure's min / median / max over the runs, per set (the rows name their fields).
for set in 1KiB 1MiB; do
  echo "== $runs runs, $set files: min / median / max"
  for field in load files_per_s plain_files_per_s ratio cpu_a cpu_b rss_a rss_b; do
    grep " set $set " "$rows" |
      awk -v f="$field" '{ for (i = 2; i < NF; i += 2) if ($i == f) print $(i + 1) }' |
      sort -g | awk -v f="$field" '{ v[NR] = $1 } END {
        printf "  %-18s %9.3f %9.3f %9.3f\n", f, v[1], v[int((NR + 1) / 2)], v[NR] }'
  done
done
