#!/usr/bin/env bash
# Prints how long Disconnect takes, from the button to "Disconnected" (goal:
# under 0.5 s), with the route commands run through the client's own `route`,
# the workers woken and waited for, and the real adapter closed. Builds the
# benchmark in the default tree, then runs it as root inside a network
# namespace of its own, so that its links, routes and adapter vanish with it:
#   scripts/measure-disconnect.sh [--rounds N] [--run-ms M]
# N rounds with an idle tunnel and N with traffic flowing (default 10 each);
# the session runs M ms before each Disconnect (default 1000).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "measure-disconnect: needs root (CAP_NET_ADMIN) for a network namespace" >&2
  exit 1
fi
cmake --preset default > /dev/null
cmake --build --preset default --target disconnect_bench > /dev/null
echo "load average before the run: $(cut -d' ' -f1 /proc/loadavg) on $(nproc) cores"
exec unshare --net -- build/default/bench/disconnect_bench --bin build/default/bin "$@"
