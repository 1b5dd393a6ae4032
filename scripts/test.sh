#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and UBSan, runs every test,
# the CoreBluetooth backend's tests on its stand-in and the end-to-end test in the VM, then a
# short bounded fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNEARBY_SANITIZE=ON -DNEARBY_BENCHMARKS=ON >/dev/null
cmake --build build/test
ctest --test-dir build/test --output-on-failure -j "$(nproc)"
# The CoreBluetooth backend on Linux: built with clang against our CoreBluetooth stand-in on an
# Objective-C stack (libobjc2, libdispatch, gnustep-base) that scripts/objc-stack.sh builds once
# into build/objc-stack from ../shared/vendor; the radio's tests over it and the Apple-ABI check.
objc_stack=$(scripts/objc-stack.sh)
if [[ -n $objc_stack ]]; then
  cmake -S . -B build/corebluetooth -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNEARBY_SANITIZE=ON \
    -DCMAKE_CXX_COMPILER=clang++-14 -DNEARBY_OBJC_STACK="$objc_stack" >/dev/null
  cmake --build build/corebluetooth --target corebluetooth_backend_tests radio_tests_corebluetooth \
    air_process_tests_corebluetooth
  ctest --test-dir build/corebluetooth -L corebluetooth --output-on-failure -j "$(nproc)"
elif [[ ${CI:-} == true ]]; then
  echo "CoreBluetooth tests cannot run: ../shared/vendor/objc-stack is missing" >&2
  exit 1
else
  echo "CoreBluetooth tests skipped: ../shared/vendor/objc-stack is missing"
fi
# Two helpers of this build exchange identities on a real BlueZ stack in a VM, and one reports
# the other lost once it has gone (about two minutes).
NEARBY_BUILD_DIR=$PWD/build/test NEARBY_VM_TIMEOUT=360 \
  vm/run.sh tests/vm/identity-road-guest.sh build/test/vm-identity-road
cat build/test/vm-identity-road/road-timings.txt
scripts/fuzz.sh
