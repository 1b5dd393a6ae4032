#!/bin/bash
# Guest script for vm/run.sh with NEARBY_VM_CONTROLLERS=4: helpers on a real BlueZ stack, in a
# room and under faults. Each helper is driven by the example parent with both roles on, for as
# long as this script holds the parent's standard input open.
#   1. the identity road (tests/vm/identity-road-guest.sh) between hci0 and hci1;
#   2. a room of four helpers, one per controller: every ordered pair must report the other's
#      identity (12 in all) within room_bound seconds;
#   3. one of the four killed in the middle of an exchange: the other three go on identifying
#      each other, and each reports the killed one lost about 45 s after its latest identity;
#   4. bluetoothd stopped and started again under two helpers: both report "available" false,
#      then true, and identify each other again, without a restart;
#   5. one adapter powered off and on under two helpers: its helper reports "available" false,
#      then true, and both identify each other again.
# Prints the timings and writes them to RESULTS_DIR/stack-timings.txt. NEARBY_VM_STACK_STEPS picks
# some of them (default "road room faults": room covers 2 and 3, faults 4 and 5).
#   NEARBY_BUILD_DIR=... NEARBY_VM_CONTROLLERS=4 [NEARBY_VM_BLUEZ=5.82] vm/run.sh tests/vm/stack-guest.sh DIR
set -uo pipefail
results=$1
source "$NEARBY_VM_REPO/vm/guest-lib.sh"
build=${NEARBY_BUILD_DIR:?set NEARBY_BUILD_DIR to a build folder}
parent=$build/src/app/nearby-parent
helper=$build/src/app/nearby-helper
version=${NEARBY_VM_BLUEZ:-5.66}
# Measured on emulated 2-core guests: 12 identities took up to about 30 s on 5.82 and 60 s on 5.66
# (one response stream at a time); the bound leaves room for a slower, loaded machine.
room_bound=150
lost_earliest=44
lost_within=52
# A peer identified once is asked again at most every 20 s; a fault's recovery needs its
# discovery, a connection and an exchange on top.
recovery_limit=60

steps=" ${NEARBY_VM_STACK_STEPS:-road room faults} "
read -r -a adapters <<<"${NEARBY_VM_ADAPTERS:-}"
if ((${#adapters[@]} < 4)); then
  echo "stack-guest.sh needs four controllers (NEARBY_VM_CONTROLLERS=4), not: ${adapters[*]}"
  exit 2
fi

failures=()
fail() {
  failures+=("$*")
  echo "FAILED: $*"
}
timings=$results/stack-timings.txt
: >"$timings"
note() { printf '%s\n' "$*" | tee -a "$timings"; }

start_us=${EPOCHREALTIME/./}
# since VARIABLE: the seconds since the script started, to the hundredth, without a fork.
since() {
  local us=$((${EPOCHREALTIME/./} - start_us))
  printf -v "$1" '%d.%02d' $((us / 1000000)) $((us % 1000000 / 10000))
}
stamp() {
  local line now
  while IFS= read -r line; do
    since now
    printf '%s %s\n' "$now" "$line"
  done
}
minus() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "") print "-"; else printf "%.2f", a - b }'; }
between() { awk -v low="$1" -v x="$2" -v high="$3" 'BEGIN { exit !(x != "" && low <= x + 0 && x + 0 <= high) }'; }

# --- helpers, each held open by this script ------------------------------------------------
declare -A parent_pid=() parent_fd=() proof_of=() log_of=()

# start_helper NAME ADAPTER: a parent and its helper on ADAPTER, answering with NAME's proof.
start_helper() {
  local name=$1 adapter=$2 fifo fd
  proof_of[$name]="proof-of-$name-$RANDOM$RANDOM"
  log_of[$name]=$results/$name.log
  fifo=$(mktemp -u "/run/parent-$name.XXXXXX")
  mkfifo "$fifo"
  NEARBY_BLUETOOTH_ADAPTER=$adapter "$parent" "$name" --helper "$helper" --proof "${proof_of[$name]}" \
    --until-input-ends <"$fifo" 2>"$results/$name.stderr" > >(stamp >"${log_of[$name]}") &
  parent_pid[$name]=$!
  exec {fd}>"$fifo"
  rm -f "$fifo"
  parent_fd[$name]=$fd
}

# stop_helper NAME: ends the parent's input; it ends its helper and exits; returns its status.
stop_helper() {
  local name=$1 fd=${parent_fd[$1]} status=0
  exec {fd}>&-
  wait "${parent_pid[$name]}" || status=$?
  return "$status"
}

# kill_helper NAME: the helper dies at once (its parent then fails, as it should).
kill_helper() {
  local child
  child=$(pgrep -P "${parent_pid[$1]}")
  [[ -n $child ]] && kill -KILL "$child"
}

# lines NAME EVENT [AFTER]: NAME's lines of EVENT ("TIME JSON"), only those after AFTER seconds.
lines() { awk -v event="\"event\":\"$2\"" -v after="${3:--1}" 'index($0, event) && $1 + 0 > after + 0' "${log_of[$1]}"; }
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }
first_time() { awk 'NR == 1 { print $1 }'; }
last_time() { awk 'END { print $1 }'; }

