#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and UBSan, runs every test,
# the threaded parts again under ThreadSanitizer, the CoreBluetooth backend's tests on its
# stand-in, the end-to-end tests in the VM, then a short bounded fuzz run.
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
# The threaded parts again under ThreadSanitizer, which cannot share a build with AddressSanitizer.
# The helper ends with _exit from whichever thread ends it, by design without joining the others,
# so unjoined threads at exit are not reported.
cmake -S . -B build/tsan -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNEARBY_SANITIZE_THREAD=ON >/dev/null
cmake --build build/tsan --target control_tests program_tests process_tests
TSAN_OPTIONS="halt_on_error=1 report_thread_leaks=0" \
  ctest --test-dir build/tsan --output-on-failure -j "$(nproc)"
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
# Two helpers on BlueZ 5.66 exchange 16 responses with 2048-byte proofs, each several
# notifications long (four to five minutes, one boot); prints how many a receiver that insists
# on order would have refused.
NEARBY_BUILD_DIR=$PWD/build/test NEARBY_VM_TIMEOUT=1200 \
  vm/run.sh tests/vm/long-response-guest.sh build/test/vm-long-response
cat build/test/vm-long-response/long-response.timings.txt
# The helper's central against two plain D-Bus clients of bluetoothd in one boot, and what an
# idle helper costs: timings of the helper as users build it (about one minute to build, six
# in the VM).
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNEARBY_SANITIZE=OFF -DNEARBY_TESTS=OFF >/dev/null
cmake --build build/release --target nearby-helper
NEARBY_BUILD_DIR=$PWD/build/release NEARBY_VM_TIMEOUT=540 \
  vm/run.sh tests/vm/central-floor-guest.sh build/release/vm-central-floor
cat build/release/vm-central-floor/floor-timings.txt
scripts/fuzz.sh
