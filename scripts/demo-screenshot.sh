#!/usr/bin/env bash
# Remakes docs/screenshot.png: the real client, connected through its own
# window to the project's tunnel peer, after the peer has sent a user count
# and a quota status.
#
# The client runs in a network namespace of its own, the peer in another, the
# two joined by a veth pair with TEST-NET addresses (192.0.2.1 the server,
# 192.0.2.2 the client); nothing reaches the host's own network. The client
# draws on an Xvfb of the run's own, and starts in a fresh working directory,
# so no earlier "imgui.ini" moves its panel. The clicks and the typing go
# through xdotool, each press and release in a frame of its own; where they
# land is read from the window's pixels (build/default/tests/x_window layout).
# Everything the run makes is removed at the end, also when it fails.
#
# Needs root (namespaces, the client's adapter and routes):
#   sudo bash scripts/demo-screenshot.sh
#
# shellcheck disable=SC2154  # panel_*, field_*, connect_*, grip_*: set from x_window's layout
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

if [ "$(id -u)" -ne 0 ]; then
  echo "demo-screenshot.sh: needs root (network namespaces, TUN devices, routes)" >&2
  exit 1
fi

bash "$here/scripts/install-deps.sh"
(cd "$here" && cmake --preset default > /dev/null &&
  cmake --build --preset default --target tarn-vpn tunnel_peer x_window)

bin="$here/build/default/bin"
tools="$here/build/default/tests"
out="$here/docs/screenshot.png"
title="Tarn VPN FREE (AES-256 Encryption)"
server=192.0.2.1
quota='{"type":"quota_status","remaining":314572800,"total_uploaded":104857600,"total_downloaded":52428800,"reset_in":14400}'
client_ns="tarn-demo-$$-client"
server_ns="tarn-demo-$$-server"
work="$(mktemp -d /tmp/tarn-demo-XXXXXX)"
client_pid=""
peer_pid=""
xvfb_pid=""

stop() {
  [ -n "$1" ] || return 0
  kill "$1" 2> /dev/null || true
  wait "$1" 2> /dev/null || true
}

cleanup() {
  # The processes inside first: a namespace lives on while anything runs in it.
  stop "$client_pid"
  stop "$peer_pid"
  ip netns del "$client_ns" 2> /dev/null || true
  ip netns del "$server_ns" 2> /dev/null || true
  stop "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# wait_for SECONDS WHAT COMMAND...: runs COMMAND until it succeeds.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "demo-screenshot.sh: $what did not happen within ${seconds}s" >&2
      for log in "$work"/*.log; do
        [ -s "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }
      done
      exit 1
    fi
    sleep 0.1
  done
}

# ended PID: the child has ended (gone, or a zombie not yet waited for).
ended() {
  ! [ -e "/proc/$1" ] || [ "$(sed 's/.*) \(.\).*/\1/' "/proc/$1/stat" 2> /dev/null)" = Z ]
}

# The two namespaces and the link between them, IPv6 off (the kernel would
# otherwise send router solicitations into the TUNs).
ip netns add "$client_ns"
ip netns add "$server_ns"
ip link add "tdemoc$$" netns "$client_ns" type veth peer name "tdemos$$" netns "$server_ns"
for ns in "$client_ns" "$server_ns"; do
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
    net.ipv6.conf.default.disable_ipv6=1
  ip -n "$ns" link set lo up
done
ip -n "$server_ns" addr add "$server/24" dev "tdemos$$"
ip -n "$server_ns" link set "tdemos$$" up
ip -n "$client_ns" addr add 192.0.2.2/24 dev "tdemoc$$"
ip -n "$client_ns" link set "tdemoc$$" up
ip -n "$client_ns" route add default via "$server"

# The server's key pair: the private half for the peer, the public half in
# the client's working directory.
mkdir "$work/client"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/private.pem" 2> /dev/null
openssl pkey -in "$work/private.pem" -pubout -out "$work/client/server_public.pem"

