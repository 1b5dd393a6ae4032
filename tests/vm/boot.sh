#!/usr/bin/env bash
# One VM scenario as a test: boots vm/run.sh GUEST_SCRIPT RESULTS_DIR with the given settings,
# prints the guest's timings file whether it passed or not, and exits with the boot's status
# (77: skipped, the bluetoothd it needs cannot be had here). A boot whose emulated controller
# stopped answering the kernel (vm/README.md, race 3) is booted once more: that is the emulator's
# fault, not the stack's or the helper's.
#   tests/vm/boot.sh RESULTS_DIR TIMINGS_FILE GUEST_SCRIPT [NAME=VALUE ...]
set -uo pipefail
[[ $# -ge 3 ]] || { echo "usage: tests/vm/boot.sh RESULTS_DIR TIMINGS_FILE GUEST_SCRIPT [NAME=VALUE ...]" >&2; exit 2; }
results=$1 timings=$2 script=$3
shift 3
repo=$(cd "$(dirname "$0")/../.." && pwd)

boot() {
  env "$@" "$repo/vm/run.sh" "$script" "$results"
}

status=0
boot "$@" || status=$?
if ((status != 0 && status != 77)) &&
  grep -Eq 'Bluetooth: hci[0-9]+: command 0x[0-9a-f]+ tx timeout' "$results/vm/console.log" 2>/dev/null; then
  echo "an emulated controller stopped answering; booting once more"
  status=0
  boot "$@" || status=$?
fi
[[ -f $results/$timings ]] && cat "$results/$timings"
exit "$status"
