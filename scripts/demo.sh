#!/usr/bin/env bash
# The whole service on one machine: the real client, the real server and an
# "internet" with a web host, each in a network namespace of its own (see
# scripts/demo-net.sh for the picture). Installs what it needs from Debian's
# packages and builds the client and the server first.
#
# With a display that takes the client, the user types the server's address,
# connects and browses; closing the window or Ctrl-C ends the demo. Without
# one, the demo starts Xvfb, types and clicks through the window itself,
# fetches the web page through the tunnel, saves a screenshot of the panel and
# ends. Either way it removes every namespace, process and file it made (the
# screenshot aside) and leaves the host as it was.
#
#   sudo bash scripts/demo.sh                   the demo
#   sudo bash scripts/demo.sh --cleanup         removes what a killed run left
#
# For the test that runs it: --prebuilt BUILD_DIR (use that tree; install and
# build nothing), --names PREFIX (namespaces and working directory of the
# run's own), --screenshot PATH.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
script_name=demo.sh
# shellcheck source=scripts/demo-net.sh
source "$here/scripts/demo-net.sh"

names=tarn-demo
prebuilt=""
screenshot=""
cleanup_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cleanup) cleanup_only=1 ;;
    --names) names=$2; shift ;;
    --prebuilt) prebuilt=$2; shift ;;
    --screenshot) screenshot=$2; shift ;;
    *)
      say "usage: demo.sh [--cleanup] [--names PREFIX] [--prebuilt BUILD_DIR] [--screenshot PATH]" >&2
      exit 2
      ;;
  esac
  shift
done
set_names "$names"

if [ "$cleanup_only" -eq 1 ]; then
  [ "$(id -u)" -eq 0 ] || { say "demo.sh: --cleanup needs root: sudo bash scripts/demo.sh --cleanup" >&2; exit 1; }
  remove_leftovers
  say "Removed what a demo run left: namespaces $client_ns, $server_ns, $internet_ns with their /etc/netns entries and processes, and $work."
  exit 0
fi
check_host

