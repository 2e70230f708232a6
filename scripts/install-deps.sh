#!/usr/bin/env bash
# Installs what the client, its tests, the demo and the measuring scripts
# need, from Debian 12's own packages. The Windows client is cross-built with
# MinGW-w64 and tested under Wine; dpkg-dev lets scripts/windows-build.sh
# fetch Dear ImGui's and OpenSSL's Debian source packages for it.
# Packages already present are left alone; each is checked with dpkg, not by
# whether some command of the same name happens to exist.
set -euo pipefail

packages=(
  cmake g++ ninja-build pkg-config
  libimgui-dev libglfw3-dev libgl-dev libgl1-mesa-dri libstb-dev
  nlohmann-json3-dev libssl-dev openssl libsqlite3-dev sqlite3
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-utils xdotool imagemagick libx11-dev openbox
  iproute2 iputils-ping procps
  nftables curl busybox iperf3
  # The fuzz targets: clang, and the libFuzzer runtime, which is only a
  # recommendation of clang and so is named here.
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64 wine wine64 dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
