#!/usr/bin/env bash
# Floods of partial gRPC requests against a back end in a network namespace (see
# bench/request_flood.cpp): 64 or 256 calls on one connection, or 32 connections with 4 calls
# each, every call holding all but the last byte of a 4,000,000-byte message and one call of
# each connection trickling, while a whole back end sends files and texts. Needs root. Builds
# what it runs in build/bench-release (Release, with the namespace harness).
#
#   bench/request_flood.sh [one-64|one-256|spread ...] [-- --eager --seconds N --backend PATH]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/namespace_bench.sh
build_namespace_bench request_flood.sh request_flood_bench
modes=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do modes+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
[ ${#modes[@]} -eq 0 ] && modes=(one-64 one-256 spread)
for mode in "${modes[@]}"; do
  echo "== $mode"
  "$dir/bench/request_flood_bench" "$mode" "$@"
done
