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
run_bench_rows "$runs" "$dir/bench/many_files_bench" "$small" "$large"
# Each figure's min / median / max over the runs, per set (the rows name their fields).
for set in 1KiB 1MiB; do
  echo "== $runs runs, $set files: min / median / max"
  grep " set $set " "$rows" | summarize_rows 18 load files_per_s plain_files_per_s ratio cpu_a cpu_b rss_a rss_b
done
