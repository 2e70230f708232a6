#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test: the Windows
# client cross-built and its tests run under Wine, the unit tests under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer,
# then the whole suite (display and root tests included) in the default tree,
# whose summary closes the run; before it, each fuzz target for 30 seconds.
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
exit "$status"
