#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
# Idempotent: apt-get runs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libasio-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libxxhash-dev libb2-dev uuid-dev
  libspdlog-dev libfmt-dev libabsl-dev
  qt6-base-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 nftables
  xvfb
  # An exFAT image mounted through FUSE: a file system with neither a no-replace rename nor
  # hard links, for the tests of committing received files there.
  exfat-fuse exfatprogs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing missing packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo_cmd=()
elif command -v sudo >/dev/null 2>&1; then
  sudo_cmd=(sudo)
else
  echo "error: these packages are missing and installing them needs root:" >&2
  echo "  apt-get install ${missing[*]}" >&2
  echo "run that as root (or install sudo), then run this command again." >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
