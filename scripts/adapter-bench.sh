#!/usr/bin/env bash
# Builds and runs the adapter library's benchmark as root, inside a network
# namespace of its own, so that its adapter and addresses vanish with it.
# Prints: CPU of an idle receiving thread (goal: under 1 % of a core), and
# packets per second through Receive + Release and Allocate + Send.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "adapter-bench: needs root (CAP_NET_ADMIN) for a network namespace" >&2
  exit 1
fi
cmake --preset default > /dev/null
cmake --build --preset default --target adapter_bench wintun
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh \
  build/default/bench/adapter_bench "$@"
