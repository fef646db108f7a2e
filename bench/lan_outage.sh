#!/usr/bin/env bash
# A device's LAN link goes down for a while beside a second link of no known kind that holds a
# default route behind the LAN's, then comes back with its address and default route. Two whole
# back ends, A and B, each in a network namespace of its own, joined by a veth pair; A also has
# the link lan1 (a dummy, else a veth). Per run: the seconds from eth0's return until A listens on eth0 again, and
# until a text from B's namespace (backend_host's peer client) reaches A there; "never" past the
# bound. Needs root. Builds backend_host in build/bench-release (Release, with the namespace
# harness) unless another build's backend_host is given.
#
#   bench/lan_outage.sh [backend_host, to compare] [outage seconds, default 5] [runs, default 3]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/namespace_bench.sh
if [ -n "${1:-}" ]; then
  backend=$(realpath "$1")
else
  build_namespace_bench lan_outage.sh backend_host
  backend=$(realpath "$dir/tests/netns/backend_host")
fi
outage=${2:-5}
runs=${3:-3}
bound=30 # seconds

a=tvlo-a-$$
b=tvlo-b-$$
tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip netns del "$a" 2>/dev/null || true
  ip netns del "$b" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

now() { date +%s.%N; }
# How often device $1's log says it listens on address $2.
listenings() { grep -c "listening on $2:37789" "$tmp/$1.log" || true; }
# Polls the command until it succeeds or $bound seconds pass; prints the seconds since $start,
# or "never".
seconds_until() {
  local start=$1 deadline
  shift
  deadline=$(($(date +%s) + bound))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    if "$@"; then
      echo "$(now) - $start" | bc
      return
    fi
    sleep 0.05
  done
  echo never
}
# Starts the back end of device $1 in namespace $2, with folders of its own.
start_backend() {
  local home=$tmp/$1-home
  mkdir -p "$home/.config" "$home/.local/share" "$home/.cache" "$home/run"
  chmod 700 "$home/run"
  ip netns exec "$2" env -i HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    XDG_RUNTIME_DIR="$home/run" PATH="$PATH" "$backend" >"$tmp/$1.log" 2>&1 &
  pids+=($!)
}
listening_twice() { [ "$(listenings a 192.0.2.1)" -ge 2 ]; }
says() { ip netns exec "$b" "$backend" say 192.0.2.1 "$1" >/dev/null 2>&1; }

echo "backend_host: $backend; outage ${outage} s; bound ${bound} s"
for run in $(seq 1 "$runs"); do
  ip netns add "$a"
  ip netns add "$b"
  ip -n "$a" link add eth0 type veth peer name eth0 netns "$b"
  for ns in "$a" "$b"; do ip -n "$ns" link set lo up; done
  ip -n "$a" addr add 192.0.2.1/24 dev eth0
  ip -n "$b" addr add 192.0.2.2/24 dev eth0
  for ns in "$a" "$b"; do
    ip -n "$ns" link set eth0 up
    ip -n "$ns" route add default dev eth0
    ip -n "$ns" route add 224.0.0.0/4 dev eth0
  done
  ip -n "$a" link add lan1 type dummy 2>/dev/null ||
    ip -n "$a" link add lan1 type veth peer name lan1p
  ip -n "$a" link set lan1 up
  ip -n "$a" addr add 198.51.100.1/24 dev lan1
  ip -n "$a" route add default dev lan1 metric 500

  start_backend a "$a"
  start_backend b "$b"
  started=$(now)
  up=$(seconds_until "$started" eval '[ "$(listenings a 192.0.2.1)" -ge 1 ] && [ "$(listenings b 192.0.2.2)" -ge 1 ]')
  if [ "$up" = never ]; then
    echo "run $run: the back ends never listened" >&2
    cat "$tmp/a.log" "$tmp/b.log" >&2
    exit 1
  fi

  ip -n "$a" link set eth0 down
  down_at=$(now)
  stand_in=$(seconds_until "$down_at" eval '[ "$(listenings a 198.51.100.1)" -ge 1 ]')
  sleep "$outage"
  back_at=$(now)
  ip -n "$a" link set eth0 up
  ip -n "$a" route add default dev eth0
  ip -n "$a" route add 224.0.0.0/4 dev eth0
  listening=$(seconds_until "$back_at" listening_twice)
  reached=$(seconds_until "$back_at" says "after the outage $run")
  echo "row: run $run stand_in $stand_in listening_on_eth0 $listening text_reached $reached"

  cleanup
  pids=()
  tmp=$(mktemp -d)
done