# identified NAME PEER [AFTER]: NAME reported PEER's identity (PEER's proof) after AFTER.
identified() { lines "$1" onNearbyIdentity "${3:-}" | field payload | grep -qxF -- "${proof_of[$2]}"; }
# identity_time NAME PEER [AFTER]: when NAME first reported PEER's identity after AFTER.
identity_time() { lines "$1" onNearbyIdentity "${3:-}" | grep -F "\"payload\":\"${proof_of[$2]}\"" | first_time; }
latest_identity() { lines "$1" onNearbyIdentity | grep -F "\"payload\":\"${proof_of[$2]}\"" | last_time; }
# device_of NAME PEER: the device id NAME gave PEER.
device_of() { lines "$1" onNearbyIdentity | grep -F "\"payload\":\"${proof_of[$2]}\"" | field deviceId | head -n 1; }
state_time() { lines "$1" onNearbyState "$3" | grep -F "\"available\":$2" | first_time; }

# all_identified AFTER NAME...: every ordered pair of NAMEs has an identity after AFTER.
all_identified() {
  local after=$1 name peer
  shift
  for name in "$@"; do
    for peer in "$@"; do
      [[ $name == "$peer" ]] || identified "$name" "$peer" "$after" || return 1
    done
  done
}

# check_identities NAME...: every identity a NAME reported is one of the others' proofs, and each
# peer kept one device id.
check_identities() {
  local name peer payload devices
  for name in "$@"; do
    while IFS= read -r payload; do
      [[ -z $payload ]] && continue
      local known=0
      for peer in "$@"; do
        [[ $peer != "$name" && $payload == "${proof_of[$peer]}" ]] && known=1
      done
      ((known)) || fail "$name reported an identity with a payload no other helper gave: $payload"
    done < <(lines "$name" onNearbyIdentity | field payload | sort -u)
    for peer in "$@"; do
      [[ $peer == "$name" ]] && continue
      devices=$(lines "$name" onNearbyIdentity | grep -F "\"payload\":\"${proof_of[$peer]}\"" | field deviceId | sort -u | wc -l)
      ((devices <= 1)) || fail "$name gave $peer $devices device ids"
    done
  done
}

clean_stderr() {
  local name
  for name in "$@"; do
    [[ -s $results/$name.stderr ]] && fail "$name's standard error was written: $(head -c 2000 "$results/$name.stderr")"
  done
}

show_logs() {
  local name
  for name in "$@"; do
    echo "--- $name.log"
    cat "${log_of[$name]}"
    echo "--- $name.stderr"
    cat "$results/$name.stderr"
  done
}

# --- 1. the identity road --------------------------------------------------------------------
if [[ $steps == *" road "* ]]; then
mkdir -p "$results/road"
if bash "$NEARBY_VM_REPO/tests/vm/identity-road-guest.sh" "$results/road"; then
  cat "$results/road/road-timings.txt" >>"$timings"
else
  fail "the identity road failed"
fi
fi

# --- 2. a room of four -------------------------------------------------------------------------
if [[ $steps == *" room "* ]]; then
names=(A B C D)
since room_started
for index in 0 1 2 3; do start_helper "${names[index]}" "${adapters[index]}"; done
room_done=""
while :; do
  since now
  if all_identified -1 "${names[@]}"; then
    room_done=$now
    break
  fi
  between 0 "$(minus "$now" "$room_started")" "$room_bound" || break
  sleep 0.5
done
check_identities "${names[@]}"
# The pair that came last decides when the room was done.
pairs=()
for name in "${names[@]}"; do
  for peer in "${names[@]}"; do
    [[ $name == "$peer" ]] && continue
    pairs+=("$name<-$peer $(minus "$(identity_time "$name" "$peer")" "$room_started")")
  done
done
if [[ -n $room_done ]]; then
  note "room of four on BlueZ $version: all 12 identities $(minus "$room_done" "$room_started") s after the helpers started (bound $room_bound s)"
else
  fail "the room of four did not reach all 12 identities within $room_bound s"
fi
note "  first identity per ordered pair (s): ${pairs[*]}"

# --- 3. one helper killed in the middle of an exchange ---------------------------------------
# D's server is asked for an identity: its parent is answering, the response is on its way.
since asked_after
killed=""
if wait_for 60 '[[ -n $(lines D onNearbyIdentityRequest "$asked_after") ]]'; then
  kill_helper D
  since killed
