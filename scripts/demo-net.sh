# The service on one machine, shared by scripts/demo.sh and
# scripts/measure-tunnel.sh (sourced, not run): three network namespaces, the
# real server in one, the real client in another, and an "internet" with a
# web host in the third.
#
#   client namespace            server namespace             internet namespace
#   lan0 192.0.2.2  ----------  lan0 192.0.2.1               203.0.113.80 (web host)
#   default via 192.0.2.1       wan0 198.51.100.1  --------  wan0 198.51.100.2
#                               tarn-server, TUN tarn0
#                               forwarding, masquerade on wan0
#
# The client's default route points at the server's side of the LAN, as at a
# user's home router. The internet knows no way back to that LAN, so before
# Connect the web host cannot answer the client; through the tunnel the
# client's packets leave the server masqueraded as 198.51.100.1, which the
# internet reaches. Every address is a documentation range and exists only
# on the veth pairs inside these namespaces.
#
# The caller sets `prefix` (the namespaces' names start with it) and `here`
# (the source tree), then calls the steps in order; `net_cleanup` undoes
# whatever of them ran, also after a failure half-way.
#
# shellcheck shell=bash
# shellcheck disable=SC2034,SC2154  # variables shared with the scripts that source this

title="Tarn VPN FREE (AES-256 Encryption)"
server_address=192.0.2.1
client_address=192.0.2.2
web_address=203.0.113.80
web_url="http://$web_address/"
# A file for a download that shows in the server's metering (2 MiB: 2.00 MB
# on the panel, about two seconds at the client's rate limit).
file_url="http://$web_address/2mb.bin"
uplink_address=198.51.100.1

# set_names PREFIX: the namespaces, the working directory and what lives there.
set_names() {
  prefix=$1
  client_ns="$prefix-client"
  server_ns="$prefix-server"
  internet_ns="$prefix-internet"
  # A root-only place: the server's private key lies there.
  work="/run/$prefix"
  client_pid=""
  server_pid=""
  web_pid=""
  xvfb_pid=""
}

say() { printf '%s\n' "$*"; }

# fail MESSAGE: the message and the logs of the run so far, then exit 1.
fail() {
  say "$script_name: $*" >&2
  local log
  for log in "$work"/*.log; do
    [ -s "$log" ] && { echo "--- $log" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
}

# wait_for SECONDS WHAT COMMAND...: runs COMMAND until it succeeds.
wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "$what did not happen within ${seconds}s"
    sleep 0.1
  done
}

# ended PID: the process has ended (gone, or a zombie not yet waited for).
ended() {
  ! [ -e "/proc/$1" ] || [ "$(sed 's/.*) \(.\).*/\1/' "/proc/$1/stat" 2> /dev/null)" = Z ]
}

# stop PID SECONDS: SIGTERM, then SIGKILL once SECONDS have passed.
stop() {
  local pid=$1 seconds=${2:-5} i
  [ -n "$pid" ] || return 0
  kill "$pid" 2> /dev/null || true
  for ((i = 0; i < seconds * 10; i++)); do
    ended "$pid" && break
    sleep 0.1
  done
  kill -9 "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
}

in_ns() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

# use_build [--quiet] PREBUILT TARGET...: the build tree to run from (bin,
# tools): PREBUILT when given, else the default tree, with what the build
# needs installed and TARGET... built (--quiet: without the build's output).
use_build() {
  local out=/dev/stdout
  if [ "$1" = --quiet ]; then
    out=/dev/null
    shift
  fi
  local prebuilt=$1
  shift
  if [ -n "$prebuilt" ]; then
    build="$(cd "$prebuilt" && pwd)"
  else
    bash "$here/scripts/install-deps.sh"
    (cd "$here" && cmake --preset default > /dev/null &&
      cmake --build --preset default --target "$@" > "$out")
    build="$here/build/default"
  fi
  bin="$build/bin"
  tools="$build/tests"
}

