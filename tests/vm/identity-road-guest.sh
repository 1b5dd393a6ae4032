#!/bin/bash
# Guest script for vm/run.sh: the whole road of an identity exchange on real BlueZ. Two helpers,
# A on hci0 and B on hci1, each driven by the example parent with both roles on, must each
# report the other's identity with the challenge the other's parent answered and the proof it
# gave. Then B's parent ends its helper and A must report B lost, 45 s after its latest
# identity. Neither helper may write to standard error.
#   NEARBY_BUILD_DIR=/work/main/build-vm vm/run.sh tests/vm/identity-road-guest.sh [RESULTS_DIR]
# The system bus is recorded to RESULTS_DIR/dbus-monitor.log. With NEARBY_VM_BLUEZ=5.82 each
# helper's server must have served the other's notifications through a channel bluetoothd
# acquired for that central alone.
set -uo pipefail
results=$1
# shellcheck source=vm/guest-lib.sh
source "$NEARBY_VM_REPO/vm/guest-lib.sh"
build=${NEARBY_BUILD_DIR:?set NEARBY_BUILD_DIR to a build folder}
parent=$build/src/app/nearby-parent
helper=$build/src/app/nearby-helper
# Whatever went wrong, a parent gives up by itself well before this.
parent_limit=200
lost_after=45
# A device is reported lost 45 s after its latest proof or once it has not been seen for 45 s,
# whichever comes first; it was last seen no earlier than A's attempt at it that brought the
# latest proof (A connects as soon as it sees B), which the bus recording shows. Lines are
# stamped as they arrive, a little late at busy moments.
lost_earliest=44
# The sweep runs every 2 s; the rest is slack for a loaded emulated guest.
lost_within=50

rm -f "$results"/{A,B}.{log,stderr,exit} "$results/road-timings.txt" "$results/dbus-monitor.log"
per_central_channels=0
[[ ${NEARBY_VM_BLUEZ:-5.66} == 5.82 ]] && per_central_channels=1
record_bus "$results/dbus-monitor.log"
# The proofs travel as text through both helpers and both radios; each run has its own.
proof_A="proof-of-A-$RANDOM$RANDOM"
proof_B="proof-of-B-$RANDOM$RANDOM"

start_us=${EPOCHREALTIME/./}

# run_side NAME ADAPTER PARENT_OPTIONS...: one parent and its helper; NAME.log holds the event
# lines with the time they arrived, NAME.exit the parent's status and when it ended.
run_side() {
  local name=$1 adapter=$2
  shift 2
  NEARBY_BLUETOOTH_ADAPTER=$adapter timeout -k 5 "$parent_limit" "$parent" "$name" --helper "$helper" "$@" \
    2>"$results/$name.stderr" | stamp >"$results/$name.log"
  local status=${PIPESTATUS[0]} now
  since now
  printf '%s %s\n' "$status" "$now" >"$results/$name.exit"
}

run_side B hci1 --proof "$proof_B" &
side_b=$!
run_side A hci0 --proof "$proof_A" --until-lost &
side_a=$!
wait "$side_a" "$side_b"
end_bus_recording

failures=()

# events NAME EVENT: NAME's lines of that event, "TIME JSON".
events() { event_lines "$results/$1.log" "$2"; }

for side in A B; do
  read -r status ended <"$results/$side.exit"
  [[ $status == 0 ]] || fail "$side's parent ended with status $status at $ended s"
  # The parent shares its standard error with its helper and writes there only when it fails.
  [[ -s $results/$side.stderr ]] && fail "$side's standard error was written: $(head -c 2000 "$results/$side.stderr")"
done

declare -A available=() first_request=() first_identity=() identities=() peer_id=()
for side in A B; do
  peer=B
  [[ $side == B ]] && peer=A
  proof_var=proof_$peer
  available[$side]=$(events "$side" onNearbyState | grep -F '"available":true' | first_time)
  [[ -n ${available[$side]} ]] || fail "$side never reported the radio available"
  first_request[$side]=$(events "$side" onNearbyIdentityRequest | first_time)
  first_identity[$side]=$(events "$side" onNearbyIdentity | first_time)
  identities[$side]=$(events "$side" onNearbyIdentity | wc -l)
  if ((identities[$side] == 0)); then
    fail "$side never reported $peer's identity"
    continue
  fi
  # Every identity must answer a challenge the peer's parent was asked about, with its proof.
  asked=$(events "$peer" onNearbyIdentityRequest | field challenge)
  while IFS= read -r line; do
    challenge=$(field challenge <<<"$line")
    payload=$(field payload <<<"$line")
    [[ $challenge =~ ^[0-9a-f]{64}$ ]] || fail "$side: identity without a 64-digit challenge: $line"
    grep -qxF -- "$challenge" <<<"$asked" || fail "$side: $peer's parent was never asked challenge $challenge"
    [[ $payload == "${!proof_var}" ]] || fail "$side: payload '$payload' is not $peer's proof '${!proof_var}'"
  done < <(events "$side" onNearbyIdentity)
  devices=$(events "$side" onNearbyIdentity | field deviceId | sort -u)
  (($(wc -l <<<"$devices") == 1)) || fail "$side gave one peer several device ids: $(tr '\n' ' ' <<<"$devices")"
  peer_id[$side]=$(head -n 1 <<<"$devices")
