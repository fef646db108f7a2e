# Sourced by the scripts of the benches that run back ends in network namespaces.
#
#   build_namespace_bench <script name> <bench target>
#
# Stops unless run as root (network namespaces need it), then builds the bench and backend_host
# in build/bench-release (Release, with the namespace harness) and sets $dir to that folder.
build_namespace_bench() {
  local script=$1 target=$2
  dir=build/bench-release
  if [ "$(id -u)" -ne 0 ]; then
    echo "$script: network namespaces need root" >&2
    exit 1
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVIRIN_TESTS=ON >/dev/null
  cmake --build "$dir" -j "${JOBS:-4}" --target "$target" backend_host
}
