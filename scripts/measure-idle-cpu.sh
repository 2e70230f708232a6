#!/usr/bin/env bash
# Prints the CPU share of the idle client: started under Xvfb (Mesa's software
# renderer), left alone for a warm-up, then measured over 10 s from the
# utime + stime figures of /proc/<pid>/stat. The goal is at most 10 % of one
# core. Builds tarn-vpn in the default tree first unless a path is given:
#   scripts/measure-idle-cpu.sh [path/to/tarn-vpn]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

client="${1:-}"
if [ -z "$client" ]; then
  (cd "$here" && cmake --preset default > /dev/null && cmake --build --preset default --target tarn-vpn > /dev/null)
  client="$here/build/default/bin/tarn-vpn"
fi
client="$(realpath "$client")"

warmup_s=2
measure_s=${MEASURE_S:-10}

work="$(mktemp -d)"
xvfb_pid=""
client_pid=""
cleanup() {
  local status=$?
  if [ -n "$client_pid" ]; then kill "$client_pid" 2> /dev/null; wait "$client_pid" 2> /dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2> /dev/null; wait "$xvfb_pid" 2> /dev/null || true; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number to the descriptor.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3> "$work/display" 2> /dev/null &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.05
done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }

# A fresh working directory, so no earlier "imgui.ini" changes the layout.
cd "$work"
DISPLAY=":$(cat "$work/display")" LIBGL_ALWAYS_SOFTWARE=1 "$client" &
client_pid=$!
sleep "$warmup_s"
kill -0 "$client_pid" 2> /dev/null || { echo "the client did not stay up" >&2; exit 1; }

# utime and stime are fields 14 and 15; fields are counted after the command
# name in parentheses, which may itself hold blanks.
cpu_ticks() {
  local stat
  stat="$(< "/proc/$client_pid/stat")"
  stat="${stat##*) }"
  awk '{ print $12 + $13 }' <<< "$stat"
}
ticks_per_s="$(getconf CLK_TCK)"
t0="$(date +%s%N)"
c0="$(cpu_ticks)"
sleep "$measure_s"
c1="$(cpu_ticks)"
t1="$(date +%s%N)"

awk -v c="$((c1 - c0))" -v hz="$ticks_per_s" -v ns="$((t1 - t0))" 'BEGIN {
  share = 100 * (c / hz) / (ns / 1e9)
  printf "idle client CPU: %.1f %% of one core over %.1f s (%d ticks of 1/%d s); goal: at most 10 %%\n",
         share, ns / 1e9, c, hz
}'
# Other work on the machine raises the figure (cache and scheduler), so say
# how busy it was.
echo "load average during the run: $(cut -d' ' -f1 /proc/loadavg) on $(nproc) cores"
