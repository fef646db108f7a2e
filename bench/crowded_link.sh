#!/usr/bin/env bash
# Files to a peer behind a slow link, between two back ends each in its own network namespace
# (see bench/crowded_link.cpp): 24 files of 50,000 bytes at 64 kbit/s both ways, then one file
# whose data connection alone goes silent for 35 s. One run of each, or the scenarios given;
# with a second argument, another build's backend_host runs them too, for a before and after.
# Needs root (and nft for stall). Builds what it runs in build/bench-release (Release, with the
# namespace harness).
#
#   bench/crowded_link.sh [scenarios, default "files:24:50000:64kbit:3kb:1s stall"] [other backend_host]
#
# TAVIRIN_BENCH_CPUS: the cores the runs are pinned to (taskset's list, e.g. 4-7).
set -euo pipefail
cd "$(dirname "$0")/.."
scenarios=${1:-files:24:50000:64kbit:3kb:1s stall}
source bench/namespace_bench.sh
build_namespace_bench crowded_link.sh crowded_link_bench
for backend in "$dir/tests/netns/backend_host" ${2:+"$2"}; do
  for entry in $scenarios; do
    IFS=: read -r -a args <<<"$entry"
    echo "== $entry with $backend"
    run_bench_rows 1 "$dir/bench/crowded_link_bench" "${args[@]}" "$backend"
  done
done
