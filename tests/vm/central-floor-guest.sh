#!/bin/bash
# Guest script for vm/run.sh: how fast the helper's central gets to a peer on BlueZ, next to two
# plain D-Bus clients of bluetoothd (tests/vm/floor_peer.py) in the same boot, and what an idle
# helper costs.
#   NEARBY_BUILD_DIR=/work/main/build-vm vm/run.sh tests/vm/central-floor-guest.sh [RESULTS_DIR]
# Each round: a server on hci1 is advertising; a central starts on hci0. Measured from the
# central's start ("available" for the helper, discovery start for the plain client) to its
# controller's first LE Create Connection (HCI trace) and to the end of its exchange
# ("onNearbyIdentity" / the answer read). The helper on hci0 has both roles, as users run it;
# against the plain pair it meets a helper that only serves (the plain server's part), and then,
# for comparison, a helper with both roles (two exchanges, and both sides connecting). Then one helper alone for 60 s, and 60 s with one
# peer identified: context switches (wake-ups) and CPU time. Prints everything to
# RESULTS_DIR/floor-timings.txt; fails only when an exchange does not happen.
# NEARBY_VM_FLOOR_ROUNDS (4) and NEARBY_VM_IDLE_SECONDS (60) shorten a run; with
# NEARBY_VM_DBUS_MONITOR=1 the system bus is recorded to RESULTS_DIR/floor-bus-monitor.log, each
# message stamped with the time the kernel gave it to the recorder (busctl), not when it was
# printed (dbus-monitor stamps late when the guest is busy).
set -uo pipefail
results=$1
# shellcheck source=vm/guest-lib.sh
source "$NEARBY_VM_REPO/vm/guest-lib.sh"
build=${NEARBY_BUILD_DIR:?set NEARBY_BUILD_DIR to a build folder}
helper=$build/src/app/nearby-helper
floor_peer=$NEARBY_VM_REPO/tests/vm/floor_peer.py
rounds=${NEARBY_VM_FLOOR_ROUNDS:-4}
idle_seconds=${NEARBY_VM_IDLE_SECONDS:-60}
floor_service=6e1f0000-5d8a-4f0b-9c35-2a7d1c4e8b12
work=$(mktemp -d)

rm -f "$results"/floor-* "$results"/helper-* "$results"/pair-* "$results"/idle-*
failures=() notes=()

btmon -w "$results/floor-hci.btsnoop" >/dev/null 2>&1 &
btmon_pid=$!
if [[ ${NEARBY_VM_DBUS_MONITOR:-0} == 1 ]]; then
  busctl --system monitor >"$results/floor-bus-monitor.log" 2>&1 &
  monitor=$!
fi
sleep 1

now() { printf '%s' "$EPOCHREALTIME"; }
# wait_line FILE PATTERN SECONDS: the first line of FILE matching PATTERN, within SECONDS.
wait_line() {
  local deadline=$((SECONDS + $3)) line
  while ((SECONDS <= deadline)); do
    line=$(grep -m 1 -e "$2" "$1" 2>/dev/null) && { printf '%s\n' "$line"; return 0; }
    # Seldom: the helpers stamp their own lines, and they share two slow CPUs with this loop.
    sleep 0.5
  done
  return 1
}
# Both adapters forget every device, so that each round starts as the first one did.
forget_devices() {
  local path
  for path in $(busctl --system tree --list org.bluez 2>/dev/null | grep -E '^/org/bluez/hci[0-9]+/dev_[0-9A-F_]+$'); do
    busctl --system call org.bluez "${path%/dev_*}" org.bluez.Adapter1 RemoveDevice o "$path" >/dev/null 2>&1
  done
}

