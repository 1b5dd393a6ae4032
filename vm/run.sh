#!/usr/bin/env bash
# Boots the test VM (BlueZ on two virtual LE controllers), runs GUEST_SCRIPT inside it with the
# results folder as its argument, and exits with the guest script's status.
#
# usage: vm/run.sh GUEST_SCRIPT [RESULTS_DIR]
#
# Environment:
#   NEARBY_VM_TIMEOUT  seconds for the whole boot-to-power-off run (default 600)
#   NEARBY_VM_VERBOSE  1 streams the guest console while it runs (default: only on failure)
#   NEARBY_VM_CACHE    prepared kernel and initramfs (default: $NEARBY_CACHE/vm, scripts/cache.sh)
#   NEARBY_VM_BLUEZ    the guest's bluetoothd: 5.66 (Debian's, the default) or 5.82 (built once
#                      from ../shared/vendor by vm/build-bluez.sh)
#   NEARBY_VM_CPUS     virtual CPUs of the guest (default 2)
#   NEARBY_VM_CONTROLLERS  virtual controllers on the one air (default 2: hci0, hci1); more than
#                      two run btvirt from BlueZ 5.82, patched (also built by vm/build-bluez.sh)
#   NEARBY_VM_BTVIRT_PATCHED  1 runs that patched btvirt for two controllers too (default 0)
#   NEARBY_*, ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS, GTEST_*: passed on to the guest script
#
# Exit status: the guest script's; 124 when the guest script or the whole run timed out; 125 when
# the Bluetooth stack did not come up or the guest ended without a status; 77 when the chosen
# bluetoothd cannot be had here (no source tarball: the run is skipped); 2 on bad usage.
set -euo pipefail

vm_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_dir=$(dirname "$vm_dir")
# shellcheck source=scripts/cache.sh
source "$repo_dir/scripts/cache.sh"
cache_dir=${NEARBY_VM_CACHE:-$nearby_cache/vm}
run_timeout=${NEARBY_VM_TIMEOUT:-600}

say() { printf 'vm/run: %s\n' "$*" >&2; }
usage() { say "usage: vm/run.sh GUEST_SCRIPT [RESULTS_DIR]"; exit 2; }