# Refusals that come before anything is made, each with what to do.
check_host() {
  if [ "$(id -u)" -ne 0 ]; then
    say "$script_name: needs root: it creates network namespaces, TUN devices and routes." >&2
    say "Run it as root: sudo bash scripts/$script_name" >&2
    exit 1
  fi
  if ! [ -c /dev/net/tun ]; then
    say "$script_name: /dev/net/tun is missing, so neither the client nor the server can make its TUN device." >&2
    say "Load the kernel's module (modprobe tun); in a container, pass the device in (docker run --device /dev/net/tun --cap-add NET_ADMIN)." >&2
    exit 1
  fi
  local left=() ns
  for ns in "$client_ns" "$server_ns" "$internet_ns"; do
    if ip netns list | awk '{ print $1 }' | grep -qxF "$ns"; then
      left+=("$ns")
    fi
  done
  if [ ${#left[@]} -gt 0 ] || [ -e "$work" ]; then
    say "$script_name: an earlier run that was killed left ${left[*]:-its files in $work} behind." >&2
    say "Remove what it left, then run again: bash scripts/$script_name --cleanup" >&2
    exit 1
  fi
}

# Takes down what a run (this one, or an earlier one that was killed) left:
# the processes inside the namespaces, the namespaces with their /etc/netns
# entries, the display it started and its working directory.
remove_leftovers() {
  local ns pid
  for ns in "$client_ns" "$server_ns" "$internet_ns"; do
    remove_namespace "$ns"
  done
  if [ -e "$work/made-etc-netns" ]; then
    rmdir /etc/netns 2> /dev/null || true
  fi
  if [ -s "$work/xvfb.pid" ]; then
    pid=$(cat "$work/xvfb.pid")
    if grep -qa '^Xvfb' "/proc/$pid/cmdline" 2> /dev/null; then
      kill "$pid" 2> /dev/null || true
    fi
  fi
  rm -rf "$work"
}

# remove_namespace NS: whatever runs inside killed, the client's DNS records
# of it, the namespace and its /etc/netns entry; nothing when it is gone.
remove_namespace() {
  local ns=$1 pid inode
  if ip netns list | awk '{ print $1 }' | grep -qxF "$ns"; then
    for pid in $(ip netns pids "$ns" 2> /dev/null); do
      kill -9 "$pid" 2> /dev/null || true
    done
    # The client keeps its DNS records per network namespace; this one's
    # go with it.
    inode=$(stat -L -c %i "/run/netns/$ns" 2> /dev/null) &&
      rm -rf "/run/tarn-vpn/dns/net-$inode"
    ip netns del "$ns" 2> /dev/null || true
  fi
  rm -rf "/etc/netns/$ns"
}

# add_namespace NS: a namespace with its loopback up and IPv6 off (the
# kernel would otherwise send router solicitations into the TUNs).
add_namespace() {
  ip netns add "$1"
  in_ns "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  ip -n "$1" link set lo up
}

# The three namespaces and the links between them.
make_namespaces() {
  mkdir -m 0700 "$work"
  mkdir "$work/client" "$work/server" "$work/www" "$work/dns" "$work/stand-ins"
  local ns
  for ns in "$client_ns" "$server_ns" "$internet_ns"; do
    add_namespace "$ns"
  done
  ip link add lan0 netns "$client_ns" type veth peer name lan0 netns "$server_ns"
  ip link add wan0 netns "$server_ns" type veth peer name wan0 netns "$internet_ns"

  ip -n "$client_ns" addr add "$client_address/24" dev lan0
  ip -n "$client_ns" link set lan0 up
  ip -n "$client_ns" route add default via "$server_address"

  ip -n "$server_ns" addr add "$server_address/24" dev lan0
  ip -n "$server_ns" addr add "$uplink_address/24" dev wan0
  ip -n "$server_ns" link set lan0 up
  ip -n "$server_ns" link set wan0 up
  ip -n "$server_ns" route add default via 198.51.100.2

  ip -n "$internet_ns" addr add 198.51.100.2/24 dev wan0
  ip -n "$internet_ns" addr add "$web_address/32" dev lo
  ip -n "$internet_ns" link set wan0 up
}

# The web host: busybox's httpd, whose page greets the address it was
# reached from (the server's uplink, once through the tunnel).
start_web_host() {
  mkdir "$work/www/cgi-bin"
  cat > "$work/www/cgi-bin/index.cgi" << EOF
#!/bin/sh
printf 'Content-Type: text/html\r\n\r\n'
echo "<h1>Hello from the web host $web_address, reached from \$REMOTE_ADDR</h1>"
echo "<p>A page in the demo's internet namespace.</p>"
EOF
  chmod +x "$work/www/cgi-bin/index.cgi"
  head -c 2097152 /dev/urandom > "$work/www/2mb.bin"
  in_ns "$internet_ns" busybox httpd -f -p "$web_address:80" -h "$work/www" \
    > "$work/web.log" 2>&1 &
  web_pid=$!
  wait_for 10 "the web host's start" sh -c "ip netns exec '$internet_ns' ss -Hltn 'sport = :80' | grep -q ."
}

# enable_forwarding NS: the README's forwarding and masquerade commands for
# a server whose uplink is wan0.
enable_forwarding() {
  in_ns "$1" sysctl -qw net.ipv4.ip_forward=1
  in_ns "$1" nft 'add table ip tarn; add chain ip tarn post { type nat hook postrouting priority 100; }; add rule ip tarn post ip saddr 10.9.0.0/16 oifname "wan0" masquerade'
}

# The server, as its README says to run one: forwarding and the masquerade
# rule first, then tarn-server, which makes its key pair on first start.
start_server() {
  enable_forwarding "$server_ns"
  (cd "$work/server" && exec ip netns exec "$server_ns" "$bin/tarn-server" \
    --listen "$server_address" --key-dir "$work/server" --tun tarn0 \
    --ledger "$work/server/ledger.sqlite3" > "$work/server.log" 2>&1) &
  server_pid=$!
  wait_for 60 "the server's start" sh -c \
    "ip netns exec '$server_ns' ss -Hlun 'sport = :5555' | grep -q . && [ -s '$work/server/server_public.pem' ]"
  ended "$server_pid" && fail "the server ended at its start"
  cp "$work/server/server_public.pem" "$work/client/"
}

# The client's DNS commands reach a stand-in for resolvectl ahead of the
# host's own, which writes the servers into the client namespace's own
# resolv.conf (what `ip netns exec` shows there as /etc/resolv.conf), never
# into a resolver that serves the host. Every one logs to $work/dns.log.
#   make_resolver_stand_in [NS DIR]   (default: the client namespace and
#                                      $work/stand-ins)
make_resolver_stand_in() {
  local ns=${1:-$client_ns} dir=${2:-$work/stand-ins}
  # /etc/netns itself goes again at the end when this run made it.
  [ -d /etc/netns ] || : > "$work/made-etc-netns"
  mkdir -p "/etc/netns/$ns"
  : > "/etc/netns/$ns/resolv.conf"
  cat > "$dir/resolvectl" << EOF
#!/bin/sh
# resolvectl stand-in of the demo: "dns LINK SERVER..." and "revert LINK".
echo "resolvectl \$*" >> "$work/dns.log"
case "\$1" in
  dns) shift 2; for s in "\$@"; do echo "nameserver \$s"; done > "/etc/netns/$ns/resolv.conf" ;;
  revert) : > "/etc/netns/$ns/resolv.conf" ;;
esac
exit 0
EOF
  chmod +x "$dir/resolvectl"
}

