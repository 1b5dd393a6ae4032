#!/bin/bash
# Guest script for vm/run.sh: helpers on a real BlueZ stack, in a room and under faults. Each
# helper is driven by the example parent with both roles on, for as long as this script holds the
# parent's standard input open. Steps (NEARBY_VM_STACK_STEPS, default "road faults"):
#   road    the identity road (tests/vm/identity-road-guest.sh) between hci0 and hci1;
#   faults  two helpers, E on hci0 and F on hci1: bluetoothd stopped and started again (both
#           report "available" false, then true, and identify each other again without a
#           restart); hci0 powered off and on (the same for E); then F's helper killed in the
#           middle of an exchange: E reports F lost about 45 s after its latest identity of F,
#           then identifies a newcomer, G on hci1;
#   restart two helpers on hci0 and hci1 identify each other and end at once over a link, which
#           is then dropped; the next two start on what that left in bluetoothd, three rounds:
#           each round they identify each other within restart_limit seconds;
#   room    (NEARBY_VM_CONTROLLERS=4, or more by hand) one helper per controller: every ordered pair must
#           report the other's identity (12 in all) within room_bound seconds, and bluetoothd
#           must still run then. The room's helpers come from NEARBY_VM_ROOM_BUILD_DIR
#           (default NEARBY_BUILD_DIR): four sanitized helpers and one bluetoothd are too much
#           for two emulated CPUs.
# Prints the timings and writes them to RESULTS_DIR/stack-timings.txt.
#   NEARBY_BUILD_DIR=... [NEARBY_VM_BLUEZ=5.82] vm/run.sh tests/vm/stack-guest.sh DIR
set -uo pipefail
results=$1
# shellcheck source=vm/guest-lib.sh
source "$NEARBY_VM_REPO/vm/guest-lib.sh"
build=${NEARBY_BUILD_DIR:?set NEARBY_BUILD_DIR to a build folder}
parent=$build/src/app/nearby-parent
helper=$build/src/app/nearby-helper
version=${NEARBY_VM_BLUEZ:-5.66}
room_build=${NEARBY_VM_ROOM_BUILD_DIR:-$build}
# Measured on two emulated CPUs (docs/measurements.md, "The room of four"), all 12 identities
# after the four helpers started: on a 16-core host with up to eight guests at once, 8-33 s on
# 5.82 and 28-144 s on 5.66 (one central's exchange at a time there; the others retry 20 s
# later); on two host cores shared with another guest, up to 56 s on 5.82 and 104 s on 5.66.
if [[ $version == 5.82 ]]; then room_bound=150; else room_bound=400; fi
lost_earliest=44
lost_within=52
# A peer identified once is asked again at most every 20 s; a fault's recovery needs its
# discovery, a connection and an exchange on top (seen: up to 48 s).
recovery_limit=90

steps=" ${NEARBY_VM_STACK_STEPS:-road faults} "
read -r -a adapters <<<"${NEARBY_VM_ADAPTERS:-hci0 hci1}"

failures=()
fail_at_once=1
timings=$results/stack-timings.txt
: >"$timings"
note() { printf '%s\n' "$*" | tee -a "$timings"; }

start_us=${EPOCHREALTIME/./}

# linked ADAPTER PEER_ADAPTER: bluetoothd shows ADAPTER linked to PEER_ADAPTER.
linked() {
  local address=NEARBY_VM_${2^^}_ADDRESS
  [[ $(bluez_property "$(device_path "$1" "${!address}")" org.bluez.Device1 Connected 2>/dev/null) == *true ]]
}

# --- helpers, each held open by this script ------------------------------------------------
declare -A parent_pid=() parent_fd=() proof_of=() log_of=()

# start_helper NAME ADAPTER: a parent and its helper on ADAPTER, answering with NAME's proof.
start_helper() {
  local name=$1 adapter=$2 fifo fd
  proof_of[$name]="proof-of-$name-$RANDOM$RANDOM"
  log_of[$name]=$results/$name.log
  fifo=$(mktemp -u "/run/parent-$name.XXXXXX")
  mkfifo "$fifo"
  (
    # The other parents' inputs stay open only here, or their ends would never be seen.
    for fd in "${parent_fd[@]}"; do exec {fd}>&-; done
    NEARBY_BLUETOOTH_ADAPTER=$adapter exec "$parent" "$name" --helper "$helper" --proof "${proof_of[$name]}" \
      --until-input-ends <"$fifo" 2>"$results/$name.stderr" > >(stamp >"${log_of[$name]}")
  ) &
  parent_pid[$name]=$!
  exec {fd}>"$fifo"
  rm -f "$fifo"
  parent_fd[$name]=$fd
}

