#!/usr/bin/env bash
# Whole-program throughput of one file (1 GiB unless given in MiB) from one back end to
# another, then from one desktop program to another, each in its own network namespace, against
# a plain TCP copy between the same namespaces (socat, 1 MiB buffer); several runs, then min /
# median / max of each figure. Needs root and socat. Builds what it runs in build/bench-release
# (Release, with the namespace harness).
#
#   bench/whole_program.sh [runs, default 5] [size in MiB, default 1024]
#
# TAVIRIN_BENCH_CPUS: the cores the runs are pinned to (taskset's list, e.g. 4-7); on a shared
# machine this keeps the runs off the cores others compile on, and the figures comparable.
# TAVIRIN_BENCH_BACKEND_HOST, TAVIRIN_BENCH_PROGRAM: another build's backend_host and desktop
# program (frontend/ui/tavirin) to measure instead of this one's.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
mib=${2:-1024}
source bench/namespace_bench.sh
build_namespace_bench whole_program.sh whole_program_bench
run_bench_rows "$runs" "$dir/bench/whole_program_bench" "$mib"
# Each figure's min / median / max over the runs (the rows name their fields).
echo "== $runs runs of $mib MiB: min / median / max"
summarize_rows 15 load back_ends_MBps programs_MBps plain_MBps ratio program_ratio cpu_a cpu_b \
  prog_cpu_a prog_cpu_b cpu_plain rss_a rss_b prog_rss_a prog_rss_b <"$rows"
