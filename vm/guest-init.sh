#!/bin/bash
# Second stage in the guest, running as PID 1 on the host's userland (read-only host tree with a
# tmpfs layer): brings up virtual LE controllers on one emulated air (two unless
# NEARBY_VM_CONTROLLERS says otherwise), the system bus and bluetoothd (NEARBY_VM_BLUETOOTHD, chosen
# by vm/run.sh), powers every adapter on, runs the guest script and powers the machine off.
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
  # devtmpfs has no /dev/fd; bash's process substitution needs it.
  [[ -e /dev/fd ]] || ln -s /proc/self/fd /dev/fd
  hostname nearby-vm
  ip link set lo up 2>/dev/null
}

# A controller whose HCI reset timed out stays stuck; seeing that early saves the full wait.
reset_timeouts() { dmesg | grep -c 'Opcode 0x0c03 failed' || true; }

controllers_listed() {
  local info adapter
  info=$(timeout 5 btmgmt info 2>/dev/null) || return 1
  for adapter in "${vm_adapters[@]}"; do
    grep -q "^$adapter:" <<<"$info" || return 1
  done
}

no_controllers_left() { ! compgen -G '/sys/class/bluetooth/hci*' >/dev/null; }

# On kernel 6.1 the first btvirt start often leaves one controller stuck in its init
# (dmesg: "Opcode 0x0c03 failed: -110"); a fresh btvirt brings them all up.
start_controllers() {
  local attempt stuck_before
  for attempt in 1 2 3 4 5 6; do
    # shellcheck disable=SC2034  # read by the condition wait_for evaluates
    stuck_before=$(reset_timeouts)
    "$NEARBY_VM_BTVIRT" -L -l"${#vm_adapters[@]}" >>"$state/btvirt.log" 2>&1 &
    btvirt_pid=$!
    if wait_for 8 'controllers_listed || (($(reset_timeouts) > stuck_before))' && controllers_listed; then
      printf 'btvirt_attempts=%s\n' "$attempt" >>"$state/timings"
      log "controllers ${vm_adapters[*]} up (btvirt attempt $attempt)"
      return 0
    fi
    log "btvirt attempt $attempt: not every controller up, restarting btvirt"
    kill -TERM "$btvirt_pid" 2>/dev/null
    wait "$btvirt_pid" 2>/dev/null
    wait_for 10 no_controllers_left || setup_failed "controllers of a stopped btvirt stay registered"
  done
  setup_failed "btvirt never brought up ${vm_adapters[*]}"
}

start_system_bus() {
  # Without systemd, bus activation of a missing service would stall callers until its timeout.
  rm -f /usr/share/dbus-1/system-services/*.service
  dbus-uuidgen --ensure
  mkdir -p /run/dbus
  dbus-daemon --system --fork || setup_failed "dbus-daemon did not start"
  wait_for 10 '[[ -S /run/dbus/system_bus_socket ]]' || setup_failed "no system bus socket"
}

adapters_powered() {
  local adapter
  for adapter in "${vm_adapters[@]}"; do
    [[ $(adapter_property "$adapter" Powered) == true ]] || return 1
  done
}

start_bluetoothd() {
  bluetoothd_launch
  wait_for 60 adapters_on_bus || setup_failed "bluetoothd did not publish ${vm_adapters[*]}"
  mark adapters_on_bus
  log "bluetoothd $("$NEARBY_VM_BLUETOOTHD" --version) publishes ${vm_adapters[*]}"
  local adapter pids=()
  for adapter in "${vm_adapters[@]}"; do
    timeout 10 btmgmt --index "${adapter#hci}" power on >>"$state/btmgmt.log" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}"
  wait_for 20 adapters_powered || setup_failed "adapters did not power on"
  mark adapters_powered
  local variable address
  : >"$state/adapters"
  for adapter in "${vm_adapters[@]}"; do
    address=$(adapter_property "$adapter" Address)
    variable=NEARBY_VM_${adapter^^}_ADDRESS
    printf -v "$variable" '%s' "$address"
    export "${variable?}"
    printf '%s=%s\n' "$adapter" "$address" >>"$state/adapters"
  done
  log "adapters powered: $(tr '\n' ' ' <"$state/adapters")"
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
  export NEARBY_VM_BLUETOOTHD=${NEARBY_VM_BLUETOOTHD:-/usr/libexec/bluetooth/bluetoothd}
  export NEARBY_VM_BTVIRT=${NEARBY_VM_BTVIRT:-btvirt}
  local count=${NEARBY_VM_CONTROLLERS:-2} index
  [[ $count =~ ^[1-8]$ ]] || setup_failed "NEARBY_VM_CONTROLLERS must be 1 to 8, not $count"
  vm_adapters=()
  for ((index = 0; index < count; ++index)); do vm_adapters+=("hci$index"); done
  # The helpers in guest-lib.sh and the guest script see the same list.
  export NEARBY_VM_ADAPTERS="${vm_adapters[*]}"
  # Loading the Bluetooth modules takes seconds under emulation; the bus starts meanwhile.
  modprobe hci_vhci &
  local modprobe_pid=$!
  start_system_bus
  wait "$modprobe_pid" || setup_failed "modprobe hci_vhci failed"
  mark modules_loaded
  if [[ ${NEARBY_VM_BTMON:-0} == 1 ]]; then
    # NEARBY_VM_BTMON_PROGRAM: another btmon (Debian 12's crashes in rooms of four).
    "${NEARBY_VM_BTMON_PROGRAM:-btmon}" -w "$state/btsnoop.log" >/dev/null 2>&1 &
    btmon_pid=$!
  fi
  start_controllers
  mark controllers_up
  start_bluetoothd
  run_guest_script
}

main
