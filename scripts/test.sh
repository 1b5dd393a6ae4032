#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and UBSan, runs every test
# and the end-to-end test in the VM, then a short bounded fuzz run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNEARBY_SANITIZE=ON -DNEARBY_BENCHMARKS=ON >/dev/null
cmake --build build/test
ctest --test-dir build/test --output-on-failure -j "$(nproc)"
# The Debian package and the install of this build, as a user gets them (about 20 seconds).
scripts/package-check.sh build/test
# The Node.js client: its type declarations checked against a typed parent, then its tests
# against this build's helper on a simulated air (about 10 s, most of it npm ci).
(cd clients/node && npm ci --no-audit --no-fund --loglevel=error && npm run --silent typecheck &&
  NEARBY_HELPER_UNDER_TEST="$PWD/../../build/test/src/app/nearby-helper" node --test test/*.test.js)
# Two helpers of this build exchange identities on a real BlueZ stack in a VM, and one reports
# the other lost once it has gone (about two minutes).
NEARBY_BUILD_DIR=$PWD/build/test NEARBY_VM_TIMEOUT=360 \
  vm/run.sh tests/vm/identity-road-guest.sh build/test/vm-identity-road
cat build/test/vm-identity-road/road-timings.txt
scripts/fuzz.sh
