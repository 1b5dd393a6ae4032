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
