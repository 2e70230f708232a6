#!/bin/sh
# Runs a test inside a network namespace of its own, so that whatever it does
# to links and routes stays there and vanishes with it.
if [ "$(id -u)" -ne 0 ]; then
  if [ "${CI:-}" = "true" ]; then
    echo "FAILED: this test needs root (CAP_NET_ADMIN) and CI=true forbids skipping it" >&2
    exit 1
  fi
  echo "SKIPPED: this test needs root (CAP_NET_ADMIN) for a network namespace of its own" >&2
  exit 77
fi
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
