#!/usr/bin/env bash
# Prints the CPU share of the idle client under Xvfb (Mesa's software
# renderer), in two states, each measured over 10 s after a warm-up:
#   - not connected: the window as it opens, left alone;
#   - connected to the project's tunnel peer with no traffic: the address
#     typed into "Server IP" and Connect clicked, then left alone. The peer
#     answers each usage report with a user count, as a server does, so the
#     session stays up and the panel has a changed figure to draw now and then.
# For each state it reports the window thread and the renderer's threads
# together (every thread the client has before Connect: the main thread and
# Mesa's), the session's workers, and the whole process. Goals: at most 0.5 %
# of one core for the window and renderer threads, at most 1.5 % for the
# process.
#
# The connected state needs root (network namespaces, the client's adapter
# and routes); without it only the first state is measured. The namespaces
# and everything else the run makes are removed at the end, also on failure.
# Builds tarn-vpn, tunnel_peer and x_window in the default tree first unless
# the client's path is given (the two tools then still come from that tree):
#   scripts/measure-idle-cpu.sh [path/to/tarn-vpn]
#
# shellcheck disable=SC2154  # field_*, connect_*: set from x_window's layout
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
script_name=measure-idle-cpu.sh
# shellcheck source=scripts/demo-net.sh
source "$here/scripts/demo-net.sh"

client="${1:-}"
targets=(tunnel_peer x_window)
[ -z "$client" ] && targets+=(tarn-vpn)
(cd "$here" && cmake --preset default > /dev/null &&
  cmake --build --preset default --target "${targets[@]}" > /dev/null)
[ -z "$client" ] && client="$here/build/default/bin/tarn-vpn"
client="$(realpath "$client")"
tools="$here/build/default/tests"

warmup_s=${WARMUP_S:-3}
measure_s=${MEASURE_S:-10}
server=192.0.2.1

work="$(mktemp -d /tmp/tarn-idle-XXXXXX)"
client_ns="tarn-idle-$$-client"
server_ns="tarn-idle-$$-server"
xvfb_pid=""
client_pid=""
peer_pid=""

cleanup() {
  local status=$?
  # The processes inside first: a namespace lives on while anything runs in it.
  stop "$client_pid"
  stop "$peer_pid"
  remove_namespace "$client_ns"
  remove_namespace "$server_ns"
  stop "$xvfb_pid"
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

start_xvfb

# Nanoseconds a thread has run, from its schedstat (finer than the 10 ms
# ticks of stat).
thread_ns() {
  local line
  line="$(cat "/proc/$client_pid/task/$1/schedstat" 2> /dev/null)" || { echo 0; return; }
  echo "${line%% *}"
}

# Ticks the whole process has run, threads that have ended included: utime
# and stime, fields 14 and 15 of stat, counted after the command name in
# parentheses, which may itself hold blanks.
process_ticks() {
  local stat
  stat="$(< "/proc/$client_pid/stat")"
  stat="${stat##*) }"
  awk '{ print $12 + $13 }' <<< "$stat"
}

# measure LABEL: the shares over measure_s, split by the thread ids listed in
# $work/ui-threads (the window and renderer threads).
measure() {
  local label=$1 t0 t1 p0 p1 task tid ui1=0 all1=0 ns
  local -A start
  mapfile -t ui < "$work/ui-threads"
  t0="$(date +%s%N)"
  p0="$(process_ticks)"
  for task in "/proc/$client_pid/task"/*; do
    tid="${task##*/}"
    start[$tid]="$(thread_ns "$tid")"
  done
  sleep "$measure_s"
  p1="$(process_ticks)"
  t1="$(date +%s%N)"
  for tid in "${!start[@]}"; do
    ns="$(thread_ns "$tid")"
    [ "$ns" -ge "${start[$tid]}" ] || ns="${start[$tid]}"
    all1=$((all1 + ns - start[$tid]))
    if printf '%s\n' "${ui[@]}" | grep -qx "$tid"; then
      ui1=$((ui1 + ns - start[$tid]))
    fi
  done
  awk -v label="$label" -v ui="$ui1" -v all="$all1" -v ticks="$((p1 - p0))" \
    -v hz="$(getconf CLK_TCK)" -v ns="$((t1 - t0))" 'BEGIN {
    printf "%s, over %.1f s:\n", label, ns / 1e9
    printf "  window thread + renderer threads: %5.2f %% of one core (goal: at most 0.5 %%)\n", 100 * ui / ns
    printf "  session workers:                  %5.2f %%\n", 100 * (all - ui) / ns
    printf "  whole process:                    %5.2f %% (goal: at most 1.5 %%); from stat: %.1f %% (%d ticks of 1/%d s)\n",
           100 * all / ns, 100 * (ticks / hz) / (ns / 1e9), ticks, hz
  }'
  echo "  load average meanwhile: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
}

