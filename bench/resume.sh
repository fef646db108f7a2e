#!/usr/bin/env bash
# Whole-program time of a resumed send (4 GiB unless given in MiB, resumed at about half) from
# one back end to another, each in its own network namespace, over the gRPC peer service
# unless "api2" is given; several runs, then min / median / max of each figure. Needs root (and
# nft for the gRPC peer service). Builds what it runs in build/bench-release (Release, with the
# namespace harness).
#
#   bench/resume.sh [runs, default 3] [size in MiB, default 4096] [grpc|api2, default grpc]
#                   [another build's backend_host, to compare]
#
# TAVIRIN_BENCH_CPUS: the cores the runs are pinned to (taskset's list, e.g. 4-7).
# TAVIRIN_BENCH_SLOW_MIB_S: the sender reads the bytes below the first send's pause at this pace
# when it resumes (a slow source), or with TAVIRIN_BENCH_SLOW_RECEIVER=1 the receiver reads its partial
# file at this pace instead (a slow disk under the receiver); TAVIRIN_BENCH_TAIL_KIB: the file is
# this many KiB longer, and the send is paused with that tail left, not at half; TAVIRIN_BENCH_RESUME_LIMIT: how long the
# resume may take, in seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
mib=${2:-4096}
protocol=${3:-grpc}
source bench/namespace_bench.sh
build_namespace_bench resume.sh resume_bench
run_bench_rows "$runs" "$dir/bench/resume_bench" "$mib" "$protocol" ${4:+"$4"}
echo "== $runs runs of $mib MiB over $protocol: min / median / max"
summarize_rows 10 seconds read_gib cpu_a <"$rows"
