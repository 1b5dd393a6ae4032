#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and UBSan, runs every test,
# the threaded parts again under ThreadSanitizer, the CoreBluetooth backend's tests on its
# stand-in, the end-to-end tests in the VM, then a short bounded fuzz run.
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

# Every package first, in one step, and everything the VM boots take from the host's tree (the
# kernel, bluetoothd 5.82, the Objective-C stack) before the first build, so that nothing the
# guests or the builds run changes under them. All three are kept in the machine's cache.
step packages
scripts/install-deps.sh test
step "VM kernel, bluetoothd 5.82, Objective-C stack"
vm/prepare.sh
bluez_status=0
vm/build-bluez.sh 5.82 >/dev/null || bluez_status=$?
((bluez_status == 0 || bluez_status == 3)) || exit 1
objc_stack=$(scripts/objc-stack.sh)
step "sanitizer build"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNEARBY_SANITIZE=ON -DNEARBY_BENCHMARKS=ON >/dev/null
cmake --build build/test
step "tests of the sanitizer build"
ctest --test-dir build/test --output-on-failure -j "$(nproc)"
# The Debian package and the install of this build, as a user gets them (about 20 seconds).
step "package check"
scripts/package-check.sh build/test
step "Node.js client"
# The Node.js client: its type declarations checked against a typed parent, then its tests
# against this build's helper on a simulated air (about 10 s, most of it npm ci).
(cd clients/node && npm ci --no-audit --no-fund --loglevel=error && npm run --silent typecheck &&
  NEARBY_HELPER_UNDER_TEST="$PWD/../../build/test/src/app/nearby-helper" node --test test/*.test.js)
# The threaded parts again under ThreadSanitizer, which cannot share a build with AddressSanitizer.
# The helper ends with _exit from whichever thread ends it, by design without joining the others,
# so unjoined threads at exit are not reported.
step "ThreadSanitizer build and tests"
cmake -S . -B build/tsan -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNEARBY_SANITIZE_THREAD=ON >/dev/null
cmake --build build/tsan --target control_tests program_tests process_tests
TSAN_OPTIONS="halt_on_error=1 report_thread_leaks=0" \
  ctest --test-dir build/tsan --output-on-failure -j "$(nproc)"
# The CoreBluetooth backend on Linux: built with clang against our CoreBluetooth stand-in on an
# Objective-C stack (libobjc2, libdispatch, gnustep-base) that scripts/objc-stack.sh builds once
# into build/objc-stack from ../shared/vendor; the radio's tests over it and the Apple-ABI check.
step "CoreBluetooth build and tests"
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
# The end-to-end tests in the VM, longest first, in as many slots at once as half the host's cores
# allow (a boot takes two emulated CPUs; at least two slots; NEARBY_VM_PARALLEL overrides); the
# floor measurement takes two slots, so that on a small host no other guest shares its cores. A
# boot's log is printed when it fails:
# - the helper's central against two plain D-Bus clients of bluetoothd, and what an idle helper
#   costs, with the helper as users build it (Release; about eight minutes);
# - two helpers on 5.66 exchanging 16 responses with 2048-byte proofs, each several
#   notifications long; prints how many a receiver that insists on order would have refused
#   (four to five minutes);
# - per bluetoothd (Debian's 5.66, and 5.82 built once from ../shared/vendor, one to three minutes
#   the first time), helpers of this build along the identity road, bluetoothd restarted, an
#   adapter powered off and on, a helper killed mid-exchange (about four minutes);
# - per bluetoothd, a room of four Release helpers on four emulated controllers (two to four
#   minutes).
step "Release build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNEARBY_SANITIZE=OFF -DNEARBY_TESTS=OFF >/dev/null
cmake --build build/release --target nearby-helper nearby-parent
step "VM boots"
declare -A boot_command=() timings=() slots_of=() name_of=()
order=()
add_boot() {  # NAME SLOTS TIMINGS_FILE, then the environment and the vm/run.sh arguments (no blanks)
  order+=("$1")
  slots_of[$1]=$2
  timings[$1]=$3
  boot_command[$1]="${*:4}"
}
add_boot central-floor 2 build/release/vm-central-floor/floor-timings.txt \
  NEARBY_BUILD_DIR="$PWD/build/release" NEARBY_VM_BTVIRT_PATCHED=1 NEARBY_VM_TIMEOUT=900 \
  vm/run.sh tests/vm/central-floor-guest.sh build/release/vm-central-floor
add_boot long-response 1 build/test/vm-long-response/long-response.timings.txt \
  NEARBY_BUILD_DIR="$PWD/build/test" NEARBY_VM_TIMEOUT=1200 \
  vm/run.sh tests/vm/long-response-guest.sh build/test/vm-long-response
for bluez in 5.66 5.82; do
  add_boot "stack-$bluez" 1 "build/test/vm-stack-$bluez/stack-timings.txt" \
    NEARBY_BUILD_DIR="$PWD/build/test" NEARBY_VM_BLUEZ=$bluez NEARBY_VM_TIMEOUT=600 \
    vm/run.sh tests/vm/stack-guest.sh "build/test/vm-stack-$bluez"
done
for bluez in 5.66 5.82; do
  add_boot "room-$bluez" 1 "build/release/vm-room-$bluez/stack-timings.txt" \
    NEARBY_BUILD_DIR="$PWD/build/release" NEARBY_VM_BLUEZ=$bluez NEARBY_VM_CONTROLLERS=4 \
    NEARBY_VM_STACK_STEPS=room NEARBY_VM_TIMEOUT=600 \
    vm/run.sh tests/vm/stack-guest.sh "build/release/vm-room-$bluez"
done
# One boot, and once more when an emulated controller stopped answering the kernel (vm/README.md,
# race 3): that is the emulator's fault, not the stack's or the helper's.
run_boot() {  # NAME
  local name=$1 log=build/test/vm-$1.log status=0 console
  console=${boot_command[$name]##* }/vm/console.log
  # shellcheck disable=SC2086  # split on purpose: it holds no blanks
  env ${boot_command[$name]} >"$log" 2>&1 || status=$?
  if ((status != 0 && status != 77)) &&
    grep -Eq 'Bluetooth: hci[0-9]+: command 0x[0-9a-f]+ tx timeout' "$console" 2>/dev/null; then
    mv "$log" "$log.first"
    echo "VM $name: an emulated controller stopped answering (log: $log.first); booting once more"
    status=0
    # shellcheck disable=SC2086
    env ${boot_command[$name]} >"$log" 2>&1 || status=$?
  fi
  return "$status"
}
vm_failed=0
finish_boot() {  # waits for any boot, reports it and frees its slots
  local pid status=0 name
  wait -n -p pid || status=$?
  name=${name_of[$pid]}
  in_use=$((in_use - slots_of[$name]))
  if ((status == 77)); then
    echo "VM $name skipped:"
    cat "build/test/vm-$name.log"
    return
  fi
  if ((status != 0)); then
    vm_failed=1
    echo "VM $name failed with status $status:"
    cat "build/test/vm-$name.log"
  fi
  cat "${timings[$name]}" 2>/dev/null || true
}
slots=${NEARBY_VM_PARALLEL:-$(($(nproc) / 2))}
((slots >= 2)) || slots=2
in_use=0
for name in "${order[@]}"; do
  while ((in_use > 0 && in_use + slots_of[$name] > slots)); do finish_boot; done
  run_boot "$name" &
  name_of[$!]=$name
  in_use=$((in_use + slots_of[$name]))
done
while ((in_use > 0)); do finish_boot; done
((vm_failed == 0)) || { echo "a VM scenario failed"; exit 1; }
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
