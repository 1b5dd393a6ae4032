#!/usr/bin/env bash
# Prepares everything vm/run.sh boots: the host packages, an unpacked Debian 6.1 kernel with its
# modules (never installed on the host), its uncompressed vmlinux and a busybox initramfs.
# Idempotent: a second run only checks and returns.
#
# Environment:
#   NEARBY_VM_CACHE           cache folder (default: $NEARBY_CACHE/vm, scripts/cache.sh)
#   NEARBY_VM_KERNEL_PACKAGE  kernel package to use (default: newest linux-image-6.1.*-amd64)
set -euo pipefail

vm_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_dir=$(dirname "$vm_dir")
# shellcheck source=scripts/cache.sh
source "$repo_dir/scripts/cache.sh"
cache_dir=${NEARBY_VM_CACHE:-$nearby_cache/vm}

say() { printf 'vm/prepare: %s\n' "$*" >&2; }
die() { say "error: $*"; exit 1; }

# The 9p module set the initramfs needs before it can reach the host's tree.
boot_modules=(virtio_pci 9pnet_virtio 9p overlay)

# shellcheck source=scripts/packages.sh
source "$repo_dir/scripts/packages.sh"
install_host_packages() { "$repo_dir/scripts/install-packages.sh" "${vm_host_packages[@]}"; }

newest_kernel_package() {
  local names
  names=$(apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-amd64$' | cut -d' ' -f1)
  if [[ -z $names ]]; then
    # An empty package list (fresh machine) looks like a missing kernel; refresh once.
    apt-get update -qq >&2
    names=$(apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-amd64$' | cut -d' ' -f1)
  fi
  [[ -n $names ]] || die "no linux-image-6.1.*-amd64 package is known to apt"
  sort -V <<<"$names" | tail -n1
}

# The kernel package is fetched and unpacked only once; later runs reuse the recorded one.
prepare_kernel() {
  local state=$cache_dir/kernel.env
  if [[ -f $state ]]; then
    # shellcheck source=/dev/null
    source "$state"
    if [[ -z ${NEARBY_VM_KERNEL_PACKAGE:-} || $NEARBY_VM_KERNEL_PACKAGE == "$kernel_package" ]] \
      && [[ -f $kernel_root/.unpacked && -f $modules_dir/modules.dep ]]; then
      return 0
    fi
  fi

  kernel_package=${NEARBY_VM_KERNEL_PACKAGE:-$(newest_kernel_package)}
  kernel_root=$cache_dir/kernel/$kernel_package
  say "fetching $kernel_package"
  local download
  # Outside the cache: apt's sandbox user must reach it, and a home folder may be closed to it.
  download=$(mktemp -d "${TMPDIR:-/tmp}/nearby-kernel.XXXXXX")
  # apt's sandbox user cannot write into a root-owned folder; let it.
  chmod 0777 "$download"
  (cd "$download" && apt-get download -qq "$kernel_package" >&2)
  rm -rf "$kernel_root"
  mkdir -p "$kernel_root"
  dpkg -x "$download"/*.deb "$kernel_root"
  rm -rf "$download"

  kernel_release=$(ls "$kernel_root/lib/modules")
  [[ $(wc -w <<<"$kernel_release") -eq 1 ]] || die "unexpected module folders: $kernel_release"
  modules_dir=$kernel_root/lib/modules/$kernel_release
  depmod -b "$kernel_root" "$kernel_release"
  touch "$kernel_root/.unpacked"

  {
    printf 'kernel_package=%q\n' "$kernel_package"
    printf 'kernel_release=%q\n' "$kernel_release"
    printf 'kernel_root=%q\n' "$kernel_root"
    printf 'modules_dir=%q\n' "$modules_dir"
  } >"$state.new"
  mv "$state.new" "$state"
}

# Booting the ELF (PVH entry) skips the in-guest xz decompression, which is slow under emulation.
prepare_vmlinux() {
  local vmlinuz=$kernel_root/boot/vmlinuz-$kernel_release
  vmlinux=$cache_dir/vmlinux-$kernel_release
  [[ -s $vmlinux ]] && return 0
  local offset
  offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$vmlinuz" | head -n1 | cut -d: -f1)
  [[ -n $offset ]] || die "no xz payload in $vmlinuz"
  # xz stops with an error at the bzImage trailer after the payload; the ELF check decides.
  tail -c +$((offset + 1)) "$vmlinuz" | xz -dc >"$vmlinux.new" 2>/dev/null || true
  [[ $(head -c4 "$vmlinux.new" | od -An -tx1 | tr -d ' ') == 7f454c46 ]] \
    || die "could not extract an ELF vmlinux from $vmlinuz"
  mv "$vmlinux.new" "$vmlinux"
}

boot_module_paths() {
  local module line seen=" "
  for module in "${boot_modules[@]}"; do
    while read -r line; do
      [[ $line == insmod\ * ]] || continue
      line=${line#insmod }
      line=${line%% *}
      [[ $seen == *" $line "* ]] && continue
      seen+="$line "
      printf '%s\n' "$line"
    done < <(modprobe -d "$kernel_root" -S "$kernel_release" --show-depends "$module")
  done
}

prepare_initramfs() {
  initramfs=$cache_dir/initramfs-$kernel_release.cpio
  local busybox
  busybox=$(command -v busybox) || die "busybox is missing"
  local inputs
  inputs=$(cat "$vm_dir/initramfs-init.sh" "$busybox" | sha256sum | cut -d' ' -f1)
  [[ -s $initramfs && -f $initramfs.inputs && $(cat "$initramfs.inputs") == "$inputs" ]] && return 0

  local staging
  staging=$(mktemp -d "$cache_dir/initramfs.XXXXXX")
  mkdir -p "$staging"/{bin,dev,proc,sys,modules}
  cp "$busybox" "$staging/bin/busybox"
  cp "$vm_dir/initramfs-init.sh" "$staging/init"
  chmod 0755 "$staging/init" "$staging/bin/busybox"
  local path
  while read -r path; do
    cp "$path" "$staging/modules/"
    basename "$path" >>"$staging/modules/order"
  done < <(boot_module_paths)
  [[ -s $staging/modules/order ]] || die "found none of the boot modules"
  # Uncompressed: unpacking is cheaper than decompressing under emulation.
  (cd "$staging" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc -R 0:0 --quiet) \
    >"$initramfs.new"
  rm -rf "$staging"
  mv "$initramfs.new" "$initramfs"
  printf '%s\n' "$inputs" >"$initramfs.inputs"
}

main() {
  mkdir -p "$cache_dir"
  # Runs started side by side share the cache (and apt); one prepares, the others wait for it.
  exec 9>"$cache_dir/.lock"
  flock 9
  install_host_packages
  prepare_kernel
  prepare_vmlinux
  prepare_initramfs
  {
    printf 'kernel_release=%q\n' "$kernel_release"
    printf 'modules_dir=%q\n' "$modules_dir"
    printf 'vmlinux=%q\n' "$vmlinux"
    printf 'initramfs=%q\n' "$initramfs"
  } >"$cache_dir/boot.env.new"
  mv "$cache_dir/boot.env.new" "$cache_dir/boot.env"
}

main "$@"
