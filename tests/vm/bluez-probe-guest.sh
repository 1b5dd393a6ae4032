#!/bin/bash
# Guest script for vm/run.sh: the backend's round trip between hci0 and hci1 on BlueZ 5.66.
#   NEARBY_BUILD_DIR=build/test vm/run.sh tests/vm/bluez-probe-guest.sh RESULTS_DIR
set -uo pipefail
results=$1
build=${NEARBY_BUILD_DIR:?set NEARBY_BUILD_DIR to a build folder}
"$build/tests/backends/bluez/bluez_vm_probe" >"$results/probe.log" 2>"$results/probe.stderr"
status=$?
cat "$results/probe.log"
# The backend never writes to standard error.
if [[ -s "$results/probe.stderr" ]]; then
  echo "standard error was written:"; cat "$results/probe.stderr"; exit 1
fi
exit "$status"
