#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test: the Windows
# client cross-built and its tests run under Wine, the unit tests under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer,
# then the whole suite (display and root tests included) in the default tree;
# before it, each fuzz target for 30 seconds; after it, a three-minute soak.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Includes run downward only; a file that breaks the folder table fails fast.
bash scripts/check-layering.sh

for preset in asan tsan default; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
done

status=0
# Prints the time of each of its phases (sources, libcrypto, build, tests).
bash scripts/windows-build.sh || status=1

ctest --preset asan || status=1
ctest --preset tsan || status=1
# Every fuzz target built and run briefly from its seeds (about two and a half
# minutes of fuzzing on two cores).
bash scripts/fuzz.sh 30 || status=1
ctest --preset default || status=1
# The whole service under faults for three minutes, with a fixed draw of
# them: a server killed, muted or stopped, garbage, and presses of the
# buttons (the full run is `bash scripts/soak.sh`, 30 minutes).
SOAK_SEED=20261212 SOAK_FAULTS="kill mute garbage silent user" bash scripts/soak.sh 3 ||
  status=1
exit "$status"
