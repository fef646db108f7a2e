#!/usr/bin/env bash
# Floods of bare connections against a back end in a network namespace (see
# bench/connection_flood.cpp): silent connections, "P" alone, the whole HTTP/2 preface, and
# another local user on the control port. Needs root. Builds what it runs in
# build/bench-release (Release, with the namespace harness).
#
#   bench/connection_flood.sh [silent|prefix|preface|control ...]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/bench-release
if [ "$(id -u)" -ne 0 ]; then
  echo "connection_flood.sh: network namespaces need root" >&2
  exit 1
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIRIN_TESTS=ON >/dev/null
cmake --build "$dir" -j "${JOBS:-4}" --target connection_flood_bench backend_host
for mode in ${@:-silent prefix preface control}; do
  echo "== $mode"
  "$dir/bench/connection_flood_bench" "$mode"
done
