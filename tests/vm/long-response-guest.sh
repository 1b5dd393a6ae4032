#!/bin/bash
# Guest script for vm/run.sh: responses longer than one notification on BlueZ 5.66 with
# Enhanced ATT. The responder helper (hci1) answers every challenge with a 2048-byte proof, five
# notifications at the MTU bluetoothd offers; the receiver helper (hci0) is opened afresh for
# each round and must report every one of those identities. Next to the helpers, the system bus
# is recorded and the notifications bluetoothd hands to the receiver are fed, in the order they
# came, to a reassembly that insists on order, as any other implementation of the format may:
# how many responses such a receiver would have refused is printed, not asserted.
#   NEARBY_BUILD_DIR=/work/main/build-vm vm/run.sh tests/vm/long-response-guest.sh [RESULTS_DIR]
# NEARBY_VM_LONG_ROUNDS sets the number of rounds (default 16).
set -uo pipefail
results=$1
build=${NEARBY_BUILD_DIR:?set NEARBY_BUILD_DIR to a build folder}
parent=$build/src/app/nearby-long-response-parent
helper=$build/src/app/nearby-helper
rounds=${NEARBY_VM_LONG_ROUNDS:-16}

rm -f "$results"/long-response.{log,stderr,bus,timings.txt}
# Only what bluetoothd itself says about characteristic values: the notifications it delivers.
dbus-monitor --system "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',arg0='org.bluez.GattCharacteristic1'" \
  >"$results/long-response.bus" 2>&1 &
monitor=$!
sleep 1

started=$(date +%s.%N)
timeout -k 5 $((64 * rounds + 60)) "$parent" --helper "$helper" --rounds "$rounds" --receiver hci0 --responder hci1 \
  >"$results/long-response.log" 2>"$results/long-response.stderr"
status=$?
ended=$(date +%s.%N)
sleep 1
kill "$monitor"
wait "$monitor" 2>/dev/null

# Each delivered value of a characteristic under hci0 (the receiver's side) becomes one line
# "TIME TOTAL OFFSET PAYLOAD_BYTES". A strict reassembly then counts the responses it completes
# and those it refuses because a frame came out of place; and the frames of each response
# (taken until their payloads add up to its length, whatever their order) give the time from
# its first notification to its last at the receiver.
strict=$(awk '
  function byte(hex) { return index("0123456789abcdef", tolower(substr(hex, 1, 1))) * 16 + index("0123456789abcdef", tolower(substr(hex, 2, 1))) - 17 }
  /^signal / {
    inside = ($0 ~ /path=\/org\/bluez\/hci0\//); collecting = 0
    time = $2; sub(/^time=/, "", time)
    next
  }
  inside && /array of bytes \[/ { collecting = 1; count = 0; next }
  collecting && /^ *\]/ {
    collecting = 0
    if (count >= 5) print time, byte(b[1]) * 256 + byte(b[2]), byte(b[3]) * 256 + byte(b[4]), count - 4
    next
  }
  collecting { for (i = 1; i <= NF; i++) b[++count] = $i }
' "$results/long-response.bus" | awk '
  { time = $1; total = $2; offset = $3; length_ = $4; frames++ }
  offset == 0 && total > length_ { long_responses++ }
  group == 0 { group_start = time }
  { group += length_ }
  group >= total { if (total > length_) spreads[++spread_count] = time - group_start; group = 0 }
  held > 0 && (offset != held || total != expected) { refused++; held = 0 }
  held == 0 && offset != 0 { next }
  { expected = total; held += length_; if (held == expected) { if (total > length_) completed++; held = 0 } }
  END {
    # Insertion sort: a few dozen values.
    for (i = 2; i <= spread_count; i++) { v = spreads[i]; for (j = i - 1; j >= 1 && spreads[j] > v; j--) spreads[j + 1] = spreads[j]; spreads[j + 1] = v }
    median = spread_count ? spreads[int((spread_count + 1) / 2)] : 0
    printf "%d %d %d %d %.3f %.3f\n", frames, long_responses, completed, refused, median, spread_count ? spreads[spread_count] : 0
  }
')
read -r frames long_responses strict_completed strict_refused spread_median spread_max <<<"$strict"

{
  echo "long responses on BlueZ 5.66 (2048-byte proofs, $rounds rounds, $(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.0f", b - a }') s):"
  sed -n 's/^summary: /  helper: /p' "$results/long-response.log"
  echo "  bus: $frames notifications delivered to the receiver, $long_responses long responses began;" \
    "a receiver insisting on order would complete $strict_completed and refuse $strict_refused;" \
    "first to last notification of a response: median $spread_median s, max $spread_max s"
} | tee "$results/long-response.timings.txt"

failed=0
if [[ -s $results/long-response.stderr ]]; then
  echo "FAILED: standard error was written: $(head -c 2000 "$results/long-response.stderr")"
  failed=1
fi
if ((status != 0)); then
  echo "FAILED: an exchange ended without the responder's identity, or too few rounds had one (status $status)"
  grep -E "^(round|summary)" "$results/long-response.log"
  failed=1
fi
((failed == 0)) && echo "long responses passed"
exit "$failed"
