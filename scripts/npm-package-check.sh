#!/usr/bin/env bash
# Checks the npm package of the Node.js client as a user gets it: `npm pack` in clients/node with
# the helper of BUILD_DIR (which must be built), the tarball installed into a scratch project with
# `npm install` (from the file: no registry is asked), and two example parents of that project
# exchanging identities on a simulated air with no helper path given and no helper on the PATH,
# so that only the helper the package carries can serve them.
#   scripts/npm-package-check.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:?usage: scripts/npm-package-check.sh BUILD_DIR}" && pwd)
[[ -x $build/src/app/nearby-helper ]] || { echo "npm package check: no helper in $build" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/nearby-npm.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
platform=$(node -p 'process.platform + "-" + process.arch')

# Packing puts this platform's helper into clients/node/prebuilds; one that was not there before
# is taken out again, so the checkout stays as it was (a release's other helpers stay too).
packed=clients/node/prebuilds/$platform/nearby-helper
[[ -e $packed ]] && keep=1 || keep=0
(cd clients/node && NEARBY_HELPER_BUILD="$build" npm pack --pack-destination "$scratch" --loglevel=error >/dev/null 2>"$scratch/pack.log") ||
  { cat "$scratch/pack.log" >&2; exit 1; }
((keep)) || { rm -f "$packed"; rmdir -p "$(dirname "$packed")" 2>/dev/null || true; }
tarballs=("$scratch"/nearby-helper-client-*.tgz)
[[ ${#tarballs[@]} -eq 1 && -f ${tarballs[0]} ]] || { echo "npm package check: npm pack made no single tarball" >&2; exit 1; }
tar -tzf "${tarballs[0]}" >"$scratch/contents"
grep -qx "package/prebuilds/$platform/nearby-helper" "$scratch/contents" ||
  { echo "npm package check: the tarball lacks prebuilds/$platform/nearby-helper" >&2; exit 1; }

project=$scratch/project
mkdir "$project"
echo '{ "name": "scratch-parent", "version": "1.0.0", "private": true, "type": "module" }' >"$project/package.json"
(cd "$project" && npm install --offline --no-audit --no-fund --loglevel=error "${tarballs[0]}" >/dev/null)
carried=$project/node_modules/nearby-helper-client/prebuilds/$platform/nearby-helper
[[ -x $carried ]] || { echo "npm package check: the installed helper is not executable" >&2; exit 1; }
cp clients/node/example/parent.js "$project/parent.js"

# A PATH that holds node and nothing else.
mkdir "$scratch/bin"
ln -s "$(command -v node)" "$scratch/bin/node"
version=$(cd "$project" && PATH=$scratch/bin node -e \
  'import("nearby-helper-client").then(async ({ NearbyHelper }) => console.log(await NearbyHelper.version()))')
[[ $version == "$("$build/src/app/nearby-helper" --version)" ]] ||
  { echo "npm package check: the carried helper says version '$version'" >&2; exit 1; }

air=$scratch/air
mkdir "$air"
status=0
for name in alice bob; do
  (cd "$project" && NEARBY_SIMULATED_AIR=$air PATH=$scratch/bin node parent.js "$name" >"$scratch/$name.out" 2>&1) &
done
for _ in alice bob; do wait -n || status=$?; done
for name in alice bob; do
  peer=$([[ $name == alice ]] && echo bob || echo alice)
  if ((status != 0)) || ! grep -Eq "^$name: device [0-9A-F-]{36} proved \"$peer answers [0-9a-f]{64}\"$" "$scratch/$name.out"; then
    echo "npm package check: $name did not receive $peer's identity:" >&2
    cat "$scratch/$name.out" >&2
    exit 1
  fi
done
echo "npm package check: $(basename "${tarballs[0]}") carries prebuilds/$platform/nearby-helper $version; two parents met through it"
