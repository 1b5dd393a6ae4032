#!/bin/bash
# Second stage in the guest, running as PID 1 on the host's userland (read-only host tree with a
# tmpfs layer): brings up two virtual LE controllers on one emulated air, the system bus and
# bluetoothd, powers both adapters on, runs the guest script and powers the machine off.
# Whatever happens, the outcome lands in <results>/vm/status before the power-off.

set -u
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root LANG=C.UTF-8

results=${nearby_vm_results:?}
state=$results/vm

# shellcheck source=vm/guest-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/guest-lib.sh"

log() {
  local line
  line=$(printf '[nearby-vm %7.2f] %s' "$(uptime_seconds)" "$*")
  printf '%s\n' "$line" >/dev/console
  printf '%s\n' "$line" >>"$state/setup.log"
}

mark() { printf '%s=%s\n' "$1" "$(uptime_seconds)" >>"$state/timings"; }

power_off() {
  sync
  echo o >/proc/sysrq-trigger
  # The 9p tree may vanish under a starting sleep; keep PID 1 alive until the power is gone.
  while :; do sleep 5 2>/dev/null; done
}

# phase is "setup" (the stack never became ready) or "script" (the guest script ran).
finish() {
  local phase=$1 status=$2
  dmesg >"$state/dmesg.log" 2>&1
  bluetoothd_stop
  [[ -n ${btmon_pid:-} ]] && kill -TERM "$btmon_pid" 2>/dev/null
  mark finished
  printf 'phase=%s\nstatus=%s\n' "$phase" "$status" >"$state/status.new"
  mv "$state/status.new" "$state/status"
  log "finished: phase $phase, status $status"
  power_off
}

setup_failed() {
  log "stack setup failed: $*"
  finish setup 125
}

mount_basics() {
  mkdir -p /dev/pts /dev/shm
  mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
  mount -t tmpfs -o mode=1777 shm /dev/shm
  # /tmp stays on the overlay: a results folder may be mounted below it.
  mount -t tmpfs -o mode=0755 run /run
  hostname nearby-vm
  ip link set lo up 2>/dev/null
}

# A controller whose HCI reset timed out stays stuck; seeing that early saves the full wait.
reset_timeouts() { dmesg | grep -c 'Opcode 0x0c03 failed' || true; }

controllers_listed() {
  local info
  info=$(timeout 5 btmgmt info 2>/dev/null) || return 1
  grep -q '^hci0:' <<<"$info" && grep -q '^hci1:' <<<"$info"
}

no_controllers_left() { ! compgen -G '/sys/class/bluetooth/hci*' >/dev/null; }

# On kernel 6.1 the first btvirt start often leaves one controller stuck in its init
# (dmesg: "Opcode 0x0c03 failed: -110"); a fresh btvirt brings both up.
start_controllers() {
  local attempt stuck_before
  for attempt in 1 2 3 4 5 6; do
    # shellcheck disable=SC2034  # read by the condition wait_for evaluates
    stuck_before=$(reset_timeouts)
    btvirt -L -l2 >>"$state/btvirt.log" 2>&1 &
    btvirt_pid=$!
    if wait_for 8 'controllers_listed || (($(reset_timeouts) > stuck_before))' && controllers_listed; then
      printf 'btvirt_attempts=%s\n' "$attempt" >>"$state/timings"
      log "controllers hci0 and hci1 up (btvirt attempt $attempt)"
      return 0
    fi
    log "btvirt attempt $attempt: not both controllers up, restarting btvirt"
    kill -TERM "$btvirt_pid" 2>/dev/null
    wait "$btvirt_pid" 2>/dev/null
    wait_for 10 no_controllers_left || setup_failed "controllers of a stopped btvirt stay registered"
  done
  setup_failed "btvirt never brought up both controllers"
}

start_system_bus() {
  # Without systemd, bus activation of a missing service would stall callers until its timeout.
  rm -f /usr/share/dbus-1/system-services/*.service
  dbus-uuidgen --ensure
  mkdir -p /run/dbus
  dbus-daemon --system --fork || setup_failed "dbus-daemon did not start"
  wait_for 10 '[[ -S /run/dbus/system_bus_socket ]]' || setup_failed "no system bus socket"
}

adapters_on_bus() { [[ -n $(adapter_property hci0 Address) && -n $(adapter_property hci1 Address) ]]; }

adapters_powered() {
  [[ $(adapter_property hci0 Powered) == true && $(adapter_property hci1 Powered) == true ]]
}

start_bluetoothd() {
  bluetoothd_launch
  wait_for 60 adapters_on_bus || setup_failed "bluetoothd did not publish hci0 and hci1"
  mark adapters_on_bus
  log "bluetoothd publishes /org/bluez/hci0 and /org/bluez/hci1"
  local index pids=()
  for index in 0 1; do
    timeout 10 btmgmt --index "$index" power on >>"$state/btmgmt.log" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}"
  wait_for 20 adapters_powered || setup_failed "adapters did not power on"
  mark adapters_powered
  NEARBY_VM_HCI0_ADDRESS=$(adapter_property hci0 Address)
  NEARBY_VM_HCI1_ADDRESS=$(adapter_property hci1 Address)
  export NEARBY_VM_HCI0_ADDRESS NEARBY_VM_HCI1_ADDRESS
  printf 'hci0=%s\nhci1=%s\n' "$NEARBY_VM_HCI0_ADDRESS" "$NEARBY_VM_HCI1_ADDRESS" >"$state/adapters"
  log "adapters powered: hci0 $NEARBY_VM_HCI0_ADDRESS, hci1 $NEARBY_VM_HCI1_ADDRESS"
}

run_guest_script() {
  local script=$NEARBY_VM_SCRIPT runner=()
  [[ -x $script ]] || runner=(bash)
  log "running $script (limit ${NEARBY_VM_SCRIPT_TIMEOUT} s)"
  mark script_started
  local status=0
  # stdin stays the console: BlueZ's shell tools (btmgmt, bluetoothctl) quit at end of input.
  (cd "$NEARBY_VM_REPO" && exec timeout -k 5 "$NEARBY_VM_SCRIPT_TIMEOUT" "${runner[@]}" "$script" \
    "$results") || status=$?
  mark script_ended
  ((status == 124)) && log "guest script timed out after ${NEARBY_VM_SCRIPT_TIMEOUT} s"
  finish script "$status"
}

main() {
  mount_basics
  mark userland
  log "userland up"
  # shellcheck source=/dev/null
  source "$state/job.sh" || setup_failed "cannot read $state/job.sh"
  export NEARBY_VM_RESULTS=$results
  # Loading the Bluetooth modules takes seconds under emulation; the bus starts meanwhile.
  modprobe hci_vhci &
  local modprobe_pid=$!
  start_system_bus
  wait "$modprobe_pid" || setup_failed "modprobe hci_vhci failed"
  mark modules_loaded
  if [[ ${NEARBY_VM_BTMON:-0} == 1 ]]; then
    btmon -w "$state/btsnoop.log" >/dev/null 2>&1 &
    btmon_pid=$!
  fi
  start_controllers
  mark controllers_up
  start_bluetoothd
  run_guest_script
}

main