done

# notify_paths: from the bus recording, one line per notification path bluetoothd used on a
# helper's server: "acquire DEVICE" for each channel it acquired (for that central alone),
# "start" for each shared StartNotify, "value" for each Value change a helper published for all.
notify_paths() {
  local bluez
  bluez=$(dbus-send --system --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetNameOwner string:org.bluez 2>/dev/null | tr -d ' ')
  awk -v bluez="$bluez" '
    function flush() {
      if (kind == "method call" && sender == bluez && member == "AcquireNotify") print "acquire " device
      if (kind == "method call" && sender == bluez && member == "StartNotify") print "start"
      if (kind == "signal" && sender != bluez && member == "PropertiesChanged" && characteristic && value) print "value"
      kind = ""; device = ""; characteristic = 0; value = 0; want_device = 0
    }
    /^(method call|signal|method return|error) / {
      flush()
      kind = ($1 == "method") ? $1 " " $2 : $1
      sender = ""; member = ""
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^sender=/) sender = substr($i, 8)
        if ($i ~ /^member=/) member = substr($i, 8)
      }
      next
    }
    want_device && /object path/ { device = $NF; gsub(/"/, "", device); want_device = 0 }
    /string "device"/ { want_device = 1 }
    /string "org.bluez.GattCharacteristic1"/ { characteristic = 1 }
    /string "Value"/ { value = 1 }
    END { flush() }' "$results/dbus-monitor.log"
}

channel_summary=""
if ((per_central_channels)); then
  paths=$(notify_paths)
  declare -A expected_device=(
    [A]=$(device_path hci0 "${NEARBY_VM_HCI1_ADDRESS:-}")
    [B]=$(device_path hci1 "${NEARBY_VM_HCI0_ADDRESS:-}")
  )
  for side in A B; do
    grep -qxF "acquire ${expected_device[$side]}" <<<"$paths" ||
      fail "bluetoothd never acquired a notification channel for ${expected_device[$side]} from $side's server"
  done
  starts=$(grep -c '^start$' <<<"$paths")
  values=$(grep -c '^value$' <<<"$paths")
  acquires=$(grep -c '^acquire ' <<<"$paths")
  ((starts == 0)) || fail "bluetoothd called StartNotify on a helper's server $starts times"
  ((values == 0)) || fail "a helper's server notified through the shared Value property $values times"
  channel_summary="notification channels acquired $acquires, shared StartNotify $starts, shared Value notifications $values"
fi

# B's parent ended its helper; A saw B last in its latest identity and must report it lost.
read -r _ b_ended <"$results/B.exit"
a_last_identity=$(events A onNearbyIdentity | last_time)
lost_lines=$(events A onNearbyLost)
lost=$(first_time <<<"$lost_lines")
if [[ -z $lost_lines ]]; then
  fail "A never reported B lost"
else
  (($(wc -l <<<"$lost_lines") == 1)) || fail "A reported a loss more than once: $lost_lines"
  [[ $(field deviceId <<<"$lost_lines" | head -n 1) == "${peer_id[A]:-}" ]] ||
    fail "A reported another device lost than B: $lost_lines"
  between "$b_ended" "$lost" 1e9 || fail "A reported B lost at $lost s, before B's helper ended at $b_ended s"
  a_last_attempt=$(last_connect_before "$results/dbus-monitor.log" "$(device_path hci0 "$NEARBY_VM_HCI1_ADDRESS")" "$a_last_identity")
  between "$lost_earliest" "$(minus "$lost" "${a_last_attempt:-$a_last_identity}")" 1e9 ||
    fail "A reported B lost $(minus "$lost" "${a_last_attempt:-$a_last_identity}") s after its attempt that brought the latest identity (at ${a_last_attempt:-?} s), not about $lost_after s"
  between 0 "$(minus "$lost" "$a_last_identity")" "$lost_within" ||
    fail "A reported B lost $(minus "$lost" "$a_last_identity") s after its latest identity, not about $lost_after s"
fi

{
  echo "identity road on BlueZ ${NEARBY_VM_BLUEZ:-5.66}, seconds since both parents started:"
  for side in A B; do
    peer=B
    [[ $side == B ]] && peer=A
    printf "  %s: available %s, %s's first challenge %s, %s's identity %s (%s in all)\n" \
      "$side" "${available[$side]:--}" "$peer" "${first_request[$side]:--}" "$peer" \
      "${first_identity[$side]:--}" "${identities[$side]:-0}"
  done
  printf "  B's helper ended %s; A: latest identity %s, B lost %s (%s after that identity, %s after B ended)\n" \
    "$b_ended" "${a_last_identity:--}" "${lost:--}" "$(minus "$lost" "$a_last_identity")" "$(minus "$lost" "$b_ended")"
  if [[ -n $channel_summary ]]; then echo "  $channel_summary"; fi
} | tee "$results/road-timings.txt"

if ((${#failures[@]} > 0)); then
  printf 'FAILED: %s\n' "${failures[@]}"
  for side in A B; do
    echo "--- $side.log"
    cat "$results/$side.log"
  done
  exit 1
fi
echo "identity road passed"
