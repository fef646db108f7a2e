#!/usr/bin/env bash
# Several devices drop more files on one device at once than it receives at once, each device a
# whole back end in a network namespace of its own (see bench/many_senders.cpp): by default five
# senders of twenty files of 8 MiB each, over a link of 200 Mbit/s into the receiver. One run, or
# the scenarios given (senders:files:bytes:rate); with a second argument, another build's
# backend_host runs them too, for a before and after. Needs root. Builds what it runs in
# build/bench-release (Release, with the namespace harness).
#
#   bench/many_senders.sh [scenarios, default "5:20:8388608:200mbit"] [other backend_host]
#
# TAVIRIN_BENCH_CPUS: the cores the runs are pinned to (taskset's list, e.g. 4-7).
# TAVIRIN_BENCH_FILES_WAIT: how long a run waits for every file, in seconds (300).
# TAVIRIN_BENCH_LOGS: a folder that keeps every back end's log of the last run.
set -euo pipefail
cd "$(dirname "$0")/.."
scenarios=${1:-5:20:8388608:200mbit}
source bench/namespace_bench.sh
build_namespace_bench many_senders.sh many_senders_bench
for backend in "$dir/tests/netns/backend_host" ${2:+"$2"}; do
  for entry in $scenarios; do
    IFS=: read -r -a args <<<"$entry"
    echo "== $entry with $backend"
    run_bench_rows 1 "$dir/bench/many_senders_bench" "${args[@]}" "$backend"
  done
done
