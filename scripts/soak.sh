#!/usr/bin/env bash
# A long run of the whole service under faults (default 30 minutes):
#
#   client A: tarn-vpn, driven through its window on a display of the run's
#             own (Xvfb), in namespace <prefix>-a, LAN 192.0.2.2/26
#   client B: the client's session code (tests/peer/tunnel_client --stay), in
#             <prefix>-b, LAN 192.0.2.66/26
#   server:   tarn-server on 127.0.0.1:5555 in <prefix>-server, which is each
#             client's router too; between them the run's UDP relay
#             (tests/soak/udp_relay), which the clients take for the server
#             (192.0.2.1 and 192.0.2.65) and which reaches the server from
#             127.0.0.2 and 127.0.0.3, one address per client
#   internet: a web host at 203.0.113.80 in <prefix>-internet
#
# Both clients fetch and post files through their tunnels the whole time,
# while faults come one after another at random: the server silent (stopped)
# for 5-20 s, killed and restarted, the relay sending garbage, oversize and
# truncated datagrams, duplicating, reordering and delaying them, muting the
# server towards one client (with garbage now and then inside the silence),
# a LAN's far end taken down and up, 5 % of the tunnel's datagrams dropped
# (an nft rule), and Disconnect and Connect pressed. A client whose session
# ended is connected again after a few seconds, as a user would.
#
# At the start, each minute and the end it prints the sessions held, the
# liveness disconnects with their delay after the last datagram from the
# address the client takes for the server, what the server and client B
# dropped by kind, and each program's threads, descriptors and memory. At the
# end it checks: no crash; no growth of threads or descriptors and memory
# within 10 % (second against last minute); every liveness disconnect 11 to
# 13 s after that last datagram; each client namespace's routes as they were
# at the start; and the ledger's totals equal to the bytes the server's TUN
# moved, within what the 5 s before each kill of the server can hold. Exits 1
# when a check fails.
#
#   bash scripts/soak.sh [MINUTES]
#
# Root. Everything it makes (namespaces, processes, display, DNS records) is
# removed at the end, also on failure or Ctrl-C; its logs are kept under
# build/soak/<start time>/. SOAK_SEED=N repeats a run's choice of faults;
# SOAK_FAULTS="KIND ..." draws only from those kinds (silent kill garbage
# oversize truncate dup reorder delay veth loss mute user).
#
# shellcheck disable=SC2034,SC2154  # names shared with scripts/demo-net.sh
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
script_name=soak.sh
minutes=${1:-30}
case "$minutes" in
  '' | *[!0-9]* | 0)
    echo "usage: bash scripts/soak.sh [MINUTES]" >&2
    exit 2
    ;;
esac
# shellcheck source=scripts/demo-net.sh
. "$here/scripts/demo-net.sh"

if [ "$(id -u)" -ne 0 ]; then
  echo "$script_name: needs root: it creates network namespaces, TUN devices and routes." >&2
  exit 1
fi
[ -c /dev/net/tun ] || { echo "$script_name: /dev/net/tun is missing (modprobe tun)." >&2; exit 1; }

use_build "" tarn-vpn tarn-server tunnel_client udp_relay x_window wintun tarn_netsh \
  tarn_route > /dev/null

prefix="tarn-soak-$$"
a_ns="$prefix-a"
b_ns="$prefix-b"
server_ns="$prefix-server"
internet_ns="$prefix-internet"
work="/run/$prefix"
logs="$here/build/soak/$(date +%Y%m%d-%H%M%S)"
seed=${SOAK_SEED:-$((RANDOM * 32768 + RANDOM))}
# The draws of faults come from their own seed, so the reconnections' draws
# in between (their timing differs from run to run) leave them alone.
fault_seed=$seed

client_pid=""
b_pid=""
server_pid=""
relay_pid=""
web_pid=""
xvfb_pid=""
monitor_pids=()
traffic_pids=()

cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  set +e
  local pid ns
  for pid in "${traffic_pids[@]}" "${monitor_pids[@]}"; do
    kill "$pid" 2> /dev/null
  done
  [ -n "$client_pid" ] && ! ended "$client_pid" && "$tools/x_window" close "$window" 2> /dev/null
  [ -n "$b_pid" ] && { echo quit >&7; } 2> /dev/null
  for pid in "$client_pid" "$b_pid"; do
    [ -n "$pid" ] && for _ in $(seq 100); do ended "$pid" && break; sleep 0.1; done
  done
  [ -n "$server_pid" ] && kill -CONT "$server_pid" 2> /dev/null
  stop "$client_pid" 1
  stop "$b_pid" 1
  stop "$relay_pid" 1
  stop "$server_pid" 10
  stop "$web_pid" 1
  for ns in "$a_ns" "$b_ns" "$server_ns" "$internet_ns"; do
    remove_namespace "$ns"
  done
  [ -e "$work/made-etc-netns" ] && rmdir /etc/netns 2> /dev/null
  stop "$xvfb_pid" 1
  if [ -d "$work" ]; then
    mkdir -p "$logs"
    cp "$work"/*.log "$work"/*.png "$logs"/ 2> /dev/null
    echo "Logs: $logs"
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# ---------------------------------------------------------------- the network

in_server() { ip netns exec "$server_ns" "$@"; }

make_network() {
  mkdir -m 0700 "$work"
  mkdir "$work/a" "$work/b" "$work/server" "$work/www" "$work/stand-ins-a" "$work/stand-ins-b"
  local ns
  for ns in "$a_ns" "$b_ns" "$server_ns" "$internet_ns"; do
    add_namespace "$ns"
  done
  ip link add lan0 netns "$a_ns" type veth peer name lana netns "$server_ns"
  ip link add lan0 netns "$b_ns" type veth peer name lanb netns "$server_ns"
  ip link add wan0 netns "$server_ns" type veth peer name wan0 netns "$internet_ns"

  ip -n "$a_ns" addr add 192.0.2.2/26 dev lan0
  ip -n "$a_ns" link set lan0 up
  ip -n "$a_ns" route add default via 192.0.2.1
  ip -n "$b_ns" addr add 192.0.2.66/26 dev lan0
  ip -n "$b_ns" link set lan0 up
  ip -n "$b_ns" route add default via 192.0.2.65

  ip -n "$server_ns" addr add 192.0.2.1/26 dev lana
  ip -n "$server_ns" addr add 192.0.2.65/26 dev lanb
  ip -n "$server_ns" addr add 198.51.100.1/24 dev wan0
  for link in lana lanb wan0; do ip -n "$server_ns" link set "$link" up; done
  ip -n "$server_ns" route add default via 198.51.100.2
  # While a LAN's link is down its datagrams have nowhere to go: the relay's
  # sends to that client fail instead of leaving by the default route, so
  # what it counts as sent is what reached the client's link.
  ip -n "$server_ns" route add unreachable 192.0.2.0/26 metric 1000
  ip -n "$server_ns" route add unreachable 192.0.2.64/26 metric 1000
  enable_forwarding "$server_ns"

  ip -n "$internet_ns" addr add 198.51.100.2/24 dev wan0
  ip -n "$internet_ns" addr add 203.0.113.80/32 dev lo
  ip -n "$internet_ns" link set wan0 up

  # The web host: files to fetch, and a sink that takes what is posted.
  mkdir "$work/www/cgi-bin"
  head -c $((8 << 20)) /dev/urandom > "$work/www/8mb.bin"
  head -c $((4 << 20)) /dev/urandom > "$work/upload.bin"
  printf '#!/bin/sh\ncat > /dev/null\nprintf "Content-Type: text/plain\\r\\n\\r\\nthanks\\n"\n' \
    > "$work/www/cgi-bin/sink"
  chmod +x "$work/www/cgi-bin/sink"
  ip netns exec "$internet_ns" busybox httpd -f -p 203.0.113.80:80 -h "$work/www" \
    > "$work/web.log" 2>&1 &
  web_pid=$!

  # The clients' DNS commands reach a stand-in that writes the namespace's
  # own resolv.conf, never a resolver that serves the host.
  make_resolver_stand_in "$a_ns" "$work/stand-ins-a"
  make_resolver_stand_in "$b_ns" "$work/stand-ins-b"
}

# ----------------------------------------------------------------- the programs

lifetimes=0
start_server() {
  (exec 6>&- 7>&- && cd "$work/server" && exec ip netns exec "$server_ns" "$bin/tarn-server" --listen 127.0.0.1 \
    --key-dir "$work/server" --tun tarn0 --ledger "$work/server/ledger.sqlite3" \
    --quota-mb 1000000 --reset-hours 10000 >> "$work/server.log" 2>&1) &
  server_pid=$!
  lifetimes=$((lifetimes + 1))
  wait_for 60 "the server's start" sh -c \
    "ip netns exec '$server_ns' ss -Hlun 'sport = :5555' | grep -q . && [ -e /proc/$server_pid ] &&
     ip netns exec '$server_ns' test -e /sys/class/net/tarn0"
}

start_relay() {
  mkfifo "$work/relay.in"
  ip netns exec "$server_ns" "$tools/udp_relay" --seed "$seed" --server 127.0.0.1:5555 \
    --pair A=192.0.2.1:5555/127.0.0.2 --pair B=192.0.2.65:5555/127.0.0.3 \
    < "$work/relay.in" > "$work/relay.log" 2>&1 &
  relay_pid=$!
  # Held open for the whole run, so the relay never reads an end. Programs
  # started after it close it (and client B's input, fd 7), or they would
  # hold them too.
  exec 6> "$work/relay.in"
}

relay() { echo "$*" >&6; }

stamp() {
  local line
  while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done
}

# Each client namespace's route changes, with the time they came.
start_route_monitors() {
  local ns
  for ns in a b; do
    ip -n "$prefix-$ns" monitor route 2> /dev/null | stamp > "$work/routes-$ns.log" &
    monitor_pids+=($!)
  done
}

start_client_a() {
  cp "$work/server/server_public.pem" "$work/a/"
  (exec 6>&- 7>&- && cd "$work/a" && exec ip netns exec "$a_ns" env DISPLAY="$DISPLAY" \
    PATH="$work/stand-ins-a:$PATH" "$bin/tarn-vpn" > "$work/client-a.log" 2>&1) &
  client_pid=$!
  window="$("$tools/x_window" find "$title" 60)" || fail "client A's window did not show"
  "$tools/x_window" click "$window" field 60 || fail "the \"Server IP\" field took no click"
  "$tools/x_window" type "$window" 192.0.2.1 60 || fail "the field did not take the address"
  "$tools/x_window" click "$window" connect 60 || fail "Connect showed no press"
  connected_at[a]=" $EPOCHREALTIME"
}

start_client_b() {
  cp "$work/server/server_public.pem" "$work/b/"
  mkfifo "$work/b.in"
  connected_at[b]=" $EPOCHREALTIME"
  (exec 6>&- 7>&- && cd "$work/b" && exec ip netns exec "$b_ns" env TARN_RUNTIME_DIR="$bin" \
    PATH="$work/stand-ins-b:$PATH" "$tools/tunnel_client" --server 192.0.2.65 --stay \
    < "$work/b.in" 2>&1 | stamp > "$work/client-b.log") &
  exec 7> "$work/b.in"
  wait_for 10 "client B's start" pgrep -f "tunnel_client --server 192.0.2.65" > /dev/null
  b_pid=$(pgrep -f "tunnel_client --server 192.0.2.65" | head -n 1)
}

tunnel_up() { ip -n "$1" route show 128.0.0.0/1 | grep -q 'via 10.0.0.1'; }

# Traffic through a client's tunnel for the whole run: a download and an
# upload at a time, each limited well below the client's rate limit, tried
# again once a fault has broken it.
start_traffic() {
  local ns=$1
  (while :; do
    ip netns exec "$ns" curl -s -o /dev/null --max-time 40 --connect-timeout 3 \
      --limit-rate 400k http://203.0.113.80/8mb.bin || sleep 1
  done) > /dev/null 2>&1 &
  traffic_pids+=($!)
  (while :; do
    ip netns exec "$ns" curl -s -o /dev/null --max-time 40 --connect-timeout 3 \
      --limit-rate 200k --data-binary @"$work/upload.bin" http://203.0.113.80/cgi-bin/sink ||
      sleep 1
  done) > /dev/null 2>&1 &
  traffic_pids+=($!)
}

# ----------------------------------------------------------------- bookkeeping

now_ms() { now=$((${EPOCHREALTIME/./} / 1000)); }

# The server TUN's byte counters (rx: what the server wrote, the clients'
# uploads; tx: what it read, downloads), sampled each second; the last six
# samples are kept, so a kill can be charged with the 5 s before it.
tun_rx_total=0
tun_tx_total=0
tun_samples=()
sample_tun() {
  local rx tx
  read -r rx tx < <(ip netns exec "$server_ns" sh -c \
    'cat /sys/class/net/tarn0/statistics/rx_bytes /sys/class/net/tarn0/statistics/tx_bytes 2>/dev/null' |
    tr '\n' ' ') || true
  [ -n "${rx:-}" ] && [ -n "${tx:-}" ] || return 0
  tun_rx=$rx
  tun_tx=$tx
  tun_samples+=("$rx $tx")
  [ ${#tun_samples[@]} -le 6 ] || tun_samples=("${tun_samples[@]:1}")
}

allow_up=0
allow_down=0
server_kills=0
# Ends the server's life: its TUN's final counters go into the totals; a kill
# also into the allowance, with what the TUN moved in the 5 s before it.
end_server_life() {
  local how=$1 first_rx first_tx
  [ -n "$server_pid" ] || return 0
  kill -CONT "$server_pid" 2> /dev/null || true
  sample_tun
  if [ "$how" = kill ]; then
    read -r first_rx first_tx <<< "${tun_samples[0]:-${tun_rx:-0} ${tun_tx:-0}}"
    kill -9 "$server_pid" 2> /dev/null || true
    allow_up=$((allow_up + tun_rx - first_rx))
    allow_down=$((allow_down + tun_tx - first_tx))
    server_kills=$((server_kills + 1))
  else
    kill "$server_pid" 2> /dev/null || true
  fi
  wait "$server_pid" 2> /dev/null || true
  [ "$how" != kill ] || echo "$(date +%T) soak: killed" >> "$work/server.log"
  tun_rx_total=$((tun_rx_total + ${tun_rx:-0}))
  tun_tx_total=$((tun_tx_total + ${tun_tx:-0}))
  tun_rx=0
  tun_tx=0
  tun_samples=()
  server_pid=""
}

# threads fds rss_kib of PID, or "- - -" when it is gone.
resources_of() {
  local pid=$1 threads="" rss="" key value rest fds
  if [ -z "$pid" ] || ! [ -r "/proc/$pid/status" ]; then
    echo "- - -"
    return
  fi
  while read -r key value rest; do
    case "$key" in
      Threads:) threads=$value ;;
      VmRSS:) rss=$value ;;
    esac
  done < "/proc/$pid/status"
  fds=$(ls "/proc/$pid/fd" 2> /dev/null | wc -l)
  echo "${threads:--} $fds ${rss:--}"
}

declare -A max_now      # program -> "threads fds rss" maxima of the current minute
declare -A minute_max   # "program minute" -> those maxima
programs=(tarn-vpn tunnel_client tarn-server)
pid_of() {
  case "$1" in
    tarn-vpn) echo "$client_pid" ;;
    tunnel_client) echo "$b_pid" ;;
    tarn-server) echo "$server_pid" ;;
  esac
}

sample_resources() {
  local p t f r mt mf mr
  for p in "${programs[@]}"; do
    read -r t f r <<< "$(resources_of "$(pid_of "$p")")"
    [ "$t" = - ] && continue
    read -r mt mf mr <<< "${max_now[$p]:-0 0 0}"
    ((t > mt)) && mt=$t
    ((f > mf)) && mf=$f
    ((r > mr)) && mr=$r
    max_now[$p]="$mt $mf $mr"
  done
}

# Client states, from the route monitors: sessions that came up, and the
# times of the ends.
declare -A up_state=([a]=0 [b]=0)
declare -A sessions=([a]=0 [b]=0)
declare -A lines_read=([a]=0 [b]=0)
declare -A pressed_disconnect=([a]=0 [b]=0) # ms of the last Disconnect pressed
ends=()                                     # "client wall_seconds user|fault"
read_route_events() {
  local c t rest n line
  for c in a b; do
    n=0
    while IFS= read -r line; do
      n=$((n + 1))
      [ "$n" -gt "${lines_read[$c]}" ] || continue
      t=${line%% *}
      rest=${line#* }
      case "$rest" in
        "128.0.0.0/1 via 10.0.0.1"*)
          up_state[$c]=1
          sessions[$c]=$((sessions[$c] + 1))
          ;;
        "Deleted 128.0.0.0/1 via 10.0.0.1"*)
          up_state[$c]=0
          local t_ms=$((${t/./} / 1000))
          if [ $((t_ms - pressed_disconnect[$c])) -lt 5000 ]; then
            ends+=("$c $t user")
          else
            ends+=("$c $t fault")
          fi
          ;;
      esac
    done < "$work/routes-$c.log"
    lines_read[$c]=$n
  done
}

press() {
  local c=$1 what=$2
  if [ "$what" = disconnect ]; then
    now_ms
    pressed_disconnect[$c]=$now
  fi
  if [ "$c" = a ]; then
    if ! "$tools/x_window" click "$window" "$what" 20 >> "$work/soak.log" 2>&1; then
      echo "$(date +%T) soak: client A's window took no $what press" >> "$work/soak.log"
      import -window "$window" -strip "$work/no-$what-press-$(date +%H%M%S).png" || true
    fi
  else
    echo "$what" >&7
  fi
  [ "$what" != connect ] || connected_at[$c]+=" $EPOCHREALTIME"
}

# A liveness end's delay: from the relay's last datagram to that client
# before the end (its "gap" and "open" lines), to the end; or from the last
# Connect pressed, when the session began after that datagram (a session
# counts its silence from its start).
declare -A delay_of    # "client time" -> seconds, or "none"
declare -A delay_from  # "client time" -> "" or " from Connect"
declare -A connected_at=([a]="" [b]="") # times Connect was pressed
measure_ends() {
  relay report
  sleep 0.3
  local e c t kind name from best
  for e in "${ends[@]}"; do
    read -r c t kind <<< "$e"
    [ "$kind" = fault ] || continue
    [ -z "${delay_of[$c $t]:-}" ] || continue
    name=${c^^}
    # The gap that holds the end; else a gap still open at the last report.
    read -r best from < <(awk -v n="$name" -v t="$t" -v presses="${connected_at[$c]}" '
      $1 == "gap" && $2 == n { closed[$3] = 1; if ($3 < t && t <= $4) f = $3 }
      $1 == "open" && $2 == n { open[$3] = 1 }
      END {
        if (f == "") for (o in open) if (!(o in closed) && o + 0 < t + 0) f = o
        k = split(presses, p, " ")
        for (i = 1; i <= k; i++) if (p[i] + 0 < t + 0 && p[i] + 0 > press + 0) press = p[i]
        if (f == "") print "none"
        else if (press + 0 > f + 0) printf "%.2f connect\n", t - press
        else printf "%.2f\n", t - f
      }' "$work/relay.log")
    delay_of[$c $t]=$best
    delay_from[$c $t]=${from:+ from Connect}
  done
}

# ------------------------------------------------------------------ the faults

fault=""
fault_end=0
fault_undo=""
next_fault=0
declare -A fault_counts
faults_this_minute=""

start_fault() {
  local kinds
  read -r -a kinds <<< "${SOAK_FAULTS:-silent kill garbage oversize truncate dup reorder delay veth loss mute user user}"
  local kind secs c
  RANDOM=$fault_seed
  c=a
  [ $((RANDOM % 2)) -eq 0 ] || c=b
  kind=${kinds[RANDOM % ${#kinds[@]}]}
  now_ms
  fault=$kind
  fault_undo=""
  case "$kind" in
    silent)
      secs=$((5 + RANDOM % 16))
      kill -STOP "$server_pid"
      fault_undo="kill -CONT $server_pid"
      ;;
    kill)
      end_server_life kill
      secs=$((1 + RANDOM % 5))
      fault_undo="start_server"
      ;;
    garbage) relay garbage "${c^^}" $((5 + RANDOM % 30)); secs=1 ;;
    oversize) relay oversize "${c^^}" $((1 + RANDOM % 5)); secs=1 ;;
    truncate) relay set truncate_pct 5; secs=$((10 + RANDOM % 21)); fault_undo="relay clear" ;;
    dup) relay set dup_pct 10; secs=$((20 + RANDOM % 21)); fault_undo="relay clear" ;;
    reorder) relay set reorder_pct 10; secs=$((20 + RANDOM % 21)); fault_undo="relay clear" ;;
    delay)
      relay set delay_ms 40
      relay set jitter_ms 30
      secs=$((20 + RANDOM % 21))
      fault_undo="relay clear"
      ;;
    veth)
      secs=$((3 + RANDOM % 18))
      ip -n "$server_ns" link set "lan$c" down
      fault_undo="ip -n $server_ns link set lan$c up"
      ;;
    loss)
      in_server nft -f - << 'EOF'
table ip soakloss {
  chain in { type filter hook prerouting priority -10; iifname { "lana", "lanb" } udp dport 5555 numgen random mod 100 < 5 drop; }
  chain out { type filter hook output priority -10; oifname { "lana", "lanb" } udp sport 5555 numgen random mod 100 < 5 drop; }
}
EOF
      secs=$((30 + RANDOM % 31))
      fault_undo="in_server nft delete table ip soakloss"
      ;;
    mute)
      secs=$((5 + RANDOM % 16))
      if [ $((RANDOM % 2)) -eq 0 ]; then
        relay mute "${c^^}" "$secs"
      else
        # Garbage 2-4 s into a longer silence: it comes from the server's
        # address, so the client's wait starts again from it.
        relay mute "${c^^}" $((16 + RANDOM % 10))
        secs=$((2 + RANDOM % 3))
        fault_undo="relay garbage ${c^^} 3"
        kind="mute+garbage"
      fi
      ;;
    user)
      secs=$((2 + RANDOM % 9))
      if [ "${up_state[$c]}" = 1 ]; then
        press "$c" disconnect
        fault_undo="press $c connect"
      fi
      ;;
  esac
  # Named with the client they hit; the others hit both.
  case "$kind" in
    garbage | oversize | veth | mute* | user) kind="$kind(${c^^})" ;;
  esac
  fault_end=$((now + secs * 1000))
  fault_counts[$fault]=$((${fault_counts[$fault]:-0} + 1))
  fault_seed=$((RANDOM * 32768 + RANDOM))
  faults_this_minute+=" $kind:${secs}s"
  echo "$(date +%T) soak: fault $kind for ${secs}s" >> "$work/soak.log"
}

end_fault() {
  # (A mute with garbage inside runs out by itself after its garbage.)
  [ -n "$fault_undo" ] && eval "$fault_undo"
  fault=""
  fault_undo=""
  now_ms
  RANDOM=$fault_seed
  next_fault=$((now + 5000 + RANDOM % 15000))
  fault_seed=$((RANDOM * 32768 + RANDOM))
}

# A client whose session ended by a fault is connected again 2-5 s later,
# once no fault holds the link down.
declare -A reconnect_at=([a]=0 [b]=0)
reconnect() {
  local c
  now_ms
  for c in a b; do
    # Up, or down by a Disconnect that the fault itself will undo.
    if [ "${up_state[$c]}" = 1 ] || [ "$fault_undo" = "press $c connect" ]; then
      reconnect_at[$c]=0
      continue
    fi
    if [ "${reconnect_at[$c]}" = 0 ]; then
      reconnect_at[$c]=$((now + 2000 + RANDOM % 3000))
    elif [ "$now" -ge "${reconnect_at[$c]}" ]; then
      press "$c" connect
      reconnect_at[$c]=$((now + 20000))
    fi
  done
}

# ------------------------------------------------------------------- reports

last_stats() { { grep ' stats: ' "$work/server.log" || true; } | tail -n 1 | sed 's/.*dropped //'; }

print_minute() {
  local m=$1 p c e line
  measure_ends
  echo "[minute $m]${faults_this_minute:+ faults:$faults_this_minute}"
  faults_this_minute=""
  printf '  sessions held     A %d (%s), B %d (%s)\n' "${sessions[a]}" \
    "$([ "${up_state[a]}" = 1 ] && echo up || echo down)" "${sessions[b]}" \
    "$([ "${up_state[b]}" = 1 ] && echo up || echo down)"
  line=""
  for e in "${ends[@]}"; do
    read -r c t kind <<< "$e"
    [ "$kind" = fault ] || continue
    [ "${t%.*}" -ge "$minute_started_s" ] || continue
    line+=" ${c^^} ${delay_of[$c $t]}s${delay_from[$c $t]}"
  done
  echo "  liveness ends    ${line:- none}"
  echo "  server dropped    $(last_stats) (lifetime $lifetimes)"
  echo "  client B dropped  $({ grep ' drops ' "$work/client-b.log" || true; } | tail -n 1 | sed 's/.* drops //')"
  line=""
  for p in "${programs[@]}"; do
    read -r t f r <<< "${max_now[$p]:-0 0 0}"
    minute_max[$p $m]="$t $f $r"
    line+=$(printf ' %s %s thr %s fd %s MiB;' "$p" "$t" "$f" "$(awk -v k="$r" 'BEGIN { printf "%.1f", k / 1024 }')")
    max_now[$p]="0 0 0"
  done
  echo "  resources (max)  ${line%;}"
}

# ------------------------------------------------------------------- the run

echo "soak: $minutes min, seed $seed, namespaces $prefix-*"
make_network
start_server
start_relay
start_xvfb
routes_before_a=$(ip -n "$a_ns" route show)
routes_before_b=$(ip -n "$b_ns" route show)
start_route_monitors
start_client_a
start_client_b
wait_for 60 "client A's tunnel" tunnel_up "$a_ns"
wait_for 60 "client B's tunnel" tunnel_up "$b_ns"
start_traffic "$a_ns"
start_traffic "$b_ns"

now_ms
run_start=$now
run_end=$((now + minutes * 60000))
next_fault=$((now + 20000))
minute=0
next_minute=$((now + 60000))
minute_started_s=$((now / 1000))
next_sample=0
read_route_events
sample_resources
print_minute 0

while :; do
  sleep 0.5
  now_ms
  if [ "$now" -ge "$next_sample" ]; then
    next_sample=$((now + 1000))
    sample_tun
    sample_resources
    read_route_events
    reconnect
    for p in "$client_pid" "$b_pid" "$relay_pid"; do
      ended "$p" && fail "a program ended during the run (pid $p)"
    done
    if [ -n "$server_pid" ] && ended "$server_pid"; then
      fail "the server ended without being killed"
    fi
  fi
  now_ms
  if [ -n "$fault" ] && [ "$now" -ge "$fault_end" ]; then
    end_fault
  elif [ -z "$fault" ] && [ "$now" -ge "$next_fault" ] && [ "$now" -lt $((run_end - 30000)) ]; then
    start_fault
  fi
  if [ "$now" -ge "$next_minute" ]; then
    minute=$((minute + 1))
    print_minute "$minute"
    minute_started_s=$((next_minute / 1000))
    next_minute=$((next_minute + 60000))
    [ "$minute" -lt "$minutes" ] || break
  fi
done

# --------------------------------------------------------------------- the end

[ -z "$fault" ] || end_fault
relay clear
# Every session up again before the last Disconnect, so the check sees a
# full teardown.
for c in a b; do
  for _ in $(seq 60); do
    read_route_events
    [ "${up_state[$c]}" = 1 ] && break
    reconnect
    sleep 1
  done
done
read_route_events
for c in a b; do [ "${up_state[$c]}" = 1 ] && press "$c" disconnect; done
sleep 3
read_route_events
routes_after_a=$(ip -n "$a_ns" route show)
routes_after_b=$(ip -n "$b_ns" route show)
kill "${traffic_pids[@]}" 2> /dev/null || true
traffic_pids=()
# (Its relay report also gives the relay's final counts.)
measure_ends

end_server_life stop
read -r ledger_up ledger_down < <(sqlite3 -separator ' ' "file:$work/server/ledger.sqlite3?mode=ro" \
  'select coalesce(sum(uploaded), 0), coalesce(sum(downloaded), 0) from usage')
server_dropped=$(last_stats)

echo
echo "soak: the end after $minutes min (seed $seed)"
failed=0
check() {
  local ok=$1
  shift
  if [ "$ok" = 0 ]; then
    echo "  PASS  $*"
  else
    echo "  FAIL  $*"
    failed=1
  fi
}
echo "  faults: $(for k in "${!fault_counts[@]}"; do printf '%s %s, ' "$k" "${fault_counts[$k]}"; done | sed 's/, $//')"
echo "  relay: $(grep '^pair' "$work/relay.log" | tail -n 2 | tr '\n' ';')"

# No crash: both clients and the relay lived to the end; the server ended
# only when it was killed (its log says how each life ended).
crashes=$(cat "$work"/*.log | grep -c -E 'Sanitizer|Segmentation|core dumped|terminate called' || true)
check "$([ "$crashes" = 0 ] && ! ended "$client_pid" && ! ended "$b_pid" && echo 0 || echo 1)" \
  "no crash: tarn-vpn and tunnel_client ran to the end; the server lived $lifetimes lives, $server_kills ended by SIGKILL"

# Growth: second minute against the last (the first, in runs too short).
last=$minute
early=2
[ "$last" -gt 2 ] || early=1
for p in "${programs[@]}"; do
  read -r t2 f2 r2 <<< "${minute_max[$p $early]:-0 0 0}"
  read -r tl fl rl <<< "${minute_max[$p $last]:-0 0 0}"
  ok=0
  { [ "$tl" -le "$t2" ] && [ "$fl" -le "$f2" ] && [ $((rl * 10)) -le $((r2 * 11)) ]; } || ok=1
  [ "$p" = tarn-server ] && [ "$server_kills" -gt 0 ] && note=" (a later life of it)" || note=""
  check "$ok" "$p: minute $early $t2 threads, $f2 fds, $((r2 / 1024)) MiB; minute $last $tl threads, $fl fds, $((rl / 1024)) MiB$note"
done

# Liveness ends.
n=0
bad=0
from_connect=0
delays=""
for e in "${ends[@]}"; do
  read -r c t kind <<< "$e"
  [ "$kind" = fault ] || continue
  d=${delay_of[$c $t]:-none}
  n=$((n + 1))
  [ -z "${delay_from[$c $t]:-}" ] || from_connect=$((from_connect + 1))
  delays+=" $d"
  if [ "$d" = none ] || awk -v d="$d" 'BEGIN { exit !(d < 11 || d > 13) }'; then
    bad=$((bad + 1))
  fi
done
user_ends=$(printf '%s\n' "${ends[@]}" | grep -c ' user$' || true)
check "$bad" "liveness ends: $n, each 11-13 s after the last datagram from the server's address (${delays# }; $from_connect counted from a Connect that came after it); $bad outside; $user_ends ends by Disconnect"

check "$([ "$routes_after_a" = "$routes_before_a" ] && [ "$routes_after_b" = "$routes_before_b" ] && echo 0 || echo 1)" \
  "routes of both client namespaces as at the start after the last Disconnect"
if [ "$routes_after_a" != "$routes_before_a" ]; then
  diff <(echo "$routes_before_a") <(echo "$routes_after_a") | sed 's/^/        A: /'
fi
if [ "$routes_after_b" != "$routes_before_b" ]; then
  diff <(echo "$routes_before_b") <(echo "$routes_after_b") | sed 's/^/        B: /'
fi

# The ledger against the TUN: uploads are what the server wrote to it (rx),
# downloads what it read from it (tx). Each kill may lose what the ledger had
# not yet written, at most the 5 s before it; packets read from the TUN for
# no client's address, or with a bad header, are metered to nobody (each
# life's last statistics count them; at most 1,500 bytes each).
unmetered=$(awk '
  / listening on / { total += last; last = 0 }
  / stats: / {
    last = 0
    if (match($0, /no_client=[0-9]+/)) last += substr($0, RSTART + 10, RLENGTH - 10)
    if (match($0, /tun_bad_header=[0-9]+/)) last += substr($0, RSTART + 15, RLENGTH - 15)
  }
  END { print total + last }' "$work/server.log")
allow_down=$((allow_down + unmetered * 1500))
diff_up=$((tun_rx_total - ledger_up))
diff_down=$((tun_tx_total - ledger_down))
ok=0
{ [ "${diff_up#-}" -le "$allow_up" ] && [ "$diff_down" -ge 0 ] && [ "$diff_down" -le "$allow_down" ]; } || ok=1
check "$ok" "ledger up $ledger_up B, TUN $tun_rx_total B (difference $diff_up, allowed $allow_up); down $ledger_down B, TUN $tun_tx_total B (difference $diff_down, allowed $allow_down)"
echo "  allowed: the 5 s before each of $server_kills kills; down also $unmetered packets metered to nobody"
echo "  server's last dropped: $server_dropped"

[ "$failed" = 0 ] || exit 1