# run_helper NAME ADAPTER [ROLES]: the helper driven as a parent would: open, configure both
# roles (ROLES "both", the default) or only the server ("server"), answer every identity request.
# NAME.log has each line with its epoch time; ends when the helper does (kill the PID in
# $work/NAME.pid).
run_helper() {
  local name=$1 adapter=$2 scan=true line token="" id next=2
  [[ ${3:-both} == server ]] && scan=false
  coproc HELPER { NEARBY_BLUETOOTH_ADAPTER=$adapter exec "$helper" 2>"$results/helper-$name.stderr"; }
  echo "$HELPER_PID" >"$work/$name.pid"
  local to=${HELPER[1]} from=${HELPER[0]}
  printf '{"id":1,"method":"open"}\n' >&"$to"
  while IFS= read -r line <&"$from"; do
    printf '%s %s\n' "$EPOCHREALTIME" "$line" >>"$results/helper-$name.log"
    # No forks here: they are slow in the emulated guest and would delay the answers.
    if [[ -z $token && $line =~ ^\{\"id\":1,\"ok\":true,\"result\":\"([^\"]*)\" ]]; then
      token=${BASH_REMATCH[1]}
      printf '{"advertise":true,"id":%d,"method":"configure","scan":%s,"token":"%s"}\n' $((next++)) "$scan" "$token" >&"$to"
    elif [[ $line == *'"event":"onNearbyIdentityRequest"'* && $line =~ \"id\":\"([^\"]*)\" ]]; then
      id=${BASH_REMATCH[1]}
      printf '{"id":%d,"method":"respond","payload":"proof-of-%s","requestId":"%s","token":"%s"}\n' \
        $((next++)) "$name" "$id" "$token" >&"$to"
    fi
  done
}
stop_helper() {
  local pid
  pid=$(cat "$work/$1.pid" 2>/dev/null) && kill -TERM "$pid" 2>/dev/null
  wait "$2" 2>/dev/null
}
available_time() { wait_line "$1" '"available":true,"event":"onNearbyState"' "$2" | cut -d' ' -f1; }

# ---- two plain clients ----
for ((round = 1; round <= rounds; round++)); do
  forget_devices
  log=$results/floor-$round
  /usr/bin/python3 "$floor_peer" serve hci1 "$floor_service" >"$log-server.log" 2>&1 &
  server=$!
  if ! wait_line "$log-server.log" ' advertising$' 30 >/dev/null; then
    fail "floor round $round: the plain server never advertised: $(cat "$log-server.log")"
    kill "$server"; wait "$server"
    continue
  fi
  sleep 1
  /usr/bin/python3 "$floor_peer" connect hci0 "$floor_service" >"$log-central.log" 2>&1
  status=$?
  kill "$server"; wait "$server" 2>/dev/null
  # The plain clients are the yardstick, not what is tested: a round of theirs that fails (a
  # first advertisement the kernel dropped can keep them waiting past their minute) is noted.
  ((status == 0)) || notes+=("floor round $round: the plain central failed: $(tail -n 1 "$log-central.log")")
  start=$(grep -m 1 ' discovering$' "$log-central.log" | cut -d' ' -f1)
  echo "$start $(grep -m 1 ' answer read$' "$log-central.log" | cut -d' ' -f1)" >"$results/floor-$round-span"
  sleep 2
done

# ---- helpers: KIND is "helper" (B only serves) or "pair" (B has both roles too) ----
helper_rounds() {
  local kind=$1 b_roles=$2 round start identity side side_a side_b
  for ((round = 1; round <= rounds; round++)); do
    forget_devices
    rm -f "$results/helper-B.log" "$results/helper-A.log"
    run_helper B hci1 "$b_roles" &
    side_b=$!
    if ! available_time "$results/helper-B.log" 30 >/dev/null; then
      fail "$kind round $round: B never became available"
    fi
    # B is advertising, as the plain server was.
    sleep 2
    run_helper A hci0 &
    side_a=$!
    start=$(available_time "$results/helper-A.log" 30)
    identity=$(wait_line "$results/helper-A.log" '"event":"onNearbyIdentity"' 60 | cut -d' ' -f1)
    [[ -n $identity ]] || fail "$kind round $round: A never reported B's identity"
    sleep 1
    stop_helper A "$side_a"
    stop_helper B "$side_b"
    for side in A B; do
      [[ -s $results/helper-$side.stderr ]] && fail "$kind round $round: $side wrote to standard error"
      cp "$results/helper-$side.log" "$results/$kind-$round-$side.log"
    done
    echo "${start:-} ${identity:-}" >"$results/$kind-$round-span"
    sleep 2
  done
}
helper_rounds helper server
helper_rounds pair both

# ---- idle cost ----
# counters PID: "SWITCHES CPU_SECONDS": context switches of all its threads, user+system time.
counters() {
  local pid=$1 switches=0 value task ticks
  for task in /proc/"$pid"/task/*/status; do
    while read -r key value; do
      [[ $key == voluntary_ctxt_switches: || $key == nonvoluntary_ctxt_switches: ]] && switches=$((switches + value))
    done <"$task"
  done
  ticks=$(awk '{ print $14 + $15 }' "/proc/$pid/stat")
  echo "$switches $(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }')"
}
# measure PID LABEL: samples for idle_seconds and prints "LABEL: N wake-ups/s, C s CPU in S s".
measure() {
  local before after
  before=$(counters "$1")
  sleep "$idle_seconds"
  after=$(counters "$1")
  awk -v label="$2" -v s="$idle_seconds" -v b="$before" -v a="$after" 'BEGIN {
    split(b, x, " "); split(a, y, " ")
    printf "%s: %.1f wake-ups/s, %.2f s CPU in %d s\n", label, (y[1] - x[1]) / s, y[2] - x[2], s }'
}
forget_devices
rm -f "$results/helper-A.log" "$results/helper-B.log"
run_helper A hci0 &
side_a=$!
idle_alone="-" idle_peer="-"
if available_time "$results/helper-A.log" 30 >/dev/null; then
  sleep 3
  idle_alone=$(measure "$(cat "$work/A.pid")" "alone, advertising and scanning")
  run_helper B hci1 &
  side_b=$!
  if wait_line "$results/helper-A.log" '"event":"onNearbyIdentity"' 60 >/dev/null; then
    idle_peer=$(measure "$(cat "$work/A.pid")" "one peer identified (and identified again as it stays)")
  else
    fail "idle: A never reported B's identity"
  fi
  stop_helper B "$side_b"
else
  fail "idle: A never became available"
fi
stop_helper A "$side_a"
cp "$results/helper-A.log" "$results/idle-A.log"
[[ -s $results/helper-A.stderr ]] && fail "idle: A wrote to standard error"

kill -INT "$btmon_pid"; wait "$btmon_pid" 2>/dev/null
[[ -n ${monitor:-} ]] && kill "$monitor"
/usr/bin/python3 "$NEARBY_VM_REPO/tests/vm/btsnoop_connects.py" "$results/floor-hci.btsnoop" \
  >"$results/floor-create-connection.txt"
# first_create_after START: seconds from START to the first LE Create Connection after it, on
# either controller (two helpers may both connect; the first request opens their link).
first_create_after() {
  awk -v start="$1" '$1 >= start { printf "%.2f", $1 - start; found = 1; exit }
    END { if (!found) print "-" }' "$results/floor-create-connection.txt"
}
# "MEDIAN MINIMUM" of the numbers read ("-" for none).
median_min() {
  sort -n | awk '$1 != "-" { v[n++] = $1 }
    END { if (!n) print "- -"; else printf "%.2f %.2f\n", n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v[0] }'
}

{
  echo "central at the floor on BlueZ, seconds from the central's start, median (best) of $rounds rounds:"
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }
  for kind in floor helper pair; do
    connects=() ends=()
    for ((round = 1; round <= rounds; round++)); do
      read -r start end 2>/dev/null <"$results/$kind-$round-span" || { start="" end=""; }
      if [[ -n $start ]]; then connects+=("$(first_create_after "$start")"); else connects+=("-"); fi
      ends+=("$(minus "$end" "$start")")
    done
    # No process substitution: the guest has no /dev/fd.
    summary=$(printf '%s\n' "${connects[@]}" | median_min)
    c=${summary% *} c_best=${summary#* }
    summary=$(printf '%s\n' "${ends[@]}" | median_min)
    e=${summary% *} e_best=${summary#* }
    declare "${kind}_c=$c" "${kind}_c_best=$c_best" "${kind}_e=$e" "${kind}_e_best=$e_best"
    case $kind in
      floor) label='two plain clients (discovery start ->)    ' ;;
      helper) label='helper, serving helper ("available" ->)  ' ;;
      pair) label='two helpers, both roles ("available" ->) ' ;;
    esac
    printf '  %s first LE Create Connection %s (%s), exchange done %s (%s); rounds: %s / %s\n' \
      "$label" "$c" "$c_best" "$e" "$e_best" "${connects[*]}" "${ends[*]}"
  done
  printf '  helper / plain clients: connection request %sx (best %sx), identity %sx (best %sx); goal 1.2x\n' \
    "$(ratio "$helper_c" "$floor_c")" "$(ratio "$helper_c_best" "$floor_c_best")" \
    "$(ratio "$helper_e" "$floor_e")" "$(ratio "$helper_e_best" "$floor_e_best")"
  echo "idle cost of one helper (hci0), over $idle_seconds s each:"
  echo "  $idle_alone"
  echo "  $idle_peer"
} | tee "$results/floor-timings.txt"
grep -q '^  helper / plain clients' "$results/floor-timings.txt" || fail "the timings could not be summed up"

rm -rf "$work"
((${#notes[@]} == 0)) || printf 'note: %s\n' "${notes[@]}"
if ((${#failures[@]} > 0)); then
  printf 'FAILED: %s\n' "${failures[@]}"
  exit 1
fi
echo "central floor measured"
