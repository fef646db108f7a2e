#!/usr/bin/env bash
# Floods of api2 frames that stall, against a back end alone in a network namespace (see
# bench/frame_flood.cpp): 400 frames announced at 16 MiB with one byte sent, 48 frames with
# 15 MiB of their 16 MiB sent; with crowd-stalled and crowd-trickled, 31 addresses' slow frames of
# 2 MiB beside two back ends, one sending the other texts of 6 MiB. Needs root. Builds what it
# runs in build/bench-release (Release, with the namespace harness).
#
#   bench/frame_flood.sh [announced|partial ...] [-- --backend PATH]
#   bench/frame_flood.sh crowd-stalled|crowd-trickled ... [-- <text KiB>]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/namespace_bench.sh
build_namespace_bench frame_flood.sh frame_flood_bench
modes=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do modes+=("$1"); shift; done
[ "${1:-}" = "--" ] && shift
[ ${#modes[@]} -eq 0 ] && modes=(announced partial)
for mode in "${modes[@]}"; do
  echo "== $mode"
  "$dir/bench/frame_flood_bench" "$mode" "$@"
done
