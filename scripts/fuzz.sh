#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build/fuzz and runs each for a bounded time over the
# committed seed corpus. Exits non-zero if any fuzzer finds a crash.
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

failed=()
for fuzzer in "${fuzzers[@]}"; do
  seeds="fuzz/corpus/${fuzzer%_fuzz}"
  # New inputs go to the build tree; the committed seeds are only read.
  work="$build/corpus/$fuzzer"
  artifacts="$build/artifacts"
  mkdir -p "$work" "$artifacts"
  echo "== $fuzzer: ${seconds}s"
  if ! "$build/fuzz/$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$fuzzer-" "$work" "$seeds"; then
    failed+=("$fuzzer")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzzers that crashed: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
echo "fuzzers clean: ${fuzzers[*]}"
