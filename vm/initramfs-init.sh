#!/bin/busybox sh
# shellcheck shell=dash disable=SC2154
# First stage in the guest (the initramfs /init): make the host's tree the root file system,
# read-only over 9p with a tmpfs layer on top so the guest may write anywhere, mount the results
# share and the unpacked kernel modules at their host paths, then hand over to the second stage,
# which runs on the host's own userland.
#
# The kernel passes these from its command line (set by vm/run.sh) in the environment:
#   nearby_vm_results  host path of the read-write results share
#   nearby_vm_modules  host path of the unpacked lib/modules/<release> folder
#   nearby_vm_init     host path of the second stage script

/bin/busybox --install -s /bin
export PATH=/bin

fail() {
  echo "nearby-vm: initramfs: $*" >/dev/console
  echo o >/proc/sysrq-trigger
  sleep 30
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

while read -r module; do
  insmod "/modules/$module" || fail "insmod $module failed"
done </modules/order

mkdir -p /host /layer /newroot
share_options=trans=virtio,version=9p2000.L,msize=262144
# The host tree does not change during a run, so the guest may cache it freely.
mount -t 9p -o "$share_options,ro,cache=loose" hostroot /host || fail "cannot mount the host tree"
mount -t tmpfs -o mode=0755 layer /layer
mkdir /layer/upper /layer/work
mount -t overlay -o lowerdir=/host,upperdir=/layer/upper,workdir=/layer/work overlay /newroot \
  || fail "cannot mount the overlay"

mkdir -p "/newroot$nearby_vm_results"
mount -t 9p -o "$share_options" results "/newroot$nearby_vm_results" \
  || fail "cannot mount the results share"

modules_target=/newroot/lib/modules/$(uname -r)
mkdir -p "$modules_target"
mount -o bind "/newroot$nearby_vm_modules" "$modules_target" || fail "cannot bind the modules"

for point in proc sys dev; do
  mount -o move "/$point" "/newroot/$point"
done

export nearby_vm_results
# shellcheck disable=SC2093  # reached only when switch_root fails
exec switch_root /newroot "$nearby_vm_init"
fail "switch_root failed"
