# shellcheck shell=bash
# Shell helpers for scripts running inside the test VM (sourced by vm/guest-init.sh and guest
# scripts: source "$NEARBY_VM_REPO/vm/guest-lib.sh").

# Seconds since the guest booted, with two decimals.
uptime_seconds() {
  local up _
  read -r up _ </proc/uptime
  printf '%s' "$up"
}

# elapsed_since START: seconds from START (an uptime_seconds value) to now.
elapsed_since() { awk -v a="$1" -v b="$(uptime_seconds)" 'BEGIN { printf "%.2f", b - a }'; }

# wait_for SECONDS CONDITION: evaluates the shell condition every 0.2 s until it holds; fails
# when SECONDS (whole) pass first.
wait_for() {
  local deadline
  deadline=$(($(date +%s%N) + ${1%.*} * 1000000000))
  while ! eval "$2"; do
    (($(date +%s%N) < deadline)) || return 1
    sleep 0.2
  done
}

# bluez_property PATH INTERFACE PROPERTY: the property's value as dbus-send prints it literally
# (for example "true", "00:AA:01:00:00:00", or the items of an array); empty when absent.
bluez_property() {
  dbus-send --system --print-reply=literal --reply-timeout=2000 --dest=org.bluez "$1" \
    org.freedesktop.DBus.Properties.Get "string:$2" "string:$3" 2>/dev/null \
    | sed -e 's/^ *variant *//' -e 's/^ *//' | grep -v '^$'
}

# adapter_property ADAPTER PROPERTY, for example: adapter_property hci0 Powered
adapter_property() { bluez_property "/org/bluez/$1" org.bluez.Adapter1 "$2" | awk '{print $NF}'; }

# device_path ADAPTER ADDRESS: the object path BlueZ gives a remote device seen by ADAPTER.
device_path() { printf '/org/bluez/%s/dev_%s' "$1" "${2//:/_}"; }

# record_bus FILE: records the system bus into FILE (dbus-monitor's text) from a second on, until
# end_bus_recording.
record_bus() {
  dbus-monitor --system >"$1" 2>&1 &
  bus_recorder=$!
  sleep 1
}
end_bus_recording() {
  [[ -n ${bus_recorder:-} ]] || return 0
  kill "$bus_recorder"
  wait "$bus_recorder" 2>/dev/null
  bus_recorder=""
}

# last_connect_before MONITOR_LOG DEVICE_PATH SECONDS: when the latest Device1.Connect on
# DEVICE_PATH in a dbus-monitor recording went out at or before SECONDS (both in seconds since
# $start_us); nothing when the recording has none.
last_connect_before() {
  [[ -s $1 ]] || return 0
  awk -v path="path=$2;" -v before="$3" -v start="$start_us" '
    /^method call / && index($0, path) && / member=Connect$/ && match($0, /time=[0-9.]+/) {
      t = substr($0, RSTART + 5, RLENGTH - 5) - start / 1e6
      if (t <= before + 0) last = t
    }
    END { if (last != "") printf "%.2f", last }' "$1"
}

# adapter_power ADAPTER on|off: switches the controller's power through the kernel, as a user
# would, and waits until bluetoothd reports it.
adapter_power() {
  local want=false
  [[ $2 == on ]] && want=true
  timeout 10 btmgmt --index "${1#hci}" power "$2" >/dev/null 2>&1
  wait_for 10 "[[ \$(adapter_property $1 Powered) == $want ]]"
}

# bluetoothd_stop and bluetoothd_start: stop and start the daemon (to see how clients cope with
# it leaving and coming back); bluetoothd_start returns once every adapter is on the bus again.
# Its output goes on in <results>/vm/bluetoothd.log.
bluetoothd_pid_file=/run/nearby-vm-bluetoothd.pid

bluetoothd_launch() {
  "${NEARBY_VM_BLUETOOTHD:-/usr/libexec/bluetooth/bluetoothd}" -n >>"$NEARBY_VM_RESULTS/vm/bluetoothd.log" 2>&1 &
  printf '%s\n' "$!" >"$bluetoothd_pid_file"
}

bluetoothd_stop() {
  local pid
  pid=$(cat "$bluetoothd_pid_file" 2>/dev/null) || return 0
  rm -f "$bluetoothd_pid_file"
  kill -TERM "$pid" 2>/dev/null || return 0
  wait_for 5 "! kill -0 $pid 2>/dev/null"
}

# adapters_on_bus: bluetoothd publishes every adapter of the VM (NEARBY_VM_ADAPTERS).
adapters_on_bus() {
  local adapter
  for adapter in ${NEARBY_VM_ADAPTERS:-hci0 hci1}; do
    [[ -n $(adapter_property "$adapter" Address) ]] || return 1
  done
}

bluetoothd_start() {
  bluetoothd_launch
  wait_for 60 adapters_on_bus
}

# bluez_interfaces PATH: the D-Bus interfaces the object at PATH implements, one a line.
bluez_interfaces() {
  dbus-send --system --print-reply=literal --reply-timeout=2000 --dest=org.bluez "$1" \
    org.freedesktop.DBus.Introspectable.Introspect 2>/dev/null \
    | sed -n 's/.*<interface name="\([^"]*\)".*/\1/p'
}