use_build "$prebuilt" tarn-vpn tarn-server x_window
[ -n "$screenshot" ] || screenshot="$build/demo-screenshot.png"
case "$screenshot" in /*) ;; *) screenshot="$PWD/$screenshot" ;; esac

finish() {
  local status=$?
  trap - EXIT INT TERM HUP
  net_cleanup
  say "Cleaned up: namespaces $client_ns, $server_ns and $internet_ns (with the client's /etc/netns entry and the DNS record in it), the client, the server, the web host${started_xvfb:+, Xvfb} and $work are gone; nothing outside the namespaces was changed."
  exit "$status"
}
started_xvfb=""
trap finish EXIT
trap 'exit 130' INT TERM HUP

make_namespaces
start_web_host
start_server
make_resolver_stand_in
say "Namespaces: $client_ns (the user's machine, $client_address, its router $server_address), $server_ns (tarn-server on $server_address, uplink $uplink_address), $internet_ns (web host $web_address)."

# The page must be out of the client's reach before Connect, or fetching it
# afterwards would prove nothing about the tunnel.
if out="$(in_ns "$client_ns" curl -sS --max-time 3 "$web_url" 2>&1)"; then
  fail "$web_url answered the client namespace before Connect: $out"
fi
say "Before Connect: $web_url cannot be reached from the client namespace: curl: ${out##*curl: }."

if display_opens; then
  start_client
  cat << EOF

The client's window "$title" is open on $DISPLAY.
  1. Type $server_address into "Server IP" (in place of 127.0.0.1) and press Connect.
  2. Then, as root in another terminal:
       ip netns exec $client_ns curl $web_url
       ip netns exec $client_ns ping -c 3 $web_address
       ip netns exec $client_ns curl -o /dev/null $file_url   (the panel shows it within 5 s)
       ip netns exec $client_ns ip route
  3. Disconnect, and close the window (or press Ctrl-C here) to end the demo.
The server's log follows.

EOF
  # In the background, so that a signal to the demo is taken at once rather
  # than when the pipe ends; it ends by itself once the client has.
  tail --pid="$client_pid" -n +1 -f "$work/server.log" | sed -u 's/^/server: /' &
  wait $! || true
  exit 0
fi

if [ -n "${DISPLAY:-}" ]; then
  say "The display $DISPLAY does not take a client started as root inside a namespace (for yours: sudo --preserve-env=DISPLAY,XAUTHORITY); the demo runs on a display of its own and drives the window itself."
else
  say "No display (DISPLAY is not set): the demo runs on a display of its own and drives the window itself."
fi
start_xvfb
started_xvfb=1
start_client
# Where the panel's parts lie, read while it stands as it opened (a live
# session's panel no longer shows the plain layout it is recognised by).
layout="$("$tools/x_window" layout "$window" 60)" || fail "the control panel did not show"
say "Typing $server_address into \"Server IP\" and pressing Connect in the window."
connect_through_window
wait_for 30 "the server's log of the client's key" grep -q "client key: " "$work/server.log"

say "Routes in the client namespace:"
ip -n "$client_ns" route | sed 's/^/  /'
page="$(in_ns "$client_ns" curl -sS --max-time 10 "$web_url" 2>&1)" ||
  fail "the page did not come through the tunnel: $page"
say "Page through the tunnel: $(head -n 1 <<< "$page")"
ping_out="$(in_ns "$client_ns" ping -n -c 3 -i 0.2 -W 2 "$web_address" 2>&1)" ||
  fail "no ping answer through the tunnel: $ping_out"
say "Ping through the tunnel: $(grep 'packets transmitted' <<< "$ping_out")"
fetch="$(in_ns "$client_ns" curl -sS --max-time 60 -o /dev/null -w '%{size_download} bytes in %{time_total} s' "$file_url" 2>&1)" ||
  fail "the download through the tunnel failed: $fetch"
say "Download through the tunnel ($file_url): $fetch"
say "DNS servers the client set (given to the resolver stand-in, now the client namespace's resolv.conf): $(awk '/^nameserver/ { printf "%s ", $2 }' "/etc/netns/$client_ns/resolv.conf")"

# The usage reporter speaks every 5 s, and the server answers each report
# with its own figures, which the panel shows.
downloaded_enough() { [ "$(metered_down)" -ge 2097152 ] 2> /dev/null; }
wait_for 30 "a quota status with the download in it" downloaded_enough
sleep 1

# The panel as it first opens is sized for the idle lines; drag its corner
# grip, as a user would, so every line shows.
eval "$layout"
# shellcheck disable=SC2154  # panel_*, grip_*: set from x_window's layout
{
  window_height="$(xdotool getwindowgeometry "$window" | sed -n 's/.*Geometry: [0-9]*x\([0-9]*\).*/\1/p')"
  dx=$((300 - panel_width))
  dy=$((window_height - 2 - (panel_y + panel_height - 1)))
  xdotool mousemove --window "$window" "$grip_x" "$grip_y"
  sleep 0.3
  xdotool mousedown 1
  sleep 0.3
  xdotool mousemove --window "$window" $((grip_x + dx)) $((grip_y + dy))
  sleep 0.3
  xdotool mouseup 1
  sleep 0.3
  xdotool mousemove --window "$window" 490 10
  sleep 0.5
}
mkdir -p "$(dirname "$screenshot")"
import -window "$window" -strip "$screenshot"

say "The server's log of this client (each usage report is answered with a quota status of the metered figures):"
grep -F "$client_address" "$work/server.log" | sed 's/^/  /'

close_client
[ "$client_status" -eq 0 ] || fail "the client ended with $client_status after its window was closed"
say "Closed the window: the client disconnected and ended with 0; the client namespace's routes are back to: $(ip -n "$client_ns" route | paste -sd ';' | sed 's/;/; /g')"
stop "$server_pid" 10
server_pid=""
say "The server, stopped with SIGTERM:"
sed -n '/ stopping$/,$p' "$work/server.log" | sed 's/^/  /'
say "Screenshot: $screenshot"
