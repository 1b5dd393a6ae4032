// The example parent the README shows: the README holds it verbatim, and two of them, each
// with its own helper on one simulated air, end with each other's identity.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const helperPath = process.env.NEARBY_HELPER_UNDER_TEST;
if (!helperPath) throw new Error('set NEARBY_HELPER_UNDER_TEST to the nearby-helper binary to test');
const example = fileURLToPath(new URL('../example/parent.js', import.meta.url));
const air = mkdtempSync(join(tmpdir(), 'nearby-node-example-'));
after(() => rmSync(air, { recursive: true, force: true }));

function runParent(name) {
  return new Promise((resolve) => {
    const env = { ...process.env, NEARBY_SIMULATED_AIR: air };
    execFile(process.execPath, [example, name, '--helper', helperPath], { env, timeout: 90000 }, (error, stdout, stderr) => {
      resolve({ code: error ? error.code : 0, stdout, stderr });
    });
  });
}

test('the README shows the example parent as it is', () => {
  const readme = readFileSync(new URL('../README.md', import.meta.url), 'utf8');
  assert.ok(readme.includes('```js\n' + readFileSync(example, 'utf8') + '```\n'));
});

test('two example parents end with each other\'s identity', { timeout: 120000 }, async () => {
  const [alice, bob] = await Promise.all([runParent('alice'), runParent('bob')]);
  for (const [self, peer, run] of [['alice', 'bob', alice], ['bob', 'alice', bob]]) {
    assert.equal(run.code, 0, `${self} failed: ${run.stderr}`);
    assert.equal(run.stderr, '');
    const proved = run.stdout.match(new RegExp(`^${self}: device [0-9A-F-]{36} proved "${peer} answers ([0-9a-f]{64})"$`, 'm'));
    assert.ok(proved, `${self} reports ${peer}'s proof:\n${run.stdout}`);
    // The peer was asked exactly the challenge whose answer came back.
    const other = self === 'alice' ? bob : alice;
    assert.ok(other.stdout.includes(`"challenge":"${proved[1]}","event":"onNearbyIdentityRequest"`));
  }
});
