#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs them side by side, each for a
# bounded time over the committed seed corpus. Exits non-zero if any fuzzer finds a crash.
#   scripts/fuzz.sh [seconds-per-fuzzer]     (default 20, or FUZZ_SECONDS)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-${FUZZ_SECONDS:-20}}"
build=build/fuzz

scripts/install-deps.sh test
cmake --preset fuzz >/dev/null

fuzzers=(packet_reader_fuzz)
[[ -f fuzz/control_fuzz.cpp ]] && fuzzers+=(control_fuzz)
fuzzers+=(radio_fuzz)
cmake --build "$build" --target "${fuzzers[@]}"

# All at once, each for its own time; each prints its log when it ends.
artifacts="$build/artifacts"
mkdir -p "$artifacts"
declare -A pid_of=()
for fuzzer in "${fuzzers[@]}"; do
  seeds="fuzz/corpus/${fuzzer%_fuzz}"
  # New inputs go to the build tree; the committed seeds are only read.
  work="$build/corpus/$fuzzer"
  mkdir -p "$work"
  "$build/fuzz/$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$fuzzer-" "$work" "$seeds" >"$build/$fuzzer.log" 2>&1 &
  pid_of[$fuzzer]=$!
done
failed=()
for fuzzer in "${fuzzers[@]}"; do
  wait "${pid_of[$fuzzer]}" || failed+=("$fuzzer")
  echo "== $fuzzer: ${seconds}s"
  cat "$build/$fuzzer.log"
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzzers that crashed: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
echo "fuzzers clean: ${fuzzers[*]}"