# A bluetoothctl kept running on a fifo, so that its advertisement or discovery session (both
# end with the client's bus connection) lasts while commands are sent one at a time.
#   bluetoothctl_start NAME LOG   starts it, output to LOG
#   bluetoothctl_ready NAME       waits (up to 20 s) until it is connected to bluetoothd
#   bluetoothctl_send NAME LINE   sends one command line
#   bluetoothctl_quit NAME        asks it to quit; bluetoothctl_stop NAME also waits for that
# bluetoothctl does not report failed commands in a way a script can use: check the effect
# on the bus (bluez_property, adapter_property) instead.
declare -gA bluetoothctl_fds=() bluetoothctl_pids=() bluetoothctl_logs=()

bluetoothctl_start() {
  local name=$1 log=$2 fifo fd
  fifo=$(mktemp -u "/run/bluetoothctl-$name.XXXXXX")
  mkfifo "$fifo"
  bluetoothctl <"$fifo" >"$log" 2>&1 &
  bluetoothctl_pids[$name]=$!
  exec {fd}>"$fifo"
  rm -f "$fifo"
  bluetoothctl_fds[$name]=$fd
  bluetoothctl_logs[$name]=$log
}

# It prints this once connected to bluetoothd, with the controllers known.
bluetoothctl_ready() { wait_for 20 "grep -q 'Agent registered' '${bluetoothctl_logs[$1]}'"; }

bluetoothctl_send() { printf '%s\n' "$2" >&"${bluetoothctl_fds[$1]}"; }

bluetoothctl_quit() {
  local name=$1 fd=${bluetoothctl_fds[$1]:-}
  [[ -n $fd ]] || return 0
  bluetoothctl_send "$name" quit 2>/dev/null
  exec {fd}>&-
  unset "bluetoothctl_fds[$name]"
}

bluetoothctl_stop() {
  local name=$1 pid=${bluetoothctl_pids[$1]:-}
  bluetoothctl_quit "$name"
  [[ -n $pid ]] || return 0
  wait_for 5 "! kill -0 $pid 2>/dev/null" || kill "$pid" 2>/dev/null
  unset "bluetoothctl_pids[$name]"
}

# devices_with_uuid ADAPTER UUID: addresses of the remote devices ADAPTER knows whose service
# UUIDs (Device1.UUIDs: advertised or resolved) include UUID, in lower case as BlueZ writes it.
devices_with_uuid() {
  dbus-send --system --print-reply --reply-timeout=5000 --dest=org.bluez / \
    org.freedesktop.DBus.ObjectManager.GetManagedObjects 2>/dev/null \
    | awk -v prefix="/org/bluez/$1/dev_" -v uuid="\"$2\"" '
        $1 == "object" && $2 == "path" { path = $3; gsub(/"/, "", path) }
        index($0, uuid) && index(path, prefix) == 1 && !(path in seen) {
          address = substr(path, length(prefix) + 1)
          # Skip the GATT objects below a device; their UUID is the service itself.
          if (address ~ /\//) next
          seen[path] = 1
          gsub(/_/, ":", address)
          print address
        }'
}

# since VARIABLE: sets VARIABLE to the seconds since $start_us (microseconds of EPOCHREALTIME,
# set by the script when it starts), to the hundredth, without a fork: forks are slow in the
# emulated guest and would make the stamps lag.
since() {
  local us=$((${EPOCHREALTIME/./} - start_us))
  printf -v "$1" '%d.%02d' $((us / 1000000)) $((us % 1000000 / 10000))
}
# stamp: copies its input, each line prefixed by the seconds since $start_us.
stamp() {
  local line now
  while IFS= read -r line; do
    since now
    printf '%s %s\n' "$now" "$line"
  done
}

# --- a guest script's findings: its helpers' stamped lines ("TIME JSON", as stamp writes them),
# the times in them, and the failures it reports at its end ----------------------------------
# event_lines FILE EVENT [AFTER]: FILE's lines of EVENT, only those after AFTER seconds.
event_lines() { awk -v event="\"event\":\"$2\"" -v after="${3:--1}" 'index($0, event) && $1 + 0 > after + 0' "$1"; }
# field KEY: the text value of KEY in each line read (the helper writes compact JSON).
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }
# first_time, last_time: the time of the first or the last line read.
first_time() { awk 'NR == 1 { print $1 }'; }
last_time() { awk 'END { print $1 }'; }
# between LOW X HIGH: LOW <= X <= HIGH
between() { awk -v low="$1" -v x="$2" -v high="$3" 'BEGIN { exit !(x != "" && low <= x + 0 && x + 0 <= high) }'; }
# minus A B: A - B to the hundredth, "-" when either is missing.
minus() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "") print "-"; else printf "%.2f", a - b }'; }
# fail MESSAGE: adds MESSAGE to the array failures, which the script reports at its end; with
# fail_at_once=1 it is printed at once too ("FAILED: MESSAGE").
fail() {
  failures+=("$*")
  if [[ ${fail_at_once:-0} == 1 ]]; then echo "FAILED: $*"; fi
}
