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
# Two helpers on BlueZ 5.66 exchange 16 responses with 2048-byte proofs, each several
# notifications long (four to five minutes, one boot); prints how many a receiver that insists
# on order would have refused.
NEARBY_BUILD_DIR=$PWD/build/test NEARBY_VM_TIMEOUT=1200 \
  vm/run.sh tests/vm/long-response-guest.sh build/test/vm-long-response
cat build/test/vm-long-response/long-response.timings.txt
scripts/fuzz.sh
