#!/usr/bin/env bash
# Builds the helper, the C++ client and the example parent for macOS on Linux, once per
# architecture (arm64, x86_64) against the macOS SDK named by NEARBY_MACOS_SDK, joins the two
# helpers into a universal binary with llvm-lipo and checks it: both slices, minimum macOS 11.0,
# the embedded Info.plist and CoreBluetooth linked. The result is unsigned: codesign exists only
# on a Mac (docs/platforms.md).
#
#   NEARBY_MACOS_SDK=/path/to/MacOSX.sdk scripts/macos-cross-build.sh [BUILD_ROOT]
#
# BUILD_ROOT defaults to build/macos; the universal helper is BUILD_ROOT/nearby-helper.
set -euo pipefail
cd "$(dirname "$0")/.."

sdk=${NEARBY_MACOS_SDK:-}
if [[ -z $sdk || ! -f $sdk/SDKSettings.json ]]; then
  echo "NEARBY_MACOS_SDK must name a macOS SDK (the folder holding SDKSettings.json)" >&2
  exit 2
fi
root=${1:-build/macos}
jobs=${NEARBY_JOBS:-6}
lipo=$(command -v llvm-lipo-14 || command -v llvm-lipo) || { echo "llvm-lipo missing (Debian: llvm-14)" >&2; exit 2; }
objdump=$(command -v llvm-objdump-14 || command -v llvm-objdump) || { echo "llvm-objdump missing (Debian: llvm-14)" >&2; exit 2; }

fail() {
  echo "macOS cross-build check failed: $*" >&2
  exit 1
}

archs=(arm64 x86_64)
for arch in "${archs[@]}"; do
  dir=$root/$arch
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release --toolchain cmake/macos-toolchain.cmake \
    -DNEARBY_MACOS_SDK="$sdk" -DNEARBY_MACOS_ARCH="$arch" -DNEARBY_TESTS=OFF >/dev/null
  cmake --build "$dir" -j "$jobs" --target nearby-helper nearby-parent nearby_client >/dev/null
done

helper=$root/nearby-helper
"$lipo" -create "$root/arm64/src/app/nearby-helper" "$root/x86_64/src/app/nearby-helper" -output "$helper"
"$lipo" -create "$root/arm64/src/app/nearby-parent" "$root/x86_64/src/app/nearby-parent" -output "$root/nearby-parent"

# Both slices.
info=$("$lipo" -info "$helper")
echo "$info"
for arch in "${archs[@]}"; do
  [[ $info == *"$arch"* ]] || fail "no $arch slice in $helper"
done

for arch in "${archs[@]}"; do
  headers=$("$objdump" --macho --private-headers --arch="$arch" "$helper")
  # LC_BUILD_VERSION: platform macos, minos 11.0.
  build_version=$(grep -A5 'cmd LC_BUILD_VERSION' <<<"$headers" | tr -s ' ' | sed 's/^ //' | paste -sd' ')
  echo "$arch: $build_version"
  grep -q 'platform macos' <<<"$build_version" || fail "$arch slice is not built for macOS"
  grep -q 'minos 11.0' <<<"$build_version" || fail "$arch slice's minimum macOS is not 11.0"

  # The usage description, identifier and minimum version macOS reads from the binary itself;
  # llvm-objdump prints this section as text.
  plist=$("$objdump" --macho --arch="$arch" --section=__TEXT,__info_plist "$helper")
  for needle in '<key>NSBluetoothAlwaysUsageDescription</key>' '<key>CFBundleIdentifier</key>' \
    '<key>LSMinimumSystemVersion</key>'; do
    [[ $plist == *"$needle"* ]] || fail "$arch slice's embedded Info.plist lacks $needle"
  done
  minimum=$(grep -A1 '<key>LSMinimumSystemVersion</key>' <<<"$plist" | tail -1 | tr -d '[:space:]')
  [[ $minimum == '<string>11.0</string>' ]] || fail "$arch slice's Info.plist says minimum $minimum"
  echo "$arch: $(grep -m1 'Contents of' <<<"$plist"): $(grep -c '<key>' <<<"$plist") keys, LSMinimumSystemVersion 11.0, NSBluetoothAlwaysUsageDescription"

  dylibs=$("$objdump" --macho --arch="$arch" --dylibs-used "$helper")
  corebluetooth=$(grep CoreBluetooth.framework <<<"$dylibs" | sed 's/^[[:space:]]*//' || true)
  echo "$arch: $corebluetooth"
  [[ -n $corebluetooth ]] || fail "$arch slice does not link CoreBluetooth"
done

for arch in "${archs[@]}"; do
  [[ -f $root/$arch/clients/cpp/libnearby_client.a ]] || fail "no C++ client for $arch"
done
echo "macOS cross-build: $helper and $root/nearby-parent are universal (unsigned); C++ client in $root/<arch>/clients/cpp"
