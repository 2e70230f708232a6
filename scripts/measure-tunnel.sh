#!/usr/bin/env bash
# Prints one table of figures (not a test) for the real client and the real
# server in the demo's three namespaces (scripts/demo-net.sh), the client
# connected through its window on an Xvfb of the script's own:
#
#   - ping: median of 100 at 20 ms intervals over the LAN veth directly, and
#     through the tunnel to its far end and to the internet's web host;
#   - TCP through the tunnel to the internet host with iperf3 for 10 s, in
#     each direction: throughput and the sender's retransmissions;
#   - CPU seconds (and share of one core) of the client's tunnel threads (the
#     threads Connect started: the two pumps and the usage reporter), of the
#     whole client (its window's frame loop included) and of the server, idle
#     for 10 s and during each transfer.
#
# The client's rate limiter drops what exceeds 1,250,000 bytes per second in
# each direction, so TCP settles below that with retransmissions.
#
#   sudo bash scripts/measure-tunnel.sh [--prebuilt BUILD_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
script_name=measure-tunnel.sh
# shellcheck source=scripts/demo-net.sh
source "$here/scripts/demo-net.sh"

names=tarn-measure
prebuilt=""
cleanup_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cleanup) cleanup_only=1 ;;
    --prebuilt) prebuilt=$2; shift ;;
    *)
      say "usage: measure-tunnel.sh [--cleanup] [--prebuilt BUILD_DIR]" >&2
      exit 2
      ;;
  esac
  shift
done
set_names "$names"
if [ "$cleanup_only" -eq 1 ]; then
  [ "$(id -u)" -eq 0 ] || { say "measure-tunnel.sh: --cleanup needs root" >&2; exit 1; }
  remove_leftovers
  say "Removed what a measuring run left: namespaces $client_ns, $server_ns, $internet_ns, their processes, and $work."
  exit 0
fi
check_host

use_build --quiet "$prebuilt" tarn-vpn tarn-server x_window

iperf_pid=""
finish() {
  local status=$?
  trap - EXIT INT TERM HUP
  stop "$iperf_pid"
  net_cleanup
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM HUP

make_namespaces
start_web_host
start_server
make_resolver_stand_in
start_xvfb
start_client
"$tools/x_window" layout "$window" 60 > /dev/null || fail "the control panel did not show"
threads_before="$(ls "/proc/$client_pid/task")"  # one id a line
connect_through_window
wait_for 30 "the server's log of the client's key" grep -q "client key: " "$work/server.log"
tunnel_threads=()
for task in "/proc/$client_pid/task"/*; do
  tid=${task##*/}
  grep -qx "$tid" <<< "$threads_before" || tunnel_threads+=("$tid")
