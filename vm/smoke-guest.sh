#!/bin/bash
# Proves the VM's Bluetooth stack for the helper: both adapters are on the bus with the GATT and
# advertising managers; each adapter registers an LE advertisement of one service UUID through
# bluetoothd and, at the same time, discovers with a filter on that UUID until it sees the other
# adapter. Discovery is restarted every few seconds: the emulated controllers send a report only
# when scanning or advertising is switched on, and the kernel may drop it.
#
# usage (inside the VM, by vm/run.sh): smoke-guest.sh RESULTS_DIR
set -euo pipefail

results=${1:?usage: smoke-guest.sh RESULTS_DIR}
# shellcheck source=vm/guest-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/guest-lib.sh"

service=3f1c6a52-8d0e-4b7a-9c25-61f0e4d2b7a9
restart_interval=3
discovery_limit=60
adapters=(hci0 hci1)
declare -A address=() peer=() found_after=() restarts=()
timings=$results/smoke-timings.txt

note() { printf 'smoke [%7.2f]: %s\n' "$(uptime_seconds)" "$*"; }
fail() {
  note "FAIL: $*"
  exit 1
}
record() {
  note "$1 = $2"
  printf '%s=%s\n' "$1" "$2" >>"$timings"
}

cleanup() {
  local adapter
  for adapter in "${adapters[@]}"; do bluetoothctl_quit "$adapter" || true; done
  for adapter in "${adapters[@]}"; do bluetoothctl_stop "$adapter" || true; done
}
trap cleanup EXIT

check_adapters() {
  local adapter interfaces
  for adapter in "${adapters[@]}"; do
    address[$adapter]=$(adapter_property "$adapter" Address)
    [[ -n ${address[$adapter]} ]] || fail "$adapter is not on the bus"
    [[ $(adapter_property "$adapter" Powered) == true ]] || fail "$adapter is not powered"
    interfaces=$(bluez_interfaces "/org/bluez/$adapter")
    for interface in org.bluez.GattManager1 org.bluez.LEAdvertisingManager1; do
      grep -qx "$interface" <<<"$interfaces" || fail "$adapter lacks $interface"
    done
    note "$adapter: ${address[$adapter]}, powered, with GattManager1 and LEAdvertisingManager1"
  done
  [[ ${address[hci0]} != "${address[hci1]}" ]] || fail "both adapters have one address"
  peer[hci0]=${address[hci1]}
  peer[hci1]=${address[hci0]}
}

advertising_instances() {
  bluez_property "/org/bluez/$1" org.bluez.LEAdvertisingManager1 ActiveInstances | awk '{print $NF}'
}

both() { [[ $(eval "${1/ADAPTER/hci0}") == "$2" && $(eval "${1/ADAPTER/hci1}") == "$2" ]]; }

# Times are seconds since the commands went out, measured by polling the bus (about 0.5 s apart).
start_sessions() {
  local adapter
  for adapter in "${adapters[@]}"; do
    bluetoothctl_start "$adapter" "$results/bluetoothctl-$adapter.log"
  done
  for adapter in "${adapters[@]}"; do
    bluetoothctl_ready "$adapter" || fail "bluetoothctl for $adapter did not reach bluetoothd"
  done
  note "bluetoothctl sessions ready"
  commands_sent=$(uptime_seconds)
  for adapter in "${adapters[@]}"; do
    bluetoothctl_send "$adapter" "select ${address[$adapter]}"
    bluetoothctl_send "$adapter" "menu advertise"
    bluetoothctl_send "$adapter" "uuids $service"
    bluetoothctl_send "$adapter" "back"
    bluetoothctl_send "$adapter" "advertise peripheral"
    bluetoothctl_send "$adapter" "menu scan"
    bluetoothctl_send "$adapter" "uuids $service"
    bluetoothctl_send "$adapter" "transport le"
    bluetoothctl_send "$adapter" "back"
    bluetoothctl_send "$adapter" "scan on"
  done
  wait_for 15 'both "advertising_instances ADAPTER" 1' || fail "advertisements were not registered"
  record advertising_registered_s "$(elapsed_since "$commands_sent")"
  wait_for 15 'both "adapter_property ADAPTER Discovering" true' || fail "discovery did not start"
  record discovering_s "$(elapsed_since "$commands_sent")"
}

restart_discovery() {
  local adapter=$1
  bluetoothctl_send "$adapter" "scan off"
  wait_for 3 '[[ $(adapter_property '"$adapter"' Discovering) != true ]]' || true
  bluetoothctl_send "$adapter" "scan on"
  restarts[$adapter]=$((${restarts[$adapter]:-0} + 1))
}

discover_each_other() {
  local adapter last_restart now pending
  last_restart=$(uptime_seconds)
  while :; do
    pending=0
    for adapter in "${adapters[@]}"; do
      [[ -n ${found_after[$adapter]:-} ]] && continue
      if devices_with_uuid "$adapter" "$service" | grep -qx "${peer[$adapter]}"; then
        found_after[$adapter]=$(elapsed_since "$commands_sent")
        note "$adapter found ${peer[$adapter]} advertising $service"
      else
        pending=1
      fi
    done
    ((pending)) || break
    now=$(uptime_seconds)
    awk -v a="$commands_sent" -v b="$now" -v limit="$discovery_limit" 'BEGIN { exit !(b - a > limit) }' \
      && fail "not found within $discovery_limit s: hci0 ${found_after[hci0]:-no}, hci1 ${found_after[hci1]:-no}"
    if awk -v a="$last_restart" -v b="$now" -v i="$restart_interval" 'BEGIN { exit !(b - a >= i) }'; then
      for adapter in "${adapters[@]}"; do
        [[ -n ${found_after[$adapter]:-} ]] || restart_discovery "$adapter"
      done
      last_restart=$(uptime_seconds)
    fi
  done
  for adapter in "${adapters[@]}"; do
    record "${adapter}_found_peer_s" "${found_after[$adapter]}"
    record "${adapter}_discovery_restarts" "${restarts[$adapter]:-0}"
  done
}

# Advertisements and discovery belong to the client's bus connection: quitting ends both.
check_withdrawal() {
  local started
  started=$(uptime_seconds)
  cleanup
  wait_for 10 'both "advertising_instances ADAPTER" 0' || fail "advertisements outlived their client"
  wait_for 10 'both "adapter_property ADAPTER Discovering" false' || fail "discovery outlived its client"
  record withdrawn_s "$(elapsed_since "$started")"
}

: >"$timings"
note "bluetoothd $(/usr/libexec/bluetooth/bluetoothd --version), kernel $(uname -r)"
check_adapters
start_sessions
discover_each_other
check_withdrawal
note PASS