fi
survivors=(A B C)
if [[ -z $killed ]]; then
  fail "D's server was not asked for an identity within 60 s of the room"
else
  wait "${parent_pid[D]}"
  # Everyone that knew D reports it lost once; meanwhile the others keep identifying each other.
  wait_for 70 '[[ -n $(lines A onNearbyLost) && -n $(lines B onNearbyLost) && -n $(lines C onNearbyLost) ]]' ||
    fail "not every survivor reported a loss within 70 s of the kill"
  lost_report=()
  for name in "${survivors[@]}"; do
    lost_lines=$(lines "$name" onNearbyLost)
    [[ -z $lost_lines ]] && continue
    [[ $(field deviceId <<<"$lost_lines" | sort -u) == "$(device_of "$name" D)" ]] ||
      fail "$name reported another device lost than D: $lost_lines"
    lost=$(first_time <<<"$lost_lines")
    last=$(latest_identity "$name" D)
    between "$lost_earliest" "$(minus "$lost" "$last")" "$lost_within" ||
      fail "$name reported D lost $(minus "$lost" "$last") s after its latest identity, not about 45 s"
    lost_report+=("$name $(minus "$lost" "$last")")
  done
  all_identified "$killed" "${survivors[@]}" ||
    fail "the survivors did not all identify each other again after D was killed"
  note "killed D $(minus "$killed" "$asked_after") s into the wait for its next exchange; D lost, s after the latest identity: ${lost_report[*]}"
fi
since room_ended
for name in "${survivors[@]}"; do stop_helper "$name" || fail "$name's parent ended with a failure"; done
clean_stderr "${names[@]}"
if ((${#failures[@]} > 0)); then show_logs "${names[@]}"; fi
fi

# --- 4. bluetoothd stopped and started again ---------------------------------------------------
# recover WHAT NAME...: after the fault at fault_started, with the stack back at came_back, each
# NAME has reported "available" false, then true, and E and F identify each other again; sets
# recovery_line.
recover() {
  local what=$1 name peer time up_at
  shift
  local went=() came=() again=()
  wait_for "$recovery_limit" 'all_identified "$came_back" E F' || true
  for name in "$@"; do
    time=$(state_time "$name" false "$fault_started")
    up_at=$(state_time "$name" true "$fault_started")
    [[ -z $time ]] && fail "$what: $name never reported \"available\" false"
    [[ -z $up_at ]] && fail "$what: $name never reported \"available\" true again"
    went+=("$name $(minus "$time" "$fault_started")")
    came+=("$name $(minus "$up_at" "$fault_started")")
  done
  for name in E F; do
    peer=F
    [[ $name == F ]] && peer=E
    time=$(identity_time "$name" "$peer" "$came_back")
    [[ -z $time ]] && fail "$what: $name did not identify $peer again within $recovery_limit s"
    again+=("$name<-$peer $(minus "$time" "$came_back")")
  done
  recovery_line="available false (s after the fault): ${went[*]}; true: ${came[*]}; identity again (s after the stack was back): ${again[*]}"
}

if [[ $steps == *" faults "* ]]; then
start_helper E hci0
start_helper F hci1
wait_for 60 'all_identified -1 E F' || fail "E and F did not identify each other before the faults"
since fault_started
bluetoothd_stop
wait_for 15 '[[ -n $(state_time E false "$fault_started") && -n $(state_time F false "$fault_started") ]]'
bluetoothd_start || fail "bluetoothd did not come back with every adapter"
# A fresh bluetoothd powers its adapters up itself; a system without that would have a user do it.
for adapter in hci0 hci1; do
  wait_for 5 "[[ \$(adapter_property $adapter Powered) == true ]]" || adapter_power "$adapter" on
done
since came_back
recover "bluetoothd restart" E F
note "bluetoothd restart on BlueZ $version: stopped for $(minus "$came_back" "$fault_started") s; $recovery_line"

# --- 5. one adapter powered off and on -------------------------------------------------------
since fault_started
adapter_power hci0 off || fail "hci0 did not power off"
wait_for 15 '[[ -n $(state_time E false "$fault_started") ]]'
adapter_power hci0 on || fail "hci0 did not power on"
since came_back
recover "hci0 off and on" E
note "hci0 off and on on BlueZ $version: off for $(minus "$came_back" "$fault_started") s; $recovery_line"

for name in E F; do stop_helper "$name" || fail "$name's parent ended with a failure"; done
clean_stderr E F
fi

if ((${#failures[@]} > 0)); then
  printf 'FAILED: %s\n' "${failures[@]}"
  [[ $steps == *" faults "* ]] && show_logs E F
  exit 1
fi
echo "stack scenarios on BlueZ $version passed"
