#!/usr/bin/env bash
# Shows the helper at work without Bluetooth hardware: builds a Release build, then starts two
# example parents, "alice" and "bob", whose helpers meet on a simulated air in a fresh temporary
# directory. Each parent prints its helper's events; the run succeeds when both have learned the
# other's identity.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNEARBY_TESTS=OFF >/dev/null
cmake --build build/release --target nearby-helper nearby-parent

parent=build/release/src/app/nearby-parent
air=$(mktemp -d "${TMPDIR:-/tmp}/nearby-air.XXXXXX")
trap 'rm -rf "$air"' EXIT
export NEARBY_SIMULATED_AIR=$air

# Each parent gives up by itself after a minute; the outer limit only guards against a hang.
timeout 90 "$parent" alice --proof "alice's proof" &
alice=$!
timeout 90 "$parent" bob --proof "bob's proof" &
bob=$!

status=0
wait "$alice" || status=1
wait "$bob" || status=1
if [[ $status -eq 0 ]]; then
  echo "both identities were reported"
else
  echo "an identity was not reported" >&2
fi
exit "$status"