# end_input NAME: ends the parent's input without waiting for it.
end_input() {
  local fd=${parent_fd[$1]:-}
  [[ -n $fd ]] && exec {fd}>&-
  unset "parent_fd[$1]"
}

none_running() {
  local name
  for name in "$@"; do
    ! kill -0 "${parent_pid[$name]}" 2>/dev/null || return 1
  done
}

# parents_ending SECONDS NAME...: waits up to SECONDS for the NAMEs' parents (whose input has
# ended) to exit; sets ending_report to each one's exit status or that it is still running.
parents_ending() {
  local limit=$1 name status report=()
  shift
  ending=("$@")
  wait_for "$limit" 'none_running "${ending[@]}"' || true
  for name in "$@"; do
    if kill -0 "${parent_pid[$name]}" 2>/dev/null; then
      report+=("$name still running")
      fail "$name's parent was still running 20 s after its input ended"
    else
      status=0
      wait "${parent_pid[$name]}" || status=$?
      report+=("$name status $status")
      ((status == 0)) || fail "$name's parent ended with status $status"
    fi
  done
  ending_report=${report[*]}
}

# kill_helper NAME: the helper dies at once (its parent then fails, as it should).
kill_helper() {
  local child
  child=$(pgrep -P "${parent_pid[$1]}" -x nearby-helper)
  # shellcheck disable=SC2086  # one pid a word
  [[ -n $child ]] && kill -KILL $child
}

# lines NAME EVENT [AFTER]: NAME's lines of EVENT ("TIME JSON"), only those after AFTER seconds.
lines() { event_lines "${log_of[$1]}" "$2" "${3:-}"; }

# identity_time NAME PEER [AFTER]: when NAME first reported PEER's identity after AFTER.
identity_time() { lines "$1" onNearbyIdentity "${3:-}" | grep -F "\"payload\":\"${proof_of[$2]}\"" | first_time; }
latest_identity() { lines "$1" onNearbyIdentity | grep -F "\"payload\":\"${proof_of[$2]}\"" | last_time; }
# device_of NAME PEER: the device id NAME gave PEER in its latest identity (a radio that became
# unavailable forgets its peers and gives them new ids).
device_of() { lines "$1" onNearbyIdentity | grep -F "\"payload\":\"${proof_of[$2]}\"" | field deviceId | tail -n 1; }
state_time() { lines "$1" onNearbyState "$3" | grep -F "\"available\":$2" | first_time; }

