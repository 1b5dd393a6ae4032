#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and UBSan, runs every test
# and the end-to-end test in the VM, then a short bounded fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNEARBY_SANITIZE=ON -DNEARBY_BENCHMARKS=ON >/dev/null
cmake --build build/test
ctest --test-dir build/test --output-on-failure -j "$(nproc)"
# Two helpers of this build exchange identities on a real BlueZ stack in a VM, and one reports
# the other lost once it has gone (about two minutes).
NEARBY_BUILD_DIR=$PWD/build/test NEARBY_VM_TIMEOUT=360 \
  vm/run.sh tests/vm/identity-road-guest.sh build/test/vm-identity-road
cat build/test/vm-identity-road/road-timings.txt
# The helper's central against two plain D-Bus clients of bluetoothd in one boot, and what an
# idle helper costs: timings of the helper as users build it (about one minute to build, six
# in the VM).
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNEARBY_SANITIZE=OFF -DNEARBY_TESTS=OFF >/dev/null
cmake --build build/release --target nearby-helper
NEARBY_BUILD_DIR=$PWD/build/release NEARBY_VM_TIMEOUT=540 \
  vm/run.sh tests/vm/central-floor-guest.sh build/release/vm-central-floor
cat build/release/vm-central-floor/floor-timings.txt
scripts/fuzz.sh
