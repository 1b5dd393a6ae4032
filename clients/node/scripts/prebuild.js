// Run by `npm pack` and `npm publish` (prepack): puts the helper built from this tree into
// prebuilds/<platform>-<arch>/, where the client finds it. NEARBY_HELPER_BUILD names the build
// folder (default ../../build/release). Helpers of other platforms already in prebuilds/ (a
// release drops them there first) are left as they are.
import { chmodSync, copyFileSync, existsSync, mkdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const build = resolve(here, '..', process.env.NEARBY_HELPER_BUILD ?? '../../build/release');
const helper = join(build, 'src', 'app', 'nearby-helper');
if (!existsSync(helper)) {
  console.error(`prebuild: no helper at ${helper}; build it, or set NEARBY_HELPER_BUILD to the build folder`);
  process.exit(1);
}
const folder = join(here, '..', 'prebuilds', `${process.platform}-${process.arch}`);
mkdirSync(folder, { recursive: true });
copyFileSync(helper, join(folder, 'nearby-helper'));
chmodSync(join(folder, 'nearby-helper'), 0o755);
console.error(`prebuild: ${helper} -> prebuilds/${process.platform}-${process.arch}/nearby-helper`);