# The peer, with a TUN of its own that answers for 10.0.0.1.
ip netns exec "$server_ns" "$tools/tunnel_peer" --listen "$server" --key "$work/private.pem" \
  --tun tpeer0 --user-count 3 --quota "$quota" > "$work/peer.log" 2>&1 &
peer_pid=$!
wait_for 30 "the peer's start" grep -q '^ready' "$work/peer.log"
ip -n "$server_ns" addr add 10.0.0.1/24 dev tpeer0
ip -n "$server_ns" link set tpeer0 up

# A display of the run's own, outside the namespaces (the client reaches it
# through its socket file).
: > "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3> "$work/display" > "$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for 30 "Xvfb's start" grep -q '^[0-9]' "$work/display"
DISPLAY=":$(head -n 1 "$work/display")"
export DISPLAY

# A resolver stand-in ahead of the host's own: the demo's DNS commands must not
# reach a resolver that serves the host outside the namespaces.
mkdir -p "$work/stand-ins"
printf '#!/bin/sh\nexit 0\n' > "$work/stand-ins/resolvectl"
chmod +x "$work/stand-ins/resolvectl"
(cd "$work/client" && exec ip netns exec "$client_ns" env DISPLAY="$DISPLAY" \
  PATH="$work/stand-ins:$PATH" "$bin/tarn-vpn" \
  > "$work/client.log" 2>&1) &
client_pid=$!
window="$("$tools/x_window" find "$title" 30)"
layout="$("$tools/x_window" layout "$window" 30)"
eval "$layout"

# click X Y: a press and a release in frames of their own, at X,Y in the window.
click() {
  xdotool mousemove --window "$window" "$1" "$2"
  sleep 0.15
  xdotool mousedown 1
  sleep 0.15
  xdotool mouseup 1
  sleep 0.15
}

# The server's address in place of the default, then Connect.
click $((field_x + field_width / 2)) $((field_y + field_height / 2))
xdotool keydown ctrl+a
sleep 0.15
xdotool keyup ctrl+a
xdotool type --delay 50 "$server"
sleep 0.15
click $((connect_x + connect_width / 2)) $((connect_y + connect_height / 2))

wait_for 60 "the peer's \"key ok\"" grep -q '^key ok' "$work/peer.log"
# Connect's last routes; "VPN Connected" follows them at once.
wait_for 60 "the tunnel's routes" sh -c "ip -n '$client_ns' route | grep -q '^128.0.0.0/1 via 10.0.0.1'"
sleep 1

# The panel as it first opens is sized for the idle lines and cuts the
# "Server IP" label; drag its corner grip, as a user would, so it is 300 wide
# and reaches down to the window's bottom, which leaves room for every line.
window_height="$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p')"
dx=$((300 - panel_width))
dy=$((window_height - 2 - (panel_y + panel_height - 1)))
xdotool mousemove --window "$window" "$grip_x" "$grip_y"
sleep 0.15
xdotool mousedown 1
sleep 0.15
xdotool mousemove --window "$window" $((grip_x + dx)) $((grip_y + dy))
sleep 0.15
xdotool mouseup 1
sleep 0.15
# The pointer off the panel, so nothing shows as hovered.
xdotool mousemove --window "$window" 490 10
sleep 0.5

mkdir -p "$(dirname "$out")"
import -window "$window" -strip "$out"
echo "demo-screenshot.sh: wrote $out"

# Quit as a window manager's close box asks; the client takes the session
# down and ends with 0.
"$tools/x_window" close "$window"
wait_for 60 "the client's exit" ended "$client_pid"
status=0
wait "$client_pid" || status=$?
client_pid=""
if [ "$status" -ne 0 ]; then
  echo "demo-screenshot.sh: the client ended with $status" >&2
  cat "$work/client.log" >&2
  exit 1
fi
