#!/usr/bin/env bash
# The shipped programs run as root and take nothing from the environment but
# PATH (and what the libraries they use read themselves): the client, the
# adapter library and the translators hold none of the names through which
# tests once set their wait and their DNS record directory. The build for
# tests holds the wait's entry point, and only it.
#
# Usage: shipped_files_test.sh RUNTIME_DIR TEST_BUILD_OF_THE_ADAPTER_LIBRARY
set -uo pipefail
runtime="$1"
test_build="$2"
failed=0
shipped=("$runtime/tarn-vpn" "$runtime/libwintun.so" "$runtime/libexec/netsh"
         "$runtime/libexec/route")
for file in "${shipped[@]}"; do
  if [ ! -s "$file" ]; then
    echo "FAIL: $file is missing"; failed=1; continue
  fi
  for name in TARN_WINTUN_RECEIVE_WAIT_MS TARN_DNS_STATE_DIR TarnWintunTestSetReceiveWait; do
    if grep -q -a -F "$name" "$file"; then
      echo "FAIL: $file holds \"$name\""; failed=1
    fi
  done
done
if ! grep -q -a -F TarnWintunTestSetReceiveWait "$test_build"; then
  echo "FAIL: $test_build lacks its entry point for tests (is the check looking at the right files?)"
  failed=1
fi
[ $failed -eq 0 ] && echo "PASS: ${#shipped[@]} shipped files hold no test setting"
exit $failed
