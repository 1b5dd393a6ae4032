#!/usr/bin/env bash
# Builds the Objective-C stack the CoreBluetooth backend's Linux tests run on (libobjc2,
# libdispatch, gnustep-base, from ../shared/vendor/objc-stack) into build/objc-stack, once:
# later runs find it finished and return at once. Prints the prefix on standard output, or
# nothing (with the reason on standard error) where the vendored sources are not there.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix=${NEARBY_OBJC_STACK:-$PWD/build/objc-stack}
recipe=${NEARBY_OBJC_STACK_RECIPE:-$PWD/../shared/vendor/objc-stack/build-stack.sh}

if [ ! -f "$recipe" ]; then
  echo "objc-stack: $recipe is missing; the CoreBluetooth tests are skipped" >&2
  exit 0
fi
if [ ! -f "$prefix/share/objcstack/env.sh" ] || [ ! -f "$prefix/share/objcstack/stamps/gnustep-base" ]; then
  mkdir -p "$(dirname "$prefix")"
  start=$(date +%s)
  JOBS=${JOBS:-4} bash "$recipe" "$prefix" > "$prefix.log" 2>&1 || {
    tail -40 "$prefix.log" >&2
    echo "objc-stack: building the stack failed (log: $prefix.log)" >&2
    exit 1
  }
  echo "objc-stack: built in $(( $(date +%s) - start )) s" >&2
fi
echo "$prefix"
