#!/usr/bin/env bash
# Runs the pictures program on a virtual X display of its own:
#   scripts/screenshots.sh <program> <folder>
# Without Xvfb it falls back to the toolkit's offscreen platform.
set -euo pipefail
program=$1
folder=$2
mkdir -p "$folder"
# The toolkit's desktop-bus connection holds memory until the process ends: a leak report of a
# picture tool helps nobody.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

if ! command -v Xvfb >/dev/null 2>&1; then
  echo "Xvfb not found: drawing offscreen instead"
  QT_QPA_PLATFORM=offscreen "$program" "$folder"
  exit
fi

# Xvfb picks a free display and writes its number to the descriptor given.
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -f "$display_file"' EXIT
for _ in $(seq 100); do
  [ -s "$display_file" ] && break
  if ! kill -0 "$xvfb" 2>/dev/null; then echo "Xvfb did not start" >&2; exit 1; fi
  sleep 0.1
done
[ -s "$display_file" ] || { echo "Xvfb did not report a display" >&2; exit 1; }
DISPLAY=":$(head -n1 "$display_file")" QT_QPA_PLATFORM=xcb "$program" "$folder"
