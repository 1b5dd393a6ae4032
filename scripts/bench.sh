#!/usr/bin/env bash
# Measurements that gate nothing: they print figures. Builds optimised (build/bench, and
# build/release for the VM) and runs the parts named, all of them by default:
#   micro   the Google Benchmark programs (frames, the control channel), in seconds
#   rooms   rooms of 4 to 64 helpers on the simulated air, every parent answering at once: per
#           room size, the time until every ordered pair is identified, the median and the
#           slowest pair; room_trace runs the radios in-process on virtual time and also says
#           what became of each connection attempt, room_bench runs helper processes on the air
#           between processes, in real time
#   floor   in the VM: the helper's central against two plain D-Bus clients of bluetoothd in the
#           same boot (time to the first LE Create Connection and to the identity), then an idle
#           helper's wake-ups and CPU time, alone and with one peer (about eight minutes)
#   scripts/bench.sh [PART ...] [-- extra Google Benchmark flags, e.g. --benchmark_filter=frame]
set -euo pipefail
cd "$(dirname "$0")/.."

parts=() benchmark_flags=()
while (($#)); do
  case $1 in
    --) shift; benchmark_flags=("$@"); break ;;
    micro | rooms | floor) parts+=("$1") ;;
    *) echo "usage: scripts/bench.sh [micro|rooms|floor ...] [-- Google Benchmark flags]" >&2; exit 2 ;;
  esac
  shift
done
((${#parts[@]})) || parts=(micro rooms floor)
wants() { [[ " ${parts[*]} " == *" $1 "* ]]; }

scripts/install-deps.sh test

build=build/bench
if wants micro || wants rooms; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNEARBY_SANITIZE=OFF \
    -DNEARBY_BENCHMARKS=ON -DNEARBY_TESTS=OFF >/dev/null
fi

if wants micro; then
  benchmarks=(packet_bench control_bench)
  cmake --build "$build" --target "${benchmarks[@]}"
  for benchmark in "${benchmarks[@]}"; do
    echo "== $benchmark"
    "$build/bench/$benchmark" "${benchmark_flags[@]}"
  done
fi

if wants rooms; then
  cmake --build "$build" --target room_trace room_bench nearby-helper
  sizes=(4 8 16 24 32 48 64)
  echo "== room_trace (in-process air, virtual time)"
  "$build/bench/room_trace" "${sizes[@]}"
  echo "== room_bench (helper processes, real time)"
  "$build/bench/room_bench" "$build/src/app/nearby-helper" "${sizes[@]}"
fi

if wants floor; then
  cmake --preset release >/dev/null
  cmake --build --preset release
  vm/prepare.sh
  echo "== the central against the floor, and the idle cost (VM)"
  # The patched emulator, whose scans hear the advertisers around them as a real controller does
  # (vm/README.md); the measurement wants the host's cores to itself.
  tests/vm/boot.sh "$PWD/build/release/vm-central-floor" floor-timings.txt tests/vm/central-floor-guest.sh \
    NEARBY_BUILD_DIR="$PWD/build/release" NEARBY_VM_BTVIRT_PATCHED=1 NEARBY_VM_TIMEOUT=900
fi
