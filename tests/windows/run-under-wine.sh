#!/usr/bin/env bash
# Runs one Windows test program under Wine, in a Wine prefix of its own.
#
#   run-under-wine.sh --make-template    boots the prefix the others copy
#   run-under-wine.sh PROGRAM [ARGS...]  runs PROGRAM in $TARN_WINE_PREFIX
#
# The template is booted once per build tree; each test's prefix is a fresh
# copy of it made of hard links (Wine replaces the registry files it saves
# rather than writing into them), so a prefix costs no boot and no space.
# No installer dialog may wait for a click under Xvfb: Wine's Mono and Gecko
# are switched off.
set -euo pipefail

: "${TARN_WINE_DIR:?}"
template=$TARN_WINE_DIR/template
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEDEBUG=${WINEDEBUG:--all}
export WINEARCH=win64

if [ "${1:-}" = "--make-template" ]; then
  command -v wine >/dev/null || { echo "wine is not installed"; exit 1; }
  if [ -f "$template/.tarn-ready" ]; then
    exit 0
  fi
  rm -rf "$template"
  mkdir -p "$TARN_WINE_DIR"
  # Booted without a display: nothing in it needs one.
  env -u DISPLAY WINEPREFIX="$template" wineboot --init >/dev/null 2>&1 || true
  env -u DISPLAY WINEPREFIX="$template" wineserver --wait || true
  [ -f "$template/system.reg" ] || { echo "wineboot made no prefix in $template"; exit 1; }
  touch "$template/.tarn-ready"
  exit 0
fi

: "${TARN_WINE_PREFIX:?}"
[ -f "$template/.tarn-ready" ] || { echo "no Wine prefix template in $template"; exit 1; }
# TARN_WINE_KEEP_PREFIX=1: a helper run again and again keeps its prefix.
if [ "${TARN_WINE_KEEP_PREFIX:-0}" != 1 ] || [ ! -d "$TARN_WINE_PREFIX" ]; then
  rm -rf "$TARN_WINE_PREFIX"
  cp -al "$template" "$TARN_WINE_PREFIX"
fi
export WINEPREFIX=$TARN_WINE_PREFIX

program=$1
shift
status=0
# The console tests need no display; only the window test brings one.
if [ "${TARN_WINE_DISPLAY:-0}" = 1 ]; then
  wine "$program" "$@" || status=$?
else
  env -u DISPLAY wine "$program" "$@" || status=$?
fi
# This prefix's server goes with the test; nothing of it is left running.
if [ "${TARN_WINE_KEEP_PREFIX:-0}" != 1 ]; then
  wineserver --kill >/dev/null 2>&1 || true
  wineserver --wait >/dev/null 2>&1 || true
fi
exit "$status"