done
[ ${#tunnel_threads[@]} -gt 0 ] || fail "Connect started no thread"
# Let the connect's own traffic and the first usage report pass.
sleep 6

ticks_per_s="$(getconf CLK_TCK)"
# ticks STAT_FILE...: utime + stime summed over the files (fields 14 and 15,
# counted after the command name in parentheses, which may hold blanks).
ticks() {
  local total=0 f stat
  for f in "$@"; do
    stat="$(cat "$f" 2> /dev/null)" || continue
    stat="${stat##*) }"
    total=$((total + $(awk '{ print $12 + $13 }' <<< "$stat")))
  done
  echo "$total"
}
tunnel_stats=()
for tid in "${tunnel_threads[@]}"; do tunnel_stats+=("/proc/$client_pid/task/$tid/stat"); done
sample() {
  echo "$(date +%s%N) $(ticks "${tunnel_stats[@]}") $(ticks "/proc/$client_pid/stat") $(ticks "/proc/$server_pid/stat")"
}
# cpu_cells BEFORE AFTER: "seconds (share of a core)" for each of the three.
cpu_cells() {
  local -a a b
  read -r -a a <<< "$1"
  read -r -a b <<< "$2"
  local wall i cells=()
  wall=$(awk -v t0="${a[0]}" -v t1="${b[0]}" 'BEGIN { print (t1 - t0) / 1e9 }')
  for i in 1 2 3; do
    cells+=("$(awk -v c0="${a[$i]}" -v c1="${b[$i]}" -v hz="$ticks_per_s" -v w="$wall" \
      'BEGIN { s = (c1 - c0) / hz; printf "%.2f s (%.2f %%)", s, 100 * s / w }')")
  done
  printf '%s|' "${cells[@]}"
}

# ping_median TARGET: the median round trip of 100 pings at 20 ms, in ms.
ping_median() {
  in_ns "$client_ns" ping -n -q -c 100 -i 0.02 "$1" > /dev/null 2>&1 || true
  in_ns "$client_ns" ping -n -c 100 -i 0.02 "$1" 2> /dev/null |
    sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR == 0) { print "n/a"; exit } m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f", m }'
}

say "Measuring (about a minute)..."
direct="$(ping_median "$server_address")"
tunnel="$(ping_median 10.0.0.1)"
web="$(ping_median "$web_address")"

s0="$(sample)"
sleep 10
s1="$(sample)"
idle="$(cpu_cells "$s0" "$s1")"

# transfer ARGS...: iperf3 for 10 s through the tunnel to the internet host;
# sets rate (Mbit/s at the receiver), retr (the sender's retransmissions) and
# cpu (the three CPU cells over the transfer).
transfer() {
  in_ns "$internet_ns" iperf3 -s -1 -B "$web_address" > "$work/iperf-server.log" 2>&1 &
  iperf_pid=$!
  wait_for 10 "iperf3's start" sh -c "ip netns exec '$internet_ns' ss -Hltn 'sport = :5201' | grep -q ."
  local a b out
  a="$(sample)"
  out="$(in_ns "$client_ns" iperf3 -c "$web_address" -t 10 -f m "$@" 2>&1)" || fail "iperf3 failed: $out"
  b="$(sample)"
  wait "$iperf_pid" 2> /dev/null || true
  iperf_pid=""
  rate="$(awk '/receiver$/ { for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") print $(i - 1) }' <<< "$out" | tail -n 1)"
  retr="$(awk '/sender$/ { for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") print $(i + 1) }' <<< "$out" | tail -n 1)"
  cpu="$(cpu_cells "$a" "$b")"
}
transfer
up_rate=$rate up_retr=$retr up_cpu=$cpu
transfer -R
down_rate=$rate down_retr=$retr down_cpu=$cpu

added="$(awk -v t="$tunnel" -v d="$direct" 'BEGIN { printf "%+.3f", t - d }')"
say ""
say "Tunnel figures: client and server in namespaces on this machine ($(nproc) cores), rate limit 1,250,000 bytes/s each way"
printf '%-44s %s\n' \
  "ping median, LAN veth to $server_address" "$direct ms" \
  "ping median, tunnel to 10.0.0.1" "$tunnel ms ($added ms over the veth; goal < 0.2)" \
  "ping median, tunnel to web host $web_address" "$web ms" \
  "TCP upload, 10 s (client to web host)" "$up_rate Mbit/s, $up_retr retransmissions" \
  "TCP download, 10 s (web host to client)" "$down_rate Mbit/s, $down_retr retransmissions"
say ""
printf '%-28s %-20s %-20s %-20s\n' "CPU (share of a core)" "idle 10 s" "upload 10 s" "download 10 s"
for i in 1 2 3; do
  label=("" "client tunnel threads (${#tunnel_threads[@]})" "client, whole process" "server")
  printf '%-28s %-20s %-20s %-20s\n' "${label[$i]}" \
    "$(cut -d'|' -f"$i" <<< "$idle")" "$(cut -d'|' -f"$i" <<< "$up_cpu")" "$(cut -d'|' -f"$i" <<< "$down_cpu")"
done
say "(goals: client tunnel threads under 1 % at the rate limit, under 0.5 % idle; the whole client includes its window's frame loop on Xvfb)"
