#!/usr/bin/env bash
# The include check itself: a tree that keeps the folder table passes, and each
# include against it fails the check with the file, the line and the include.
set -uo pipefail
check="$1/scripts/check-layering.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# tree_with FILE INCLUDE: a fresh tree whose FILE includes INCLUDE.
tree_with() {
  rm -rf "$work/tree" && mkdir -p "$work/tree/$(dirname "$1")"
  printf '#pragma once\n#include <vector>\n#include "%s"\n' "$2" >"$work/tree/$1"
}

expect() {  # expect pass|fail FILE INCLUDE
  tree_with "$2" "$3"
  out=$(bash "$check" "$work/tree" 2>&1); rc=$?
  if [ "$1" = pass ] && [ $rc -ne 0 ]; then
    echo "FAIL: $2 including $3 should pass: $out"; failed=1
  elif [ "$1" = fail ]; then
    if [ $rc -eq 0 ]; then
      echo "FAIL: $2 including $3 should fail"; failed=1
    elif ! grep -qF "$2:3: includes \"$3\"" <<<"$out"; then
      echo "FAIL: the failure does not name $2:3 and \"$3\": $out"; failed=1
    fi
  fi
}

expect fail core/session_state.h session/connect.h
expect fail core/packet_cipher.cpp datapath/inbound_pump.h
expect fail control/key_exchange.cpp datapath/outbound_pump.h
expect fail datapath/inbound_pump.cpp session/workers.h
expect fail platform/sockets.h core/session_state.h
expect fail server/main.cpp session/connect.h
expect fail server/main.cpp app/control_panel.h
expect fail session/connect.cpp app/control_panel.h
expect pass app/control_panel.cpp control/control_datagrams.h
expect pass server/main.cpp control/control_datagrams.h
expect pass datapath/inbound_pump.cpp control/control_datagrams.h
expect pass tests/anything_test.cpp app/control_panel.h
expect pass fuzz/anything_fuzz.cpp session/connect.h
expect pass platform/linux/wintun/wintun.cpp packet_ring.h

# And the project's own tree keeps the table.
if ! out=$(bash "$check" "$1" 2>&1); then
  echo "FAIL: the source tree breaks the folder table: $out"; failed=1
fi
[ $failed -eq 0 ] && echo "layering check: all cases hold"
exit $failed
