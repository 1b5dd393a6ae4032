#!/usr/bin/env bash
# Builds the benchmarks optimised in build/bench and runs them, printing their figures.
#   scripts/bench.sh [extra Google Benchmark flags, e.g. --benchmark_filter=frame]
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench

scripts/install-deps.sh test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNEARBY_SANITIZE=OFF \
  -DNEARBY_BENCHMARKS=ON -DNEARBY_TESTS=OFF >/dev/null

benchmarks=(packet_bench)
[[ -f bench/control_bench.cpp ]] && benchmarks+=(control_bench)
cmake --build "$build" --target "${benchmarks[@]}"

for benchmark in "${benchmarks[@]}"; do
  echo "== $benchmark"
  "$build/bench/$benchmark" "$@"
done

# ---- Rooms of helpers on the simulated air ---------------------------------------------------
# Every helper advertises and scans and every parent answers at once: per room size, the time
# until every ordered pair is identified, the median and the slowest pair. room_trace runs the
# radios in-process on virtual time and also says what became of each connection attempt;
# room_bench runs helper processes on the air between processes, in real time.
cmake --build "$build" --target room_trace room_bench nearby-helper
echo "== room_trace (in-process air, virtual time)"
"$build/bench/room_trace" 4 8 16 24 32 48 64
echo "== room_bench (helper processes, real time)"
"$build/bench/room_bench" "$build/src/app/nearby-helper" 4 8 16 24 32 48 64
