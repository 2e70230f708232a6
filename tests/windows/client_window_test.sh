#!/usr/bin/env bash
# The real Windows client under Wine, on an Xvfb display of the test's own:
#   - without any display there is no Direct3D 11 device: exit 1, silently;
#   - the window "Tarn VPN FREE (AES-256 Encryption)" shows the control panel;
#   - Connect, with the server on loopback and no server_public.pem in the
#     working directory, shows "Failed to send AES session key to server";
#   - closing the window (Alt+F4) exits 0, and the library writes imgui.ini.
# What the window shows is read from its pixels: text_finder looks for each
# line, drawn in the library's built-in font, in a screenshot.
#
#   client_window_test.sh CLIENT.exe TEXT_FINDER.exe
# Leaves the screenshot after Connect in client_window_test/connect-failed.png.
set -euo pipefail
client=$1
finder=$2
here=$(cd "$(dirname "$0")" && pwd)
run_wine=$here/run-under-wine.sh

for tool in Xvfb xdotool import convert; do
  command -v "$tool" >/dev/null || { echo "needs $tool"; exit 1; }
done

work=$(pwd)/client_window_test
rm -rf "$work"
mkdir -p "$work/run" "$work/no-display"
export TARN_WINE_PREFIX=${TARN_WINE_PREFIX:?}

