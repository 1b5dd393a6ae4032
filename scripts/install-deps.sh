#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; does nothing when all are there.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev
  nlohmann-json3-dev libasio-dev libsdbus-c++-dev dbus-daemon
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  dpkg-dev
  python3-dbus python3-gi
)
# The Node.js client's tests need node and npm; Debian's are enough when there are none.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
exec "$(dirname "$0")/install-packages.sh" "${packages[@]}" "$@"
