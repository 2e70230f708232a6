#!/usr/bin/env bash
# The headless demo against the built tree, as a newcomer without a display
# runs it: it must end with 0 after showing that the web page is out of the
# client's reach before Connect, fetching it through the tunnel (the page
# greets the server's uplink address, so it came out of the server
# masqueraded) and saving a screenshot; and it must leave no namespace, no
# /etc/netns entry, no working directory and no process behind.
#
#   demo_test.sh SOURCE_DIR BUILD_DIR
#
# The run gets namespace names of its own, so it can run beside other tests.
set -uo pipefail
source_dir=$1
build_dir=$2

if [ "$(id -u)" -ne 0 ]; then
  if [ "${CI:-}" = "true" ]; then
    echo "FAILED: the demo needs root (namespaces, TUN devices) and CI=true forbids skipping it" >&2
    exit 1
  fi
  echo "SKIPPED: the demo needs root (namespaces, TUN devices)" >&2
  exit 77
fi

prefix="tarn-dt$$"
shot="$PWD/screenshot-$$.png"
out="$PWD/demo-$$.txt"
rm -f "$shot"
failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# The host as the demo must leave it: nothing it does belongs outside its
# namespaces.
host_state() {
  ip -4 route show table all
  nft list ruleset 2> /dev/null
  sysctl -n net.ipv4.ip_forward
  cat /etc/resolv.conf 2> /dev/null
  ls -d /etc/netns 2> /dev/null
}
host_before="$(host_state)"

# Every process the demo starts inherits this variable, whichever namespace
# it runs in; that is how one left behind is found among other tests' ones.
mark="TARN_DEMO_TEST_RUN=$prefix"
env -u DISPLAY -u XAUTHORITY "$mark" timeout 280 bash "$source_dir/scripts/demo.sh" \
  --prebuilt "$build_dir" --names "$prefix" --screenshot "$shot" > "$out" 2>&1
status=$?
[ "$status" -eq 0 ] || fail "the demo ended with $status"

# line_no PATTERN: the number of the first line of the output that starts with PATTERN.
line_no() { grep -n -m 1 -F -- "$1" "$out" | cut -d: -f1 | grep -m 1 -E '^[0-9]+$' || echo 0; }
before=$(line_no "Before Connect: http://203.0.113.80/ cannot be reached from the client namespace")
page=$(line_no "Page through the tunnel: <h1>Hello from the web host 203.0.113.80, reached from 198.51.100.1</h1>")
[ "$before" -gt 0 ] || fail "no line that the page was out of reach before Connect"
[ "$page" -gt 0 ] || fail "no line with the page's first line, fetched through the tunnel from the server's uplink"
[ "$before" -lt "$page" ] || fail "the page's line does not come after the line before Connect"
grep -q "^Download through the tunnel (http://203.0.113.80/2mb.bin): 2097152 bytes in " "$out" ||
  fail "no line with the whole 2 MiB downloaded through the tunnel"
grep -qxF "Screenshot: $shot" "$out" || fail "no line \"Screenshot: $shot\""
if [ -s "$shot" ]; then
  [ "$(head -c 8 "$shot" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] ||
    fail "the screenshot is not a PNG"
  # The panel is drawn: the dark style's panel body, not a blank window.
  colours=$(convert "$shot" -format %k info: 2> /dev/null || echo 0)
  [ "${colours:-0}" -gt 20 ] || fail "the screenshot holds $colours colours: no panel drawn"
else
  fail "no screenshot at $shot"
fi

# What the demo made is gone.
host_after="$(host_state)"
[ "$host_before" = "$host_after" ] ||
  fail "the host changed: $(diff <(echo "$host_before") <(echo "$host_after"))"
if ip netns list | grep -q "^$prefix-"; then
  fail "namespaces left: $(ip netns list | grep "^$prefix-" | tr '\n' ' ')"
fi
ls -d /etc/netns/"$prefix"-* > /dev/null 2>&1 && fail "/etc/netns entries left: $(ls -d /etc/netns/"$prefix"-*)"
[ -e "/run/$prefix" ] && fail "working directory /run/$prefix left"
left=""
for environ in /proc/[0-9]*/environ; do
  if tr '\0' '\n' < "$environ" 2> /dev/null | grep -qxF "$mark"; then
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" = $$ ] && continue
    left="$left $pid:$(tr '\0' ' ' < "/proc/$pid/cmdline" 2> /dev/null)"
  fi
done
[ -z "$left" ] || fail "processes of the demo left:$left"

if [ "$failed" -ne 0 ]; then
  echo "--- the demo's output"
  cat "$out"
  exit 1
fi
rm -f "$shot" "$out"
echo "demo: page out of reach before Connect, fetched through the tunnel after; screenshot saved; nothing left"
