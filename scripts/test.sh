#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and UBSan, runs every test
# and the end-to-end test in the VM, then a short bounded fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNEARBY_SANITIZE=ON -DNEARBY_BENCHMARKS=ON >/dev/null
cmake --build build/test
ctest --test-dir build/test --output-on-failure -j "$(nproc)"
# Helpers of this build on a real BlueZ stack, one VM per bluetoothd (Debian's 5.66, and 5.82
# built from ../shared/vendor), both at once: the identity road, bluetoothd restarted, an adapter
# powered off and on, a helper killed mid-exchange (about four minutes; the first run also
# builds bluetoothd 5.82, one to three minutes).
vm/prepare.sh
declare -A stack_boots=()
for bluez in 5.66 5.82; do
  NEARBY_BUILD_DIR=$PWD/build/test NEARBY_VM_BLUEZ=$bluez NEARBY_VM_TIMEOUT=600 \
    vm/run.sh tests/vm/stack-guest.sh "build/test/vm-stack-$bluez" >"build/test/vm-stack-$bluez.log" 2>&1 &
  stack_boots[$bluez]=$!
done
stack_failed=0
for bluez in 5.66 5.82; do
  status=0
  wait "${stack_boots[$bluez]}" || status=$?
  if ((status == 77)); then
    echo "BlueZ $bluez stack scenarios skipped:"
    cat "build/test/vm-stack-$bluez.log"
    continue
  fi
  ((status == 0)) || { stack_failed=1; cat "build/test/vm-stack-$bluez.log"; }
  cat "build/test/vm-stack-$bluez/stack-timings.txt" 2>/dev/null || true
done
((stack_failed == 0)) || { echo "the VM stack scenarios failed"; exit 1; }
scripts/fuzz.sh
