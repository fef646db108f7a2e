#!/usr/bin/env bash
# Whole-program throughput of one file (1 GiB unless given in MiB) from one back end to
# another, each in its own network namespace, against a plain TCP copy between the same
# namespaces; several runs, then min / median / max of each figure. Needs root. Builds what it
# runs in build/bench-release (Release, with the namespace harness).
#
#   bench/whole_program.sh [runs, default 5] [size in MiB, default 1024]
#
# TAVIRIN_BENCH_CPUS: the cores the runs are pinned to (taskset's list, e.g. 4-7); on a shared
# machine this keeps the runs off the cores others compile on, and the figures comparable.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
mib=${2:-1024}
source bench/namespace_bench.sh
build_namespace_bench whole_program.sh whole_program_bench
pin=()
if [ -n "${TAVIRIN_BENCH_CPUS:-}" ]; then pin=(taskset -c "$TAVIRIN_BENCH_CPUS"); fi
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
for run in $(seq 1 "$runs"); do
  echo "== run $run of $runs"
  "${pin[@]}" "$dir/bench/whole_program_bench" "$mib" | tee /dev/stderr | grep '^row:' >>"$rows"
done 2>&1
# Each figure's min / median / max over the runs (the rows name their fields).
echo "== $runs runs of $mib MiB: min / median / max"
for field in load back_ends_MBps plain_MBps ratio cpu_a cpu_b cpu_plain rss_a rss_b; do
  awk -v f="$field" '{ for (i = 2; i < NF; i += 2) if ($i == f) print $(i + 1) }' "$rows" |
    sort -g | awk -v f="$field" '{ v[NR] = $1 } END {
      printf "  %-15s %9.3f %9.3f %9.3f\n", f, v[1], v[int((NR + 1) / 2)], v[NR] }'
done
