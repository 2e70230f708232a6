#!/usr/bin/env bash
# Measures tarn-server forwarding 1400-byte packets with its real sockets and
# TUN: 1, 10 and 100 simulated clients (bench/server_load), each direction
# for a few seconds, in a network namespace of its own over loopback. Prints
# packets per second and the server's CPU per packet (user + system time of
# its one thread, from /proc). Up: clients' datagrams become TUN writes of
# packets the namespace routes into a blackhole. Down: plain UDP toward the
# clients' pool addresses comes out of the TUN and leaves encrypted.
#
# The load generator shares the machine's cores with the server, so packets
# per second is what the pair achieved; CPU per packet is the server's own.
#
# Usage (root): scripts/server-bench.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
build=${1:-"$(cd "$(dirname "$0")/.." && pwd)/build/default"}
seconds=${2:-5}
[ "$(id -u)" -eq 0 ] || { echo "server-bench: needs root for its namespace" >&2; exit 1; }

ns=tarn-bench-$$
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns"
ip -n "$ns" link set lo up
ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1
ip -n "$ns" route add blackhole 198.18.0.0/15

in_ns() { ip netns exec "$ns" "$@"; }
ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

start_server() {
  # Not through in_ns: $! must be the server itself, which `ip netns exec`
  # becomes.
  ip netns exec "$ns" "$build/bin/tarn-server" --listen 127.0.0.1 --key-dir "$work/keys" --tun tbench0 \
    --ledger "$work/ledger.sqlite3" --quota-mb 1000000 2>"$work/server.log" &
  server_pid=$!
  for _ in $(seq 100); do grep -q "listening on" "$work/server.log" 2>/dev/null && return; sleep 0.1; done
  echo "server-bench: server did not start" >&2; cat "$work/server.log" >&2; exit 1
}
stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || true
  grep -q "stopped;" "$work/server.log" || { cat "$work/server.log" >&2; exit 1; }
  server_pid=
}

printf '%-8s %-5s %12s %12s %16s\n' clients dir packets packets/s "server CPU/pkt"
for clients in 1 10 100; do
  for dir in up down; do
    rm -f "$work/ledger.sqlite3"*
    start_server
    load=(--server 127.0.0.1 --port 5555 --key "$work/keys/server_public.pem" --clients "$clients")
    if [ "$dir" = up ]; then
      in_ns "$build/bench/server_load" up "${load[@]}" --seconds 1 >/dev/null  # sessions, warm-up
      before=$(cpu_ticks "$server_pid")
      in_ns "$build/bench/server_load" up "${load[@]}" --seconds "$seconds" >/dev/null
      after=$(cpu_ticks "$server_pid")
    else
      in_ns "$build/bench/server_load" down "${load[@]}" --seconds "$((seconds + 3))" >/dev/null &
      load_pid=$!
      sleep 2
      before=$(cpu_ticks "$server_pid")
      in_ns "$build/bench/server_load" pool --clients "$clients" --seconds "$seconds" >/dev/null
      after=$(cpu_ticks "$server_pid")
      wait "$load_pid"
    fi
    stop_server
    line=$(grep "stats:" "$work/server.log" | tail -1)
    if [ "$dir" = up ]; then
      packets=$(sed -E 's/.*forwarded ([0-9]+) packets.*/\1/' <<<"$line")
      # The warm-up second's packets are in the count too.
      span=$((seconds + 1))
    else
      packets=$(sed -E 's/.* up, ([0-9]+) packets.*/\1/' <<<"$line")
      span=$seconds
    fi
    awk -v c="$clients" -v d="$dir" -v p="$packets" -v s="$span" -v t=$((after - before)) \
        -v hz="$ticks_per_second" -v m="$seconds" 'BEGIN {
      rate = p / s;
      cpu = (p > 0) ? (t / hz) / (rate * m) * 1e6 : 0;
      printf "%-8s %-5s %12d %12.0f %13.2f us\n", c, d, p, rate, cpu }'
  done
done
