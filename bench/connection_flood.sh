#!/usr/bin/env bash
# Floods of bare connections against a back end in a network namespace (see
# bench/connection_flood.cpp): silent connections, "P" alone, the whole HTTP/2 preface, and
# another local user on the control port; and, when named, a crowd of calls that send no
# message (calls, call-churn) while a whole back end sends files. Needs root. Builds what it
# runs in build/bench-release (Release, with the namespace harness).
#
#   bench/connection_flood.sh [silent|churn|prefix|preface|control|calls|call-churn ...]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/namespace_bench.sh
build_namespace_bench connection_flood.sh connection_flood_bench
for mode in ${@:-silent prefix preface control}; do
  echo "== $mode"
  "$dir/bench/connection_flood_bench" "$mode"
done