# start_xvfb: a display of the run's own, outside the namespaces (the client
# reaches it through its socket file); sets DISPLAY.
start_xvfb() {
  : > "$work/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3> "$work/display" > "$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  echo "$xvfb_pid" > "$work/xvfb.pid"
  wait_for 30 "Xvfb's start" grep -q '^[0-9]' "$work/display"
  DISPLAY=":$(head -n 1 "$work/display")"
  export DISPLAY
  unset XAUTHORITY
}

# display_opens: the display in DISPLAY takes a client started the way the
# demo starts the client (root, inside the client namespace).
display_opens() {
  [ -n "${DISPLAY:-}" ] &&
    in_ns "$client_ns" env DISPLAY="$DISPLAY" ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"} \
      xdpyinfo > /dev/null 2>&1
}

# The real client, as it is, in a working directory of its own that holds the
# server's public key.
start_client() {
  (cd "$work/client" && exec ip netns exec "$client_ns" env DISPLAY="$DISPLAY" \
    ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"} PATH="$work/stand-ins:$PATH" \
    "$bin/tarn-vpn" > "$work/client.log" 2>&1) &
  client_pid=$!
  window="$("$tools/x_window" find "$title" 60)" || fail "the client's window did not show"
}

# metered_down: the most bytes the server has metered down to the client in
# a "usage report" line of its log (what its "quota_status" then carries).
metered_down() {
  sed -n 's/.*usage report: .*metered up [0-9]*, down \([0-9]*\).*/\1/p' "$work/server.log" |
    sort -n | tail -n 1
}

tunnel_routes_up() {
  ip -n "$client_ns" route show 128.0.0.0/1 | grep -q 'via 10.0.0.1'
}

# Types the server's address into "Server IP" and presses Connect, as a user
# does, each press and release in frames of their own; returns once the
# client namespace holds the tunnel's routes.
connect_through_window() {
  "$tools/x_window" click "$window" field 60 || fail "the \"Server IP\" field took no click"
  "$tools/x_window" type "$window" "$server_address" 60 || fail "the field did not take the address"
  "$tools/x_window" click "$window" connect 60 || fail "Connect showed no press"
  wait_for 60 "the tunnel's routes in the client namespace" tunnel_routes_up
}

# Closes the window as a window manager's close box does: the client
# disconnects and ends by itself.
close_client() {
  [ -n "$client_pid" ] || return 0
  if ! ended "$client_pid"; then
    "$tools/x_window" close "$window" 2> /dev/null || true
    local i
    for ((i = 0; i < 300; i++)); do
      ended "$client_pid" && break
      sleep 0.1
    done
  fi
  ended "$client_pid" || stop "$client_pid" 1
  client_status=0
  wait "$client_pid" 2> /dev/null || client_status=$?
  client_pid=""
}

net_cleanup() {
  close_client 2> /dev/null || true
  stop "$server_pid" 10
  stop "$web_pid"
  server_pid=""
  web_pid=""
  remove_leftovers
  stop "$xvfb_pid"
  xvfb_pid=""
}
