#!/usr/bin/env bash
# Whole-program throughput of one file (1 GiB unless given in MiB) from one back end to
# another, each in its own network namespace, against a plain TCP copy between the same
# namespaces; several runs. Needs root. Builds what it runs in build/bench-release (Release,
# with the namespace harness).
#
#   bench/whole_program.sh [runs, default 3] [size in MiB, default 1024]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
mib=${2:-1024}
dir=build/bench-release
if [ "$(id -u)" -ne 0 ]; then
  echo "whole_program.sh: network namespaces need root" >&2
  exit 1
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIRIN_TESTS=ON >/dev/null
cmake --build "$dir" -j "${JOBS:-4}" --target whole_program_bench backend_host
for run in $(seq 1 "$runs"); do
  echo "== run $run of $runs"
  "$dir/bench/whole_program_bench" "$mib"
done
