#!/usr/bin/env bash
# The test command: installs what is needed, then runs every test that asserts. One sanitizer
# build (AddressSanitizer and UBSan, clang, the CoreBluetooth backend over its stand-in in the
# same tree) runs the unit, bus, process and CoreBluetooth tests; the threaded parts run again
# under ThreadSanitizer; then the package and install check, the Node.js client, a short bounded
# fuzz run, and the end-to-end scenarios in the VM. The quick tier for the edit loop and the
# measurements are elsewhere (tests/README.md, scripts/bench.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

# Each step's wall time, printed as the next begins and at the end.
step_name="" step_start=0
step() {
  local now=$SECONDS
  [[ -n $step_name ]] && echo "== step $step_name: $((now - step_start)) s (total $now s)"
  step_name=$1 step_start=$now
  [[ -n $step_name ]] && echo "== step $step_name"
  return 0
}
trap 'step ""' EXIT
jobs=$(nproc)

# Every package first, in one step, then everything the VM boots take from the host's tree and
# the CoreBluetooth tests link (the kernel, bluetoothd 5.82 and its emulator, the Objective-C
# stack), so that nothing the builds or the guests run changes under them. Those three, and the
# compiler cache, are kept in the machine's cache for later runs from any checkout.
step packages
scripts/install-deps.sh test
step "VM kernel, bluetoothd 5.82, Objective-C stack"
vm/prepare.sh
bluez_status=0
vm/build-bluez.sh 5.82 >/dev/null || bluez_status=$?
((bluez_status == 0 || bluez_status == 3)) || exit 1
objc_stack=$(scripts/objc-stack.sh)
if [[ -z $objc_stack && ${CI:-} == true ]]; then
  echo "CoreBluetooth tests cannot run: ../shared/vendor/objc-stack is missing" >&2
  exit 1
fi
[[ -n $objc_stack ]] || echo "CoreBluetooth tests skipped: ../shared/vendor/objc-stack is missing"

# shellcheck source=scripts/cache.sh
source scripts/cache.sh
export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_OBJCXX_COMPILER_LAUNCHER=ccache
export CCACHE_DIR=$nearby_cache/ccache CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=4G

step builds
cmake --preset test -DNEARBY_WERROR=ON -DNEARBY_OBJC_STACK="$objc_stack" -DNEARBY_VM_TESTS=ON \
  -DNEARBY_VM_RELEASE_BUILD_DIR="$PWD/build/release" >/dev/null
cmake --build --preset test
# The threaded parts: the writer and its deadlines, the input reader, the program, the process.
cmake --preset tsan -DNEARBY_WERROR=ON >/dev/null
cmake --build --preset tsan --target control_tests program_tests process_tests
# The room's helpers, as users build them.
cmake --preset release >/dev/null
cmake --build --preset release --target nearby-helper nearby-parent

# Twice as many at once as there are cores: many of these tests mostly wait (for a helper's
# deadline, a peer's loss).
step "tests of the sanitizer build"
ctest --preset all -LE '^vm$' -j "$((2 * jobs))"
# The helper ends with _exit from whichever thread ends it, by design without joining the
# others, so unjoined threads at exit are not reported.
step "ThreadSanitizer tests"
ctest --preset tsan -j "$((2 * jobs))"
# The Debian package and the install of this build, as a user gets them.
step "package check"
scripts/package-check.sh build/test
# The Node.js client: its type declarations checked against a typed parent, then its tests
# against this build's helper on a simulated air.
step "Node.js client"
(cd clients/node && npm ci --no-audit --no-fund --loglevel=error && npm run --silent typecheck &&
  NEARBY_HELPER_UNDER_TEST="$PWD/../../build/test/src/app/nearby-helper" node --test test/*.test.js)
scripts/npm-package-check.sh build/test
# The helper, C++ client and example parent cross-built for macOS (arm64 and x86_64, joined with
# llvm-lipo) and checked, against the SDK NEARBY_MACOS_SDK names; never an SDK of the project's.
step "macOS cross-build"
if [[ -n ${NEARBY_MACOS_SDK:-} ]]; then
  scripts/macos-cross-build.sh build/macos
else
  echo "macOS cross-build skipped: NEARBY_MACOS_SDK is not set"
fi
step fuzz
scripts/fuzz.sh

# The VM scenarios (tests/vm/CMakeLists.txt), longest first, as many at once as the host's cores
# carry guests of two emulated CPUs (NEARBY_VM_PARALLEL overrides): a guest keeps a core busy
# while it boots and while sanitized helpers run through faults, and waits most of the rest of
# its time, so two cores carry three.
step "VM scenarios"
slots=${NEARBY_VM_PARALLEL:-$(((jobs + 1) / 2))}
((slots >= 3)) || slots=3
vm_status=0
ctest --preset vm -j "$slots" || vm_status=$?
# Each boot's figures (ctest shows a boot's output only when it fails).
for timings in build/test/tests/vm/*/*timings.txt; do
  [[ -f $timings ]] && { echo "== ${timings#build/test/tests/vm/}"; cat "$timings"; }
done
exit "$vm_status"
