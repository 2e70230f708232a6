#!/usr/bin/env bash
# Installs what the client needs, builds it and starts it in the caller's
# working directory (where it keeps "imgui.ini" and looks for
# "server_public.pem"). Connecting needs CAP_NET_ADMIN: run as root.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

bash "$here/scripts/install-deps.sh"
cd "$here" && cmake --preset default > /dev/null && cd - > /dev/null
(cd "$here" && cmake --build --preset default --target tarn-vpn)
exec "$here/build/default/bin/tarn-vpn"
