#!/usr/bin/env bash
# Builds the Objective-C stack the CoreBluetooth backend's Linux tests run on (libobjc2,
# libdispatch, gnustep-base, from ../shared/vendor/objc-stack) into the machine's cache
# (scripts/cache.sh), once per recipe: later runs, from any checkout, find it finished and return
# at once. Prints the prefix on standard output, or nothing (with the reason on standard error)
# where the vendored sources are not there.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/cache.sh
source scripts/cache.sh
# shellcheck source=scripts/packages.sh
source scripts/packages.sh

stack_dir=${NEARBY_OBJC_STACK_RECIPE_DIR:-$PWD/../shared/vendor/objc-stack}
recipe=$stack_dir/build-stack.sh
if [ ! -f "$recipe" ]; then
  echo "objc-stack: $recipe is missing; the CoreBluetooth tests are skipped" >&2
  exit 0
fi
key=$(cat "$recipe" "$stack_dir"/tarballs/SHA256SUMS 2>/dev/null | sha256sum | cut -c1-12)
prefix=${NEARBY_OBJC_STACK:-$nearby_cache/objc-stack-$key}

if [ ! -f "$prefix/share/objcstack/env.sh" ] || [ ! -f "$prefix/share/objcstack/stamps/gnustep-base" ]; then
  scripts/install-packages.sh "${objc_stack_packages[@]}"
  mkdir -p "$(dirname "$prefix")"
  # Checkouts building side by side share the cache: one builds, the others wait for it.
  exec 9>"$prefix.lock"
  flock 9
  if [ ! -f "$prefix/share/objcstack/stamps/gnustep-base" ]; then
    start=$(date +%s)
    INSTALL_DEPS=0 JOBS=${JOBS:-4} bash "$recipe" "$prefix" >"$prefix.log" 2>&1 || {
      tail -40 "$prefix.log" >&2
      echo "objc-stack: building the stack failed (log: $prefix.log)" >&2
      exit 1
    }
    echo "objc-stack: built in $(($(date +%s) - start)) s" >&2
  fi
fi
echo "$prefix"