# all_identified AFTER NAME...: every ordered pair of NAMEs has an identity after AFTER. One awk
# reads every log: this runs every fraction of a second, and forks are slow in the guest.
all_identified() {
  local after=$1 name files=() owners=()
  shift
  for name in "$@"; do
    files+=("${log_of[$name]}")
    owners+=("${proof_of[$name]}=$name")
  done
  awk -v after="$after" -v owners="${owners[*]}" -v wanted=$(($# * ($# - 1))) '
    BEGIN { n = split(owners, list, " "); for (i = 1; i <= n; i++) { split(list[i], pair, "="); owner[pair[1]] = pair[2] } }
    $1 + 0 > after + 0 && index($0, "\"event\":\"onNearbyIdentity\"") && match($0, /"payload":"[^"]*"/) {
      name = $2; sub(/:$/, "", name)
      proof = substr($0, RSTART + 11, RLENGTH - 12)
      if ((proof in owner) && owner[proof] != name && !((name, proof) in seen)) { seen[name, proof] = 1; count++ }
    }
    END { exit count != wanted }' "${files[@]}"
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
    [[ -n ${log_of[$name]:-} ]] || continue
    echo "--- $name.log"
    cat "${log_of[$name]}"
    echo "--- $name.stderr"
    cat "$results/$name.stderr"
  done
}

# --- the identity road ------------------------------------------------------------------------
step_road() {
  mkdir -p "$results/road"
  if bash "$NEARBY_VM_REPO/tests/vm/identity-road-guest.sh" "$results/road"; then
    cat "$results/road/road-timings.txt" >>"$timings"
  else
    fail "the identity road failed"
  fi
}

# --- a room of four or more ------------------------------------------------------------------
step_room() {
  if ((${#adapters[@]} < 4)); then
    fail "the room needs four controllers or more (NEARBY_VM_CONTROLLERS=4), not: ${adapters[*]}"
    return
  fi
  local name peer index now room_started room_done names pairs size=${#adapters[@]}
  local parent=$room_build/src/app/nearby-parent helper=$room_build/src/app/nearby-helper
  # One helper per controller: four in the test command, more by hand.
  names=(A B C D E F G H)
  names=("${names[@]:0:size}")
  local wanted=$((size * (size - 1)))
  # NEARBY_VM_DBUS_MONITOR=1 records the system bus during the room to RESULTS_DIR/room-dbus-monitor.log.
  [[ ${NEARBY_VM_DBUS_MONITOR:-0} == 1 ]] && record_bus "$results/room-dbus-monitor.log"
  since room_started
  for ((index = 0; index < size; ++index)); do start_helper "${names[index]}" "${adapters[index]}"; done
  room_done=""
  while :; do
    since now
    if all_identified -1 "${names[@]}"; then
      room_done=$now
      break
    fi
    between 0 "$(minus "$now" "$room_started")" "$room_bound" || break
    sleep 1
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
    local latest
    latest=$(printf '%s\n' "${pairs[@]}" | awk '{ if ($2 > max) max = $2 } END { printf "%.2f", max }')
    note "room of $size on BlueZ $version: all $wanted identities $latest s after the helpers started (bound $room_bound s)"
  else
    fail "the room of $size did not reach all $wanted identities within $room_bound s"
  fi
  note "  first identity per ordered pair (s): ${pairs[*]}"
  end_bus_recording
  pgrep -x bluetoothd >/dev/null || fail "bluetoothd did not survive the room"
  for name in "${names[@]}"; do end_input "$name"; done
  parents_ending 20 "${names[@]}"
  # bluetoothd may crash as applications leave while remote centrals still use them: 5.82 frees
  # a characteristic's queue of pending operations while a notification channel it asked the
  # leaving application for is on its way, and crashes when the answer comes (docs/measurements.md,
  # "bluetoothd crashes in the room"). Four helpers leaving at once sometimes hit that: reported,
  # not failed.
  sleep 3
  pgrep -x bluetoothd >/dev/null ||
    note "room of $size on BlueZ $version: bluetoothd crashed as the helpers ended"
  clean_stderr "${names[@]}"
  if ((${#failures[@]} > 0)); then show_logs "${names[@]}"; fi
}

# --- faults under two helpers: bluetoothd restarted, an adapter powered off and on, a helper
# killed in the middle of an exchange -----------------------------------------------------------
# all_back NAME...: every NAME has reported "available" true since the fault.
all_back() {
  local name
  for name in "$@"; do
    [[ -n $(state_time "$name" true "$fault_started") ]] || return 1
  done
}

# recover WHAT NAME...: after the fault at fault_started, each NAME has reported "available"
# false, then true, and E and F identify each other again once every NAME is back; sets
# recovery_line.
recover() {
  local what=$1 name peer time up_at back=-1
  shift
  local went=() came=() again=()
  recovering=("$@")
  wait_for 30 'all_back "${recovering[@]}"' || true
  for name in "$@"; do
    time=$(state_time "$name" false "$fault_started")
    up_at=$(state_time "$name" true "$fault_started")
    [[ -z $time ]] && fail "$what: $name never reported \"available\" false"
    [[ -z $up_at ]] && fail "$what: $name never reported \"available\" true again"
    went+=("$name $(minus "$time" "$fault_started")")
    came+=("$name $(minus "$up_at" "$fault_started")")
    [[ -n $up_at ]] && back=$(awk -v a="$back" -v b="$up_at" 'BEGIN { print (b > a) ? b : a }')
  done
  wait_for "$recovery_limit" 'all_identified "$back" E F' || true
  for name in E F; do
    peer=F
    [[ $name == F ]] && peer=E
    time=$(identity_time "$name" "$peer" "$back")
    [[ -z $time ]] && fail "$what: $name did not identify $peer again within $recovery_limit s"
    again+=("$name<-$peer $(minus "$time" "$back")")
  done
  recovery_line="available false (s after the fault): ${went[*]}; true: ${came[*]}; identity again (s after the last true): ${again[*]}"
}

step_faults() {
  local name adapter started fault_started came_back asked_after killed lost last lost_lines newcomer attempt
  # The bus recording shows when E's attempt that brought its latest identity of F went out.
  record_bus "$results/faults-dbus-monitor.log"
  since started
  start_helper E hci0
  start_helper F hci1
  wait_for 60 'all_identified -1 E F' || fail "E and F did not identify each other before the faults"
  note "two helpers for the faults on BlueZ $version: E<-F $(minus "$(identity_time E F)" "$started"), F<-E $(minus "$(identity_time F E)" "$started") s after they started"
  # With a link up while bluetoothd is away, the emulated controller of the link's peripheral end
  # often stops answering the kernel (vm/README.md, race 3): the restart waits for a moment
  # without one (a link stays up for 12.5 s after an exchange, and exchanges come every 20 s).
  wait_for 40 '! linked hci0 hci1 && ! linked hci1 hci0' ||
    note "bluetoothd restart on BlueZ $version: a link between hci0 and hci1 was still up after 40 s"
  since fault_started
  bluetoothd_stop
  wait_for 15 '[[ -n $(state_time E false "$fault_started") && -n $(state_time F false "$fault_started") ]]'
  # In a subshell that closes the parents' inputs: the daemon must not hold them open.
  (
    for fd in "${parent_fd[@]}"; do exec {fd}>&-; done
    bluetoothd_start
  ) || fail "bluetoothd did not come back with every adapter"
  # A fresh bluetoothd powers its adapters up itself; a system without that would have a user do it.
  for adapter in hci0 hci1; do
    wait_for 5 "[[ \$(adapter_property $adapter Powered) == true ]]" || adapter_power "$adapter" on
  done
  since came_back
  recover "bluetoothd restart" E F
  note "bluetoothd restart on BlueZ $version: stopped for $(minus "$came_back" "$fault_started") s; $recovery_line"

  # One adapter powered off and on.
  since fault_started
  adapter_power hci0 off || fail "hci0 did not power off"
  wait_for 15 '[[ -n $(state_time E false "$fault_started") ]]'
  adapter_power hci0 on || fail "hci0 did not power on"
  since came_back
  recover "hci0 off and on" E
  note "hci0 off and on on BlueZ $version: off for $(minus "$came_back" "$fault_started") s; $recovery_line"


  # F's helper killed once its server is asked for an identity: E reports F lost about 45 s
  # after its latest identity of F, and then identifies a newcomer, G on F's adapter (the same
  # address, so only a new device id tells it apart from F).
  since asked_after
  killed=""
  if wait_for 40 '[[ -n $(lines F onNearbyIdentityRequest "$asked_after") ]]'; then
    kill_helper F
    since killed
  fi
  if [[ -z $killed ]]; then
    fail "F's server was not asked for an identity within 40 s"
  else
    wait "${parent_pid[F]}"
    local f_device
    f_device=$(device_of E F)
    wait_for 70 '[[ -n $(lines E onNearbyLost "$killed") ]]' || fail "E did not report F lost within 70 s of the kill"
    lost_lines=$(lines E onNearbyLost "$killed")
    if [[ -n $lost_lines ]]; then
      [[ $(field deviceId <<<"$lost_lines" | sort -u) == "$f_device" ]] ||
        fail "E reported another device lost than F: $lost_lines"
      lost=$(first_time <<<"$lost_lines")
      last=$(latest_identity E F)
      # Lost 45 s after the latest proof or once F has not been seen for 45 s, whichever comes
      # first; E saw F last no earlier than the attempt that brought that proof.
      attempt=$(last_connect_before "$results/faults-dbus-monitor.log" "$(device_path hci0 "$NEARBY_VM_HCI1_ADDRESS")" "$last")
      between "$lost_earliest" "$(minus "$lost" "${attempt:-$last}")" 1e9 ||
        fail "E reported F lost $(minus "$lost" "${attempt:-$last}") s after its attempt that brought the latest identity (at ${attempt:-?} s), not about 45 s"
      between 0 "$(minus "$lost" "$last")" "$lost_within" ||
        fail "E reported F lost $(minus "$lost" "$last") s after its latest identity, not about 45 s"
    fi
    # E keeps a device's record (and its id) while the address was seen within 45 s, and its
    # central replays the advertisements of the last 8 s at each discovery restart, so F's record
    # can outlast the loss by that much: the newcomer comes once the record is surely forgotten
    # (45 s, 8 s of replays, a 2-s sweep), or it would rightly be given F's id.
    local now
    since now
    sleep "$(awk -v killed="$killed" -v now="$now" 'BEGIN { wait = killed + 56 - now; print (wait > 0 ? wait : 0) }')"
    since newcomer
    start_helper G hci1
    wait_for 60 'all_identified "$newcomer" E G' || fail "E and the newcomer G did not identify each other after F was lost"
    [[ $(device_of E G) != "$f_device" ]] || fail "E gave the newcomer G the device id of F, which it had reported lost"
    note "helper killed mid-exchange on BlueZ $version: F lost $(minus "$lost" "$last") s after E's latest identity of F; E and the newcomer G identified each other $(minus "$(identity_time E G "$newcomer")" "$newcomer") and $(minus "$(identity_time G E "$newcomer")" "$newcomer") s after G started"
    end_input G
  fi
  end_input E
  # Bounded, so that a helper that does not end shows up as a failure and not as the time limit.
  parents_ending 20 E G
  note "parents ending after the faults on BlueZ $version: $ending_report"
  end_bus_recording
  ps -ef >"$results/processes-after-faults.txt"
  clean_stderr E G
  # F's parent failed, as it should once its helper was killed; its helper wrote nothing itself.
  if ((${#failures[@]} > 0)); then show_logs E F G; fi
}

# --- two helpers that ended over a link, started again --------------------------------------
# Once bluetoothd has resolved a peer's services it shows those as the peer's UUIDs, and keeps
# them after the link is gone. Two helpers that end while a link between them is up take their
# service with them, and each adapter then shows the other without it from then on, however it
# advertises (src/backends/bluez/stale_services.hpp). Each round two helpers identify each other
# and end at once, the link still up; the link is then dropped, as when the two go out of range;
# the next round's helpers start on that state and must identify each other within
# restart_limit seconds.
restart_limit=40
restart_rounds=3
our_service=8bd02d79-b379-4942-8da6-15b6f14afa20
# shown_without_service ADAPTER PEER_ADAPTER: ADAPTER's bluetoothd shows the peer without our service.
shown_without_service() {
  local address=NEARBY_VM_${2^^}_ADDRESS
  ! bluez_property "$(device_path "$1" "${!address}")" org.bluez.Device1 UUIDs | grep -qi "$our_service"
}
step_restart() {
  local round started first second rounds_line=() state=""
  record_bus "$results/restart-dbus-monitor.log"
  for ((round = 1; round <= restart_rounds; ++round)); do
    first=P$round second=Q$round
    since started
    start_helper "$first" hci0
    start_helper "$second" hci1
    if ! wait_for "$restart_limit" 'all_identified "$started" "$first" "$second"'; then
      fail "helpers started again (round $round, on a state with $state): $first and $second did not identify each other within $restart_limit s"
    fi
    rounds_line+=("$round${state:+ ($state)}: $first<-$second $(minus "$(identity_time "$first" "$second")" "$started") $second<-$first $(minus "$(identity_time "$second" "$first")" "$started")")
    end_input "$first"
    end_input "$second"
    parents_ending 20 "$first" "$second"
    clean_stderr "$first" "$second"
    if ((${#failures[@]} > 0)); then show_logs "$first" "$second"; fi
    ((round < restart_rounds)) || break  # no round left to start on what this one leaves
    linked hci0 hci1 || linked hci1 hci0 || note "helpers started again on BlueZ $version (round $round): no link was up as they ended"
    dbus-send --system --print-reply --dest=org.bluez "$(device_path hci0 "$NEARBY_VM_HCI1_ADDRESS")" org.bluez.Device1.Disconnect >/dev/null 2>&1
    dbus-send --system --print-reply --dest=org.bluez "$(device_path hci1 "$NEARBY_VM_HCI0_ADDRESS")" org.bluez.Device1.Disconnect >/dev/null 2>&1
    wait_for 10 '! linked hci0 hci1 && ! linked hci1 hci0' || note "helpers started again on BlueZ $version (round $round): the link did not go down"
    state="hci0 shows hci1 $(shown_without_service hci0 hci1 && echo without || echo with) our service, hci1 shows hci0 $(shown_without_service hci1 hci0 && echo without || echo with) it"
  done
  end_bus_recording
  note "helpers started again on BlueZ $version, $restart_rounds rounds (first identities, s after they started; bound $restart_limit s): ${rounds_line[*]}"
}

[[ $steps == *" road "* ]] && step_road
[[ $steps == *" faults "* ]] && step_faults
[[ $steps == *" restart "* ]] && step_restart
[[ $steps == *" room "* ]] && step_room

if ((${#failures[@]} > 0)); then
  printf 'FAILED: %s\n' "${failures[@]}"
  exit 1
fi
echo "stack scenarios on BlueZ $version passed"