[[ $# -ge 1 && $# -le 2 ]] || usage
[[ -f $1 ]] || { say "no such guest script: $1"; exit 2; }
if ! [[ $run_timeout =~ ^[0-9]+$ ]] || ((run_timeout < 60)); then
  say "NEARBY_VM_TIMEOUT must be a whole number of seconds, at least 60"
  exit 2
fi
guest_script=$(realpath "$1")

if [[ $# -eq 2 ]]; then
  results_dir=$(realpath -m "$2")
else
  mkdir -p "$cache_dir"
  results_dir=$(mktemp -d "$cache_dir/results.XXXXXX")
fi

# These travel on the kernel command line and in qemu option lists.
for path in "$results_dir" "$vm_dir" "$cache_dir"; do
  [[ $path =~ [[:space:],] ]] && { say "paths with blanks or commas are not supported: $path"; exit 2; }
done
# The guest mounts its own file systems there, over the results share.
if [[ $results_dir =~ ^/(run|proc|sys|dev)(/|$) ]]; then
  say "the results folder cannot be below /run, /proc, /sys or /dev: $results_dir"
  exit 2
fi
# The share is writable and would shadow whatever lies below it.
if [[ $repo_dir/ == "$results_dir"/* || $results_dir == / ]]; then
  say "the results folder cannot contain the repository: $results_dir"
  exit 2
fi
mkdir -p "$results_dir"

"$vm_dir/prepare.sh"
cpus=${NEARBY_VM_CPUS:-2}
[[ $cpus =~ ^[1-8]$ ]] || { say "NEARBY_VM_CPUS must be 1 to 8, not $cpus"; exit 2; }
controllers=${NEARBY_VM_CONTROLLERS:-2}
[[ $controllers =~ ^[1-8]$ ]] || { say "NEARBY_VM_CONTROLLERS must be 1 to 8, not $controllers"; exit 2; }
bluez=${NEARBY_VM_BLUEZ:-5.66}
[[ $bluez == 5.66 || $bluez == 5.82 ]] || { say "NEARBY_VM_BLUEZ must be 5.66 or 5.82, not $bluez"; exit 2; }
bluetoothd=/usr/libexec/bluetooth/bluetoothd
btvirt=btvirt
# NEARBY_VM_BTVIRT_PATCHED=1, and any boot of more than two controllers, runs BlueZ 5.82's
# emulator, patched (vm/btvirt-*.patch): Debian 12's btvirt gives a controller's second link the
# handle of its first whenever the peer picked that handle for another link, and 5.82's as built
# tells a link's peripheral end the central end's handle; both report the advertisers around a
# scan in the instant it is enabled, which the kernel drops while its discovery is still starting,
# and fail a connection attempt at once when the peer is not advertising in that instant, which
# leaves kernel 6.1 with an attempt that never ends (vm/README.md, race 4).
# Other boots run Debian's (with 5.82's, a controller was seen to stop answering after a
# bluetoothd restart).
patched_btvirt=${NEARBY_VM_BTVIRT_PATCHED:-0}
((controllers > 2)) && patched_btvirt=1
if [[ $bluez == 5.82 ]] || ((patched_btvirt)); then
  build_status=0
  bluez_tree=$("$vm_dir/build-bluez.sh" 5.82) || build_status=$?
  if ((build_status == 3)); then
    if [[ $bluez == 5.82 ]] || ((controllers > 2)); then
      say "skipped: bluetoothd 5.82 and the btvirt for more than two controllers need BlueZ 5.82's source tarball, which this checkout does not have"
      exit 77
    fi
    say "no BlueZ 5.82 source tarball: Debian's btvirt stands in (its scans hear fewer advertisers, see vm/README.md)"
    patched_btvirt=0
  else
    ((build_status == 0)) || { say "could not build BlueZ 5.82's bluetoothd and btvirt"; exit 125; }
    [[ $bluez == 5.82 ]] && bluetoothd=$bluez_tree/src/bluetoothd
    ((patched_btvirt)) && btvirt=$bluez_tree-btvirt/emulator/btvirt
  fi
fi

# shellcheck source=/dev/null
source "$cache_dir/boot.env"

state_dir=$results_dir/vm
# Emptied below: make sure it is this harness's own folder from an earlier run.
if [[ -d $state_dir && -n $(ls -A "$state_dir") && ! -f $state_dir/job.sh ]]; then
  say "$state_dir exists and is not from an earlier run; choose another results folder"
  exit 2
fi
rm -rf "$state_dir"
mkdir -p "$state_dir"

# Left for the guest init: what to run, for how long, and the caller's settings.
{
  printf 'export NEARBY_VM_SCRIPT=%q\n' "$guest_script"
  printf 'export NEARBY_VM_REPO=%q\n' "$repo_dir"
  # The guest limit leaves room for the boot before it and the power-off after it.
  printf 'export NEARBY_VM_SCRIPT_TIMEOUT=%q\n' "$((run_timeout - 45))"
  printf 'export NEARBY_VM_BLUETOOTHD=%q\n' "$bluetoothd"
  printf 'export NEARBY_VM_BTVIRT=%q\n' "$btvirt"
  while IFS= read -r name; do
    case $name in
      NEARBY_VM_SCRIPT | NEARBY_VM_REPO | NEARBY_VM_SCRIPT_TIMEOUT | NEARBY_VM_RESULTS | NEARBY_VM_BLUETOOTHD | NEARBY_VM_BTVIRT) ;;
      NEARBY_* | ASAN_OPTIONS | UBSAN_OPTIONS | LSAN_OPTIONS | GTEST_*)
        printf 'export %s=%q\n' "$name" "${!name}" ;;
    esac
  done < <(compgen -e)
} >"$state_dir/job.sh"

# The guest runs the host's programs with the host's libraries. A package changed under a boot (a
# library upgraded apart from its programs, or a package half unpacked) shows here as a program
# that no longer links, and stops the run before the boot rather than somewhere inside the guest.
host_tree_problems() {
  # As the guest finds them (guest-init.sh).
  local PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin audit program path problems
  audit=$(dpkg --audit 2>&1)
  [[ -z $audit ]] || printf 'dpkg --audit: %s\n' "$audit"
  for program in dbus-daemon busctl btmgmt btmon "$bluetoothd" "$btvirt" \
    ${NEARBY_BUILD_DIR:+"$NEARBY_BUILD_DIR/src/app/nearby-helper" "$NEARBY_BUILD_DIR/src/app/nearby-parent"}; do
    if ! path=$(command -v "$program"); then
      printf '%s: not found\n' "$program"
      continue
    fi
    problems=$(ldd -r "$path" 2>&1 | grep -E 'not found|undefined symbol' | head -n 3)
    [[ -z $problems ]] || printf '%s: %s\n' "$path" "$problems"
  done
  python3 -c 'import dbus, gi' 2>&1 | tail -n 1 | sed 's/^/python3 dbus, gi: /'
}
problems=$(host_tree_problems)
if [[ -n $problems ]]; then
  say "the host's programs and libraries do not match, so the guest would not run them; install or finish upgrading the packages first (scripts/install-deps.sh test):"
  printf '%s\n' "$problems" >&2
  exit 125
fi

console=$state_dir/console.log
# NEARBY_VM_KERNEL_LOG=1 shows every kernel message on the console (an oops, for example).
kernel_verbosity=quiet
[[ ${NEARBY_VM_KERNEL_LOG:-0} == 1 ]] && kernel_verbosity=ignore_loglevel
# shellcheck disable=SC2054  # the commas belong to qemu's option lists
qemu=(
  qemu-system-x86_64
  -machine q35 -accel tcg,thread=multi -cpu max -smp "$cpus" -m 512
  -display none -monitor none -serial stdio -no-reboot -nic none
  -kernel "$vmlinux" -initrd "$initramfs"
  -append "console=ttyS0 $kernel_verbosity panic=-1 cryptomgr.notests=1 nearby_vm_results=$results_dir nearby_vm_modules=$modules_dir nearby_vm_init=$vm_dir/guest-init.sh"
  -fsdev "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap"
  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot
  -fsdev "local,id=results,path=$results_dir,security_model=none,multidevs=remap"
  -device virtio-9p-pci,fsdev=results,mount_tag=results
)

say "booting; results in $results_dir"
started=$(date +%s.%N)
qemu_status=0
if [[ ${NEARBY_VM_VERBOSE:-0} == 1 ]]; then
  timeout --kill-after=10 "$run_timeout" "${qemu[@]}" </dev/null 2>&1 | tee "$console" || true
  qemu_status=${PIPESTATUS[0]}
else
  timeout --kill-after=10 "$run_timeout" "${qemu[@]}" </dev/null >"$console" 2>&1 || qemu_status=$?
fi
elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')

phase=none
status=125
if [[ -f $state_dir/status ]]; then
  phase=$(sed -n 's/^phase=//p' "$state_dir/status")
  status=$(sed -n 's/^status=//p' "$state_dir/status")
fi

if [[ -f $state_dir/timings ]]; then
  say "guest timings (seconds since boot): $(tr '\n' ' ' <"$state_dir/timings")"
fi

show_console() {
  say "guest console ($console):"
  tail -n 200 "$console" >&2 || true
}

if [[ $phase == none ]]; then
  if ((qemu_status == 124 || qemu_status == 137)); then
    say "run timed out after $run_timeout s"
    status=124
  else
    say "the guest ended without a status (qemu exit status $qemu_status)"
  fi
  [[ ${NEARBY_VM_VERBOSE:-0} == 1 ]] || show_console
  exit "$status"
fi

if [[ $phase == setup ]]; then
  say "the Bluetooth stack did not come up ($elapsed s); logs in $state_dir"
  [[ ${NEARBY_VM_VERBOSE:-0} == 1 ]] || show_console
  exit "$status"
fi

if ((status != 0)); then
  say "guest script failed with status $status ($elapsed s); logs in $state_dir"
  [[ ${NEARBY_VM_VERBOSE:-0} == 1 ]] || show_console
  exit "$status"
fi
say "guest script passed ($elapsed s)"
