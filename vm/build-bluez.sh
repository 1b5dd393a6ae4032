#!/usr/bin/env bash
# Builds a test bluetoothd and the controller emulator btvirt from a BlueZ source tarball into the
# VM cache, once per tarball, and prints the folder they are in (src/bluetoothd,
# emulator/btvirt). Beside it, in FOLDER-btvirt/emulator/btvirt, a btvirt with vm/btvirt-*.patch:
# both ends of a link get one handle (as built, the peripheral end is told the central end's
# handle, which differs as soon as a controller has links to more than one peer), and a scan
# hears the advertisers around it shortly after it begins rather than in the same instant (which
# the kernel drops while its discovery is still starting). Nothing of it is installed on the host
# or linked into the helper.
#
# usage: vm/build-bluez.sh VERSION       (for example 5.82)
#
# Environment:
#   NEARBY_VM_CACHE         cache folder (default: $NEARBY_CACHE/vm, scripts/cache.sh)
#   NEARBY_VM_BLUEZ_SOURCE  tarball (default: <repo>/../shared/vendor/bluez-VERSION.tar.xz)
#
# Exit status: 0 with the folder on stdout; 3 when the tarball is not there (the caller
# skips what needs it); 1 on any other failure.
set -euo pipefail

vm_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_dir=$(dirname "$vm_dir")
# shellcheck source=scripts/cache.sh
source "$repo_dir/scripts/cache.sh"
cache_dir=${NEARBY_VM_CACHE:-$nearby_cache/vm}

say() { printf 'vm/build-bluez: %s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }

[[ $# -eq 1 && $1 =~ ^[0-9]+\.[0-9]+$ ]] || { say "usage: vm/build-bluez.sh VERSION"; exit 2; }
version=$1

# Known tarballs: a source that does not match is not built.
declare -A known_sha256=(
  [5.82]=3a895faf338e950b354cf9c0bc6612be1cbc1975f7544984b3d466684a1b287a
)
[[ -n ${known_sha256[$version]:-} ]] || die "no known tarball of BlueZ $version"

tarball=${NEARBY_VM_BLUEZ_SOURCE:-$(dirname "$repo_dir")/shared/vendor/bluez-$version.tar.xz}
if [[ ! -f $tarball ]]; then
  say "no BlueZ $version source at $tarball"
  exit 3
fi

# shellcheck source=scripts/packages.sh
source "$repo_dir/scripts/packages.sh"
install_build_packages() { "$repo_dir/scripts/install-packages.sh" "${bluez_build_packages[@]}"; }

sha=${known_sha256[$version]}
tree=$cache_dir/bluez-$version
daemon=$tree/src/bluetoothd
emulator=$tree/emulator/btvirt

mkdir -p "$cache_dir"
# Runs started side by side share the cache; one builds, the others wait for it.
exec 9>"$cache_dir/.bluez-$version.lock"
flock 9

# The patched emulator: a copy of the built tree, so only the patched file is compiled again.
patch_files=("$vm_dir"/btvirt-*.patch)
patched=$tree-btvirt
patched_mark="$sha $(cat "${patch_files[@]}" | sha256sum | cut -d' ' -f1)"
build_patched_emulator() {
  [[ -x $patched/emulator/btvirt && -f $patched/.built && $(cat "$patched/.built") == "$patched_mark" ]] &&
    return 0
  say "building btvirt with ${patch_files[*]##*/} in $patched"
  rm -rf "$patched"
  cp -a "$tree" "$patched"
  if ! (cd "$patched" && for file in "${patch_files[@]}"; do patch -p1 --no-backup-if-mismatch <"$file" || exit; done &&
    make -j"$jobs" emulator/btvirt) >>"$log" 2>&1; then
    tail -n 40 "$log" >&2
    die "the patched btvirt did not build; log in $log"
  fi
  printf '%s\n' "$patched_mark" >"$patched/.built"
}
jobs=$(nproc)
((jobs > 4)) && jobs=4
log=$cache_dir/bluez-$version.build.log

if [[ -x $daemon && -x $emulator && -f $tree/.built && $(cat "$tree/.built") == "$sha" ]]; then
  build_patched_emulator
  printf '%s\n' "$tree"
  exit 0
fi

[[ $(sha256sum "$tarball" | cut -d' ' -f1) == "$sha" ]] || die "$tarball does not have the known sha256 $sha"
# apt is shared with vm/prepare.sh, which installs under the cache's main lock.
(flock 8 && install_build_packages) 8>"$cache_dir/.lock"

say "building bluetoothd $version in $tree (a few minutes, once)"
rm -rf "$tree" "$patched"
mkdir -p "$tree"
tar -xf "$tarball" -C "$tree" --strip-components=1
# The state folder is the system's own, so the daemon finds the same storage as Debian's. Only the
# two programs are built, after the generated headers that `make all` would make first.
# shellcheck disable=SC2046,SC2016  # the list of headers is meant to split; make expands it
if ! (cd "$tree" && ./bootstrap && ./configure --disable-obex --disable-cups --disable-mesh \
  --disable-manpages --disable-systemd --disable-monitor --enable-library=no --disable-midi \
  --disable-hid2hci --disable-udev --enable-testing --prefix="/opt/bluez-$version" \
  --localstatedir=/var --sysconfdir=/etc &&
  make -j"$jobs" $(make -s -f Makefile -f - built-sources <<<'built-sources: ; @echo $(BUILT_SOURCES)') &&
  make -j"$jobs" src/bluetoothd emulator/btvirt) >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  die "the build failed; log in $log"
fi
"$daemon" --version >/dev/null || die "the built $daemon does not run"
[[ -x $emulator ]] || die "no $emulator was built"
printf '%s\n' "$sha" >"$tree/.built"
say "built bluetoothd $("$daemon" --version) and btvirt"
build_patched_emulator
printf '%s\n' "$tree"
