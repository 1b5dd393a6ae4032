#!/usr/bin/env bash
# Checks what a user gets from the install and the Debian package of a build (default:
# build/test, which must be built):
#   1. `cpack` builds the Debian package; it is unpacked into a scratch root with `dpkg-deb -x`
#      and two example parents exchange identities through the unpacked helper on a simulated air;
#   2. `cmake --install` into a scratch prefix, then a separate consumer project finds the package
#      with find_package(nearby_helper), links the C++ client and runs the installed helper.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/test}
build=$(cd "$build" && pwd)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/nearby-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# 1. The Debian package.
rm -rf "$build/package"
(cd "$build" && cpack -G DEB >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log" >&2; exit 1; }
debs=("$build"/package/nearby-helper_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "package check: no single .deb was built" >&2; exit 1; }
root=$scratch/root
dpkg-deb -x "${debs[0]}" "$root"
for file in usr/bin/nearby-helper usr/share/doc/nearby-helper/protocol.md usr/share/doc/nearby-helper/platforms.md; do
  [[ -e $root/$file ]] || { echo "package check: the package lacks /$file" >&2; exit 1; }
done
dpkg-deb -f "${debs[0]}" Depends | grep -q 'libsdbus-c++' ||
  { echo "package check: the package does not depend on libsdbus-c++" >&2; exit 1; }

air=$scratch/air
mkdir "$air"
parent=$build/src/app/nearby-parent
for name in alice bob; do
  NEARBY_SIMULATED_AIR=$air timeout 90 "$parent" "$name" --proof "$name's proof" --helper "$root/usr/bin/nearby-helper" \
    >"$scratch/$name.out" 2>"$scratch/$name.err" &
  eval "${name}_pid=$!"
done
status=0
wait "$alice_pid" || status=1
wait "$bob_pid" || status=1
for pair in "alice bob" "bob alice"; do
  read -r own peer <<<"$pair"
  grep -q "^$own: .*\"event\":\"onNearbyIdentity\".*\"payload\":\"$peer's proof\"" "$scratch/$own.out" || status=1
done
if [[ $status -ne 0 ]]; then
  echo "package check: the unpacked helper did not carry both identities" >&2
  cat "$scratch"/*.out "$scratch"/*.err >&2
  exit 1
fi

# 2. The install and a consumer project.
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake -S tests/package/consumer -B "$scratch/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
NEARBY_SIMULATED_AIR=$air timeout 30 "$scratch/consumer/nearby-consumer"
echo "package check: the package and the install work"
