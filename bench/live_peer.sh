#!/usr/bin/env bash
# Live peers over slow and stalled links, and peers that are gone, between two back ends (or
# over one plain connection: the raw- scenarios), each side in its own network namespace (see
# bench/live_peer.cpp): one run per scenario, its seconds, whether it got through (or, for a
# gone peer, whether the connection ended) and, for the back ends, the timeouts in their logs.
# Needs root (and nft for dead-grpc, pause-end-grpc, drop-pause-drop-grpc and stall-data). Builds what it runs in build/bench-release
# (Release, with the namespace harness).
#
#   bench/live_peer.sh [scenarios, default "text file stall-text stall-file dead raw-text
#                       raw-file raw-stall raw-dead"; also dead-grpc, stall-data,
#                       pause-end-grpc, drop-pause-drop-grpc]
#                      [another build's backend_host, to compare]
#
# A raw- scenario may name its sender after a colon: raw-stall:user-timeout (watch, the
# default; user-timeout; plain). Not in the default list: slow-file-<rate> (a file of 384 KiB
# over A's link at that rate, e.g. slow-file-32kbit), lossy-file (20 MB at 30 % loss, needs nft),
# frozen-text and frozen-text-cut (texts to a peer stopped for 45 s, timed from its wake) and
# progress-file (how both sides' progress moves for 1.2 MB at 64 kbit/s).
# A text over a slow link names its size and A's rate: text-rate:1048576:256kbit; text-file sends
# the longest text and then a file at 3 mbit/s. A file over a shaped link names its size, A's rate
# and the shaper's burst and latency: file-rate:700000:48kbit:256kb:200ms. beside-slow runs a third
# back end: a short text to C while the longest text crawls to B behind 1 mbit/s.
#
# TAVIRIN_BENCH_CPUS: the cores the runs are pinned to (taskset's list, e.g. 4-7).
set -euo pipefail
cd "$(dirname "$0")/.."
scenarios=${1:-text file stall-text stall-file dead raw-text raw-file raw-stall raw-dead}
source bench/namespace_bench.sh
build_namespace_bench live_peer.sh live_peer_bench
# A text of <bytes> at <rate>, or text-file: their own arguments, then the back end to compare.
run_slow_text() {
  local entry=$1 backend=$2 size rate
  if [[ $entry == text-file ]]; then
    run_bench_rows 1 "$dir/bench/live_peer_bench" text-file ${backend:+"$backend"}
    return
  fi
  IFS=: read -r _ size rate <<<"$entry"
  run_bench_rows 1 "$dir/bench/live_peer_bench" text-rate "$size" "$rate" ${backend:+"$backend"}
}
for entry in $scenarios; do
  scenario=${entry%%:*}
  if [[ $scenario == text-rate || $scenario == text-file ]]; then
    run_slow_text "$entry" "${2:-}"
  elif [[ $scenario == file-rate ]]; then
    IFS=: read -r _ size rate burst latency <<<"$entry"
    run_bench_rows 1 "$dir/bench/live_peer_bench" file-rate "$size" "$rate" "$burst" "$latency" \
      ${2:+"$2"}
  elif [[ $scenario == raw-* ]]; then
    mode=watch
    [[ $entry == *:* ]] && mode=${entry#*:}
    run_bench_rows 1 "$dir/bench/live_peer_bench" "$scenario" "$mode"
  else
    run_bench_rows 1 "$dir/bench/live_peer_bench" "$scenario" ${2:+"$2"}
  fi
done