# start_client [COMMAND PREFIX...]: the client in a fresh working directory,
# so no earlier "imgui.ini" changes the layout.
start_client() {
  rm -rf "$work/client"
  mkdir "$work/client"
  [ -f "$work/server_public.pem" ] && cp "$work/server_public.pem" "$work/client/"
  (cd "$work/client" && exec "$@" env LIBGL_ALWAYS_SOFTWARE=1 PATH="$work/stand-ins:$PATH" \
    "$client" > "$work/client.log" 2>&1) &
  client_pid=$!
  window="$("$tools/x_window" find "$title" 60)" || fail "the client's window did not show"
  layout="$("$tools/x_window" layout "$window" 60)" || fail "the control panel did not show"
  eval "$layout"
  # The threads it has now draw the window; the session's come with Connect.
  # With a namespace the child is `ip netns exec`, which execs the client.
  ls "/proc/$client_pid/task" > "$work/ui-threads"
}

# click X Y: a press and a release in frames of their own, at X,Y in the window.
click() {
  xdotool mousemove --window "$window" "$1" "$2"
  sleep 0.15
  xdotool mousedown 1
  sleep 0.15
  xdotool mouseup 1
  sleep 0.15
}

mkdir -p "$work/stand-ins" "$work/dns"
# A resolver stand-in ahead of the host's own: the connected run's DNS
# commands must not reach a resolver that serves the host.
printf '#!/bin/sh\nexit 0\n' > "$work/stand-ins/resolvectl"
chmod +x "$work/stand-ins/resolvectl"

echo "client: $client"
start_client
sleep "$warmup_s"
kill -0 "$client_pid" 2> /dev/null || fail "the client did not stay up"
measure "not connected"
stop "$client_pid"
client_pid=""

if [ "$(id -u)" -ne 0 ]; then
  echo "connected: not measured (needs root for its network namespaces)"
  exit 0
fi

# Two namespaces joined by a veth pair with TEST-NET addresses.
add_namespace "$client_ns"
add_namespace "$server_ns"
ip link add "tidlec$$" netns "$client_ns" type veth peer name "tidles$$" netns "$server_ns"
ip -n "$server_ns" addr add "$server/24" dev "tidles$$"
ip -n "$server_ns" link set "tidles$$" up
ip -n "$client_ns" addr add 192.0.2.2/24 dev "tidlec$$"
ip -n "$client_ns" link set "tidlec$$" up
ip -n "$client_ns" route add default via "$server"

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/private.pem" 2> /dev/null
openssl pkey -in "$work/private.pem" -pubout -out "$work/server_public.pem"
ip netns exec "$server_ns" "$tools/tunnel_peer" --listen "$server" --key "$work/private.pem" \
  --tun tidle0 --user-count 3 --answer-reports yes > "$work/peer.log" 2>&1 &
peer_pid=$!
wait_for 30 "the peer's start" grep -qs '^ready' "$work/peer.log"
ip -n "$server_ns" addr add 10.0.0.1/24 dev tidle0
ip -n "$server_ns" link set tidle0 up

start_client ip netns exec "$client_ns"
click $((field_x + field_width / 2)) $((field_y + field_height / 2))
xdotool keydown ctrl+a
sleep 0.15
xdotool keyup ctrl+a
xdotool type --delay 50 "$server"
sleep 0.15
click $((connect_x + connect_width / 2)) $((connect_y + connect_height / 2))
wait_for 60 "the tunnel's routes" sh -c "ip -n '$client_ns' route | grep -q '^128.0.0.0/1 via 10.0.0.1'"
# The pointer off the panel, then nothing more from the user.
xdotool mousemove --window "$window" 490 10
sleep "$warmup_s"
kill -0 "$client_pid" 2> /dev/null || fail "the client did not stay up"
measure "connected, no traffic"
reports="$(grep -c '^user count' "$work/peer.log" || true)"
echo "  (the peer answered $reports usage reports during the run)"
if ! ip -n "$client_ns" route | grep -q '^128.0.0.0/1 via 10.0.0.1'; then
  echo "  warning: the session ended during the run"
fi
