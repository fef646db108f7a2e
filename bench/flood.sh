#!/usr/bin/env bash
# Floods from a hostile peer against a back end in a network namespace (see bench/flood.cpp):
# 10,000 Hellos with long names, 20,000 texts of 1 KB, 20,000 offers that never send a size,
# 4,200 api2 greetings with made-up device ids; on request (not by default) texts of 1 MB from 8
# raw api2 devices for 30 s (raw-texts), 30 texts of 8 MB from each (raw-big-texts), and one raw
# device that keeps the texts budget full for 30 s, halving its text after each refusal, while an
# honest one on another host sends a short text every 3 s (shared-texts), the same from four
# flooding hosts (four-shared-texts; TAVIRIN_FLOOD_STOP=1 stops B in either's last seconds, just
# after a new name was set, and tells whether it was saved); 4,096 made-up devices
# that each offer a file, send its size and then fail without a byte (empty-offers); 2 made-up
# devices with 256 receives of 64 MiB each, a transport opened for each and no byte, while A sends
# B a file (open-receives).
# Needs root. Builds what it runs in build/bench-release (Release, with the namespace harness).
#
#   bench/flood.sh [hellos|texts|offers|greetings|raw-texts|raw-big-texts|shared-texts|
#                   four-shared-texts|empty-offers|open-receives ...]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/namespace_bench.sh
build_namespace_bench flood.sh flood_bench
for mode in "${@:-hellos texts offers greetings}"; do
  for m in $mode; do
    echo "== $m"
    "$dir/bench/flood_bench" "$m"
  done
done
