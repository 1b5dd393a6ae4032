#!/usr/bin/env bash
# Installs, in one step, the Debian packages a job needs; does nothing when all are there.
#   scripts/install-deps.sh         building the helper, its clients and the example parent
#   scripts/install-deps.sh test    everything the test command needs as well: the tests, the
#                                   VM host, the bluetoothd 5.82 build, the Objective-C stack,
#                                   Node.js
# The test command installs everything before its first build, so that no package changes while
# a build runs or a VM boots from the host's tree.
set -euo pipefail
here=$(dirname "$0")
# shellcheck source=scripts/packages.sh
source "$here/packages.sh"

packages=("${build_packages[@]}")
case ${1:-build} in
  build) ;;
  test)
    packages+=("${test_packages[@]}" "${vm_host_packages[@]}" "${bluez_build_packages[@]}"
      "${objc_stack_packages[@]}")
    # The Node.js client's tests need node and npm; Debian's are enough when there are none.
    command -v node >/dev/null || packages+=(nodejs)
    command -v npm >/dev/null || packages+=(npm)
    ;;
  *) echo "usage: scripts/install-deps.sh [build|test]" >&2; exit 2 ;;
esac
exec "$here/install-packages.sh" "${packages[@]}"