xvfb_pid=""
client_pid=""
client_prefix=$TARN_WINE_PREFIX
finder_prefix=$TARN_WINE_PREFIX-finder
cleanup() {
  [ -n "$client_pid" ] && kill "$client_pid" 2>/dev/null || true
  WINEPREFIX=$client_prefix wineserver --kill >/dev/null 2>&1 || true
  WINEPREFIX=$finder_prefix wineserver --kill >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

# 1. No display: Wine has nothing to make a Direct3D 11 device on.
status=0
out=$(cd "$work/no-display" && env -u DISPLAY bash "$run_wine" "$client" 2>&1) || status=$?
[ "$status" -eq 1 ] || fail "without a display the client exited $status, not 1"
[ -z "$out" ] || fail "without a display the client printed: $out"
[ ! -e "$work/no-display/imgui.ini" ] || fail "without a display the client wrote imgui.ini"
echo "ok: no Direct3D device -> exit 1, nothing shown or printed"

# 2. A display of our own.
# Xvfb picks a free display number itself and writes it out once it listens.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 200); do
  display=$(tr -dc 0-9 <"$work/display")
  [ -n "$display" ] && break
  sleep 0.05
done
[ -n "$display" ] || fail "Xvfb gave no display"
export DISPLAY=:$display

# The panel's place and size, as the library keeps them between runs: wide
# enough for the whole status line.
cat >"$work/run/imgui.ini" <<'EOF'
[Window][VPN Control Panel]
Pos=8,8
Size=470,250
Collapsed=0
EOF
cp "$work/run/imgui.ini" "$work/imgui.before"

(cd "$work/run" && TARN_WINE_DISPLAY=1 exec bash "$run_wine" "$client") >"$work/client.log" 2>&1 &
client_pid=$!

title="Tarn VPN FREE (AES-256 Encryption)"
window=""
for _ in $(seq 600); do
  window=$(xdotool search --name "^Tarn VPN" 2>/dev/null | head -n1 || true)
  [ -n "$window" ] && break
  kill -0 "$client_pid" 2>/dev/null || fail "the client ended before its window showed: $(cat "$work/client.log")"
  sleep 0.1
done
[ -n "$window" ] || fail "no window"
[ "$(xdotool getwindowname "$window")" = "$title" ] || fail "title is $(xdotool getwindowname "$window")"
echo "ok: window \"$title\""

to_dos() {
  echo "Z:$1" | tr / '\\'
}
# Takes a screenshot of the window until every TEXT is found in it (frames
# keep coming; the first ones may predate what is looked for).
shot_shows() {
  local name=$1
  shift
  for _ in $(seq 40); do
    import -window "$window" -depth 8 "ppm:$work/$name.ppm" 2>/dev/null || true
    if [ -s "$work/$name.ppm" ] &&
       (cd "$work" && env -u DISPLAY TARN_WINE_PREFIX="$finder_prefix" TARN_WINE_KEEP_PREFIX=1 \
          bash "$run_wine" "$finder" "$(to_dos "$work/$name.ppm")" "$@") >"$work/$name.find" 2>&1; then
      cat "$work/$name.find"
      return 0
    fi
    sleep 0.2
  done
  cat "$work/$name.find"
  return 1
}

# text_finder runs in a prefix of its own, beside the client's.
rm -rf "$finder_prefix"
shot_shows panel "Status: Disconnected" "Total VPN Users Online: 0" "Connect" "Disconnect" \
  "Total Usage (0.00 / 500 MB)" || fail "the control panel is not shown"
echo "ok: the control panel is shown"

# Connect's place, from the picture: text_finder names where its label is.
# (Wine's console ends its lines with CRLF.)
read -r cx cy < <(tr -d '\r' <"$work/panel.find" |
  sed -n 's/^found "Connect" at \([0-9]*\),\([0-9]*\)$/\1 \2/p')
[ -n "${cx:-}" ] || fail "Connect's label was not located"
# Clicks need the focus, and a press and a release in separate frames: each
# step waits until the button shows it was taken in (hovered, then held), so
# a slow frame under load loses no input. The button's colour is read just
# inside its left edge, beside the label.
button_colour() {
  import -window "$window" -depth 8 "ppm:$work/button.ppm" 2>/dev/null || return 1
  convert "$work/button.ppm" -format \
    "%[fx:int(255*p{$((cx - 2)),$((cy + 2))}.r)] %[fx:int(255*p{$((cx - 2)),$((cy + 2))}.g)] %[fx:int(255*p{$((cx - 2)),$((cy + 2))}.b)]\n" \
    info: 2>/dev/null
}
# wait_for_button RMIN RMAX GMIN GMAX BMIN: the default dark style's hovered
# button is (66,150,250), a held one (15,135,250).
wait_for_button() {
  local r g b
  for _ in $(seq 100); do
    if read -r r g b < <(button_colour) && [ "$r" -ge "$1" ] && [ "$r" -le "$2" ] &&
       [ "$g" -ge "$3" ] && [ "$g" -le "$4" ] && [ "$b" -ge "$5" ]; then
      return 0
    fi
    sleep 0.1
  done
  echo "button colour: ${r:-?} ${g:-?} ${b:-?}"
  return 1
}
xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
xdotool mousemove --window "$window" $((cx + 10)) $((cy + 6))
wait_for_button 50 85 135 165 230 || fail "Connect does not show the pointer over it"
xdotool mousedown 1
wait_for_button 0 35 120 150 230 || fail "Connect does not show it is pressed"
xdotool mouseup 1
shot_shows connect-failed "Status: Failed to send AES session key to server" ||
  fail "Connect did not end with the key exchange's message"
convert "$work/connect-failed.ppm" "$work/connect-failed.png"
echo "ok: Connect without server_public.pem shows the key exchange's failure"

# Closing the window: Alt+F4, each key pressed and released on its own.
xdotool windowfocus "$window" 2>/dev/null || true
xdotool keydown alt
sleep 0.2
xdotool keydown F4
sleep 0.2
xdotool keyup F4
sleep 0.2
xdotool keyup alt
status=0
for _ in $(seq 300); do
  kill -0 "$client_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$client_pid" 2>/dev/null && fail "the client did not end after its window was closed"
wait "$client_pid" || status=$?
client_pid=""
[ "$status" -eq 0 ] || fail "the client exited $status after its window was closed"
# The library writes its settings at shut-down (with CRLF on Windows): the
# panel's entry, and its own debug window's, which the file given it had not.
tr -d '\r' <"$work/run/imgui.ini" >"$work/imgui.after"
grep -q '^\[Window\]\[VPN Control Panel\]$' "$work/imgui.after" || fail "imgui.ini lost the panel"
grep -q '^\[Window\]\[Debug##Default\]$' "$work/imgui.after" || fail "imgui.ini was not written at exit"
echo "ok: closing the window exits 0 and writes imgui.ini"
