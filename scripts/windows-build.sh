#!/usr/bin/env bash
# Cross-builds the Windows client with MinGW-w64 into build/windows and runs
# its tests under Wine, printing how long each phase took.
#
#   bash scripts/windows-build.sh            sources, libcrypto, build, tests
#   bash scripts/windows-build.sh --no-tests sources, libcrypto, build
#
# Dear ImGui and OpenSSL come from Debian's own source packages. Both the
# unpacked sources and the cross-built libcrypto are kept in a cache outside
# the tree (TARN_WINDOWS_CACHE, /var/cache/tarn-vpn by default), so only the
# first run on a machine pays for the OpenSSL build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

run_tests=1
[ "${1:-}" = "--no-tests" ] && run_tests=0

if [ -n "${TARN_WINDOWS_CACHE:-}" ]; then
  cache=$TARN_WINDOWS_CACHE
elif [ "$(id -u)" -eq 0 ]; then
  cache=/var/cache/tarn-vpn
else
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/tarn-vpn
fi
mirror=${TARN_DEBIAN_MIRROR:-}
imgui_version=1.86+ds
cross=x86_64-w64-mingw32
build_dir=$root/build/windows
jobs=${TARN_WINDOWS_JOBS:-2}

phase_start=0
phase_name=""
timings=()
begin() {
  phase_name=$1
  phase_start=$(date +%s)
  echo "== windows: $phase_name"
}
end() {
  local took=$(($(date +%s) - phase_start))
  timings+=("$(printf '%-22s %4d s' "$phase_name" "$took")")
  echo "== windows: $phase_name took ${took} s"
}
report() {
  echo "== windows: phase times"
  printf '   %s\n' "${timings[@]}"
}
trap report EXIT

# The mirror the machine already uses for bookworm, so the source index comes
# from the same place as the binary packages.
find_mirror() {
  [ -n "$mirror" ] && { echo "$mirror"; return; }
  local found
  found=$(grep -hE '^\s*(URIs:|deb )' /etc/apt/sources.list /etc/apt/sources.list.d/*.sources \
            /etc/apt/sources.list.d/*.list 2>/dev/null |
          grep -v security | grep -oE 'https?://[^ ]+/debian/?' | head -n1 || true)
  echo "${found:-http://deb.debian.org/debian}"
}

# A deb-src entry of its own for bookworm's main suite, in a private apt state
# directory that is removed afterwards: the host's apt configuration and
# package lists are never touched.
fetch_sources() {
  mkdir -p "$cache/src"
  if [ -f "$cache/src/imgui-$imgui_version/imgui.cpp" ] && ls -d "$cache"/src/openssl-3.* >/dev/null 2>&1; then
    echo "sources cached in $cache/src"
    return
  fi
  local apt_dir
  apt_dir=$(mktemp -d)
  mkdir -p "$apt_dir/lists/partial"
  echo "deb-src $(find_mirror) bookworm main" >"$apt_dir/sources.list"
  local apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
                  -o "Dir::State::Lists=$apt_dir/lists" -o Debug::NoLocking=1)
  # apt's download user could not write into a directory of root's.
  [ "$(id -u)" -eq 0 ] && apt_opts+=(-o APT::Sandbox::User=root)
  apt-get "${apt_opts[@]}" update -qq
  local unpack
  unpack=$(mktemp -d "$cache/src/.unpack.XXXXXX")
  (cd "$unpack" && apt-get "${apt_opts[@]}" source -qq imgui openssl >/dev/null)
  rm -rf "$apt_dir"
  rm -rf "$cache/src/imgui-$imgui_version" "$cache"/src/openssl-3.*
  mv "$unpack"/imgui-"$imgui_version" "$unpack"/openssl-3.* "$cache/src/"
  rm -rf "$unpack"
}

# libcrypto only, static, for 64-bit Windows; built once per OpenSSL version.
build_libcrypto() {
  local src
  src=$(ls -d "$cache"/src/openssl-3.* | sort -V | tail -n1)
  local prefix=$cache/openssl-mingw64-$(basename "$src")
  if [ -f "$prefix/lib/libcrypto.a" ] && [ -f "$prefix/include/openssl/opensslv.h" ]; then
    echo "libcrypto cached in $prefix"
  else
    local work
    work=$(mktemp -d "$cache/.openssl-build.XXXXXX")
    (
      cd "$work"
      "$src/Configure" mingw64 --cross-compile-prefix="$cross-" no-shared no-tests \
        --prefix="$prefix" >configure.log
      make -s -j"$jobs" build_generated >make.log 2>&1
      make -s -j"$jobs" libcrypto.a >>make.log 2>&1
    ) || { tail -n 40 "$work"/*.log >&2; exit 1; }
    rm -rf "$prefix.tmp"
    mkdir -p "$prefix.tmp/lib" "$prefix.tmp/include"
    cp "$work/libcrypto.a" "$prefix.tmp/lib/"
    cp -r "$src/include/openssl" "$prefix.tmp/include/"
    cp "$work"/include/openssl/*.h "$prefix.tmp/include/openssl/"
    rm -rf "$prefix" && mv "$prefix.tmp" "$prefix"
    rm -rf "$work"
  fi
  ln -sfn "$prefix" "$cache/openssl-mingw64"
}

begin "sources"
fetch_sources
end

begin "libcrypto"
build_libcrypto
end

[ "${TARN_WINDOWS_DEPS_ONLY:-0}" = 1 ] && exit 0

begin "configure"
cmake --preset windows -DTARN_WINDOWS_DEPS="$cache" >/dev/null
end

begin "build"
cmake --build --preset windows -j"$jobs"
end

if [ "$run_tests" = 1 ]; then
  begin "tests under Wine"
  ctest --preset windows
  end
fi
