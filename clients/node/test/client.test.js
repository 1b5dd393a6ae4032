// The client against the real helper, on a simulated air in a temporary directory.
// NEARBY_HELPER_UNDER_TEST names the helper binary (scripts/test.sh sets it).
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { after, test } from 'node:test';
import {
  NearbyHelper,
  NearbyHelperClosedError,
  NearbyHelperError,
  NearbyEventsOverflowError,
  NearbyHelperExitError,
  NearbyInvalidTokenError,
  NearbyTimeoutError,
} from '../index.js';

const helperPath = process.env.NEARBY_HELPER_UNDER_TEST;
if (!helperPath) throw new Error('set NEARBY_HELPER_UNDER_TEST to the nearby-helper binary to test');

const air = mkdtempSync(join(tmpdir(), 'nearby-node-air-'));
const started = [];
// A test that failed half-way must not leave helpers holding the runner open.
after(() => {
  for (const helper of started) helper.kill('SIGKILL');
  rmSync(air, { recursive: true, force: true });
});
const unknownRequest = '2F1D0C6B-9A4E-4B7C-8D3F-5E6A7B8C9D0E';

function startHelper(options = {}) {
  const helper = new NearbyHelper({ path: helperPath, env: { ...process.env, NEARBY_SIMULATED_AIR: air }, ...options });
  started.push(helper);
  return helper;
}

function settled(promise) {
  return promise.then((value) => ({ value }), (error) => ({ error }));
}

// A parent that answers every identity request with its proof and collects what it sees,
// through the emitter or through an event iterator.
function identityParent(name, { iterate }) {
  const helper = startHelper();
  const proof = `proof of ${name}: a/b ü ☃`;
  const seen = { helper, proof, requests: [], answers: [], states: [] };
  seen.firstIdentity = new Promise((resolve) => { seen.identified = resolve; });
  const take = (event) => {
    if (event.event === 'onNearbyState') seen.states.push(event);
    if (event.event === 'onNearbyIdentity') seen.identified(event);
    if (event.event === 'onNearbyIdentityRequest') {
      seen.requests.push(event);
      seen.answers.push(helper.respond(event.id, proof));
    }
  };
  if (iterate) {
    // Takes events until the helper ends: the peer's challenge may come after our identity.
    seen.consumed = (async () => {
      for await (const event of helper.events()) take(event);
    })();
  } else {
    helper.on('event', take);
  }
  return seen;
}

test('two helpers exchange identities through two clients', { timeout: 60000 }, async () => {
  const alice = identityParent('alice', { iterate: true });
  const bob = identityParent('bob', { iterate: false });
  for (const side of [alice, bob]) {
    const token = await side.helper.open();
    assert.match(token, /^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$/);
    assert.equal(side.helper.token, token);
    await side.helper.configure({ advertise: true, scan: true });
  }
  const [aliceSaw, bobSaw] = await Promise.all([alice.firstIdentity, bob.firstIdentity]);

  for (const [self, peer, identity] of [[alice, bob, aliceSaw], [bob, alice, bobSaw]]) {
    assert.equal(identity.token, self.helper.token);
    assert.equal(identity.payload, peer.proof);
    // The proof answers the very challenge the peer's parent was asked to answer.
    const request = peer.requests.find((r) => r.challenge === identity.challenge);
    assert.ok(request, 'the identity echoes a challenge the peer was asked');
    assert.equal(await peer.answers[peer.requests.indexOf(request)], true);
    assert.equal(self.states[0].available, false);
    assert.ok(self.states.some((s) => s.available === true));
  }
  assert.notEqual(aliceSaw.challenge, bobSaw.challenge);

  await alice.helper.close();
  assert.equal(alice.helper.token, null);
  assert.deepEqual(await alice.helper.shutdown(), { code: 0, signal: null });
  assert.deepEqual(await bob.helper.shutdown(), { code: 0, signal: null });
  await alice.consumed;
});

test('a helper killed under a client rejects pending commands with the signal named', { timeout: 30000 }, async () => {
  const helper = startHelper();
  const events = helper.events();
  const exits = [];
  helper.on('exit', (reason) => exits.push(reason));
  await helper.open();
  await helper.configure({ advertise: false, scan: false }); // reports "available" false
  // Stopped, the helper cannot answer what follows; then it is killed.
  process.kill(helper.pid, 'SIGSTOP');
  const pending = [helper.configure({ advertise: true, scan: false }), helper.respond(unknownRequest, 'x'), helper.close()];
  process.kill(helper.pid, 'SIGKILL');

  assert.deepEqual(await helper.exited, { code: null, signal: 'SIGKILL' });
  for (const outcome of await Promise.all(pending.map(settled))) {
    assert.ok(outcome.error instanceof NearbyHelperExitError, `rejected with the exit error: ${outcome.error}`);
    assert.equal(outcome.error.signal, 'SIGKILL');
    assert.equal(outcome.error.code, null);
    assert.match(outcome.error.message, /killed by signal SIGKILL/);
  }
  assert.equal(exits.length, 1);
  assert.equal(exits[0].signal, 'SIGKILL');
  // The iterator gives what came before, then the same error.
  const first = await events.next();
  assert.equal(first.value.event, 'onNearbyState');
  assert.equal(first.value.available, false);
  await assert.rejects(events.next(), (error) => error === exits[0]);
  await assert.rejects(helper.open(), (error) => error === exits[0]);
});

test('a client shut down while commands are pending lets them be answered, then ends', { timeout: 30000 }, async () => {
  const helper = startHelper();
  const events = helper.events();
  // The configure waits for the open's token; both, and the respond, are still pending here.
  const opened = helper.open();
  const configured = helper.configure({ advertise: true, scan: true });
  const responded = helper.respond(unknownRequest, null);
  const exit = helper.shutdown();
  await assert.rejects(helper.open(), NearbyHelperClosedError);

  const token = await opened;
  assert.equal(await configured, undefined);
  assert.equal(await responded, false);
  assert.deepEqual(await exit, { code: 0, signal: null });
  // Events up to the end of input, all for this radio, then a normal end.
  const received = [];
  for await (const event of events) received.push(event);
  assert.ok(received.length >= 1);
  assert.ok(received.every((event) => event.token === token));
  await assert.rejects(helper.configure({ advertise: false, scan: false }), (error) => error instanceof NearbyHelperExitError && error.code === 0);
});

test('"invalid-token" answers reject with NearbyInvalidTokenError; the helper carries on', { timeout: 30000 }, async () => {
  // Found on the PATH this time.
  const helper = startHelper({
    env: { ...process.env, NEARBY_SIMULATED_AIR: air, PATH: `${dirname(helperPath)}:${process.env.PATH}` },
    path: basename(helperPath),
  });
  const before = await settled(helper.configure({ advertise: true, scan: true }));
  assert.ok(before.error instanceof NearbyInvalidTokenError);
  assert.ok(before.error instanceof NearbyHelperError);
  assert.equal(before.error.method, 'configure');

  const first = await helper.open();
  await helper.close();
  // The client still sends the old token, and the helper refuses it.
  const stale = await settled(helper.respond(unknownRequest, 'proof'));
  assert.ok(stale.error instanceof NearbyInvalidTokenError);
  assert.equal(stale.error.method, 'respond');
  await assert.rejects(helper.close(), NearbyInvalidTokenError);

  const second = await helper.open();
  assert.notEqual(second, first);
  assert.equal(await helper.respond(unknownRequest, 'proof'), false);
  assert.deepEqual(await helper.shutdown(), { code: 0, signal: null });
});

test('arguments the helper could not accept are refused before anything is sent', { timeout: 30000 }, async () => {
  const helper = startHelper();
  await helper.open();
  const cases = [
    ['configure without scan', () => helper.configure({ advertise: true }), TypeError],
    ['configure with a number', () => helper.configure({ advertise: 1, scan: true }), TypeError],
    ['requestId not a UUID', () => helper.respond('request-1', 'proof'), TypeError],
    ['requestId in braces', () => helper.respond(`{${unknownRequest}}`, 'proof'), TypeError],
    ['payload a number', () => helper.respond(unknownRequest, 7), TypeError],
    ['payload with a lone surrogate', () => helper.respond(unknownRequest, 'a\ud800b'), TypeError],
    ['payload of 2049 bytes', () => helper.respond(unknownRequest, 'x'.repeat(2049)), RangeError],
    ['payload of 1025 two-byte characters', () => helper.respond(unknownRequest, 'é'.repeat(1025)), RangeError],
  ];
  for (const [name, call, kind] of cases) await assert.rejects(call(), kind, name);
  // Still running, and the largest payloads go through.
  assert.equal(await helper.respond(unknownRequest, 'é'.repeat(1024)), false);
  assert.equal(await helper.respond(unknownRequest, '/'.repeat(2048)), false);
  assert.equal(await helper.respond(unknownRequest.toLowerCase()), false);
  assert.deepEqual(await helper.shutdown(), { code: 0, signal: null });
});

test('a burst of short commands made at once is answered in full', { timeout: 30000 }, async () => {
  const helper = startHelper({ maxPendingCommands: 1000 });
  const events = [];
  helper.on('onNearbyState', (event) => events.push(event));
  const tokens = await Promise.all(Array.from({ length: 1000 }, () => helper.open()));
  assert.equal(new Set(tokens).size, 1000);
  assert.equal(helper.token, tokens[999]);
  // Each open but the first closed the radio before it, which reported its state.
  assert.deepEqual(events.map((event) => event.token), tokens.slice(0, 999));
  assert.deepEqual(await helper.shutdown(), { code: 0, signal: null });
});

test('an iterator nobody reads holds no command back; it ends saying which events it lost', { timeout: 60000 }, async () => {
  const helper = startHelper({ maxBufferedEvents: 4, maxPendingCommands: 1000 });
  const unread = helper.events(); // made first, as the README's example does, then left alone
  const read = [];
  const reader = (async () => { for await (const event of helper.events()) read.push(event); })();
  // Every open after the first closes a radio, which reports its state: one event each.
  const tokens = await Promise.all(Array.from({ length: 300 }, () => helper.open()));
  // Later commands are answered too.
  assert.equal(await helper.respond(unknownRequest, 'proof'), false);

  // The unread iterator gives the events it held, then its own error naming what it lost.
  const held = [];
  const outcome = await settled((async () => { for await (const event of unread) held.push(event); })());
  assert.deepEqual(held.map((event) => event.token), tokens.slice(0, 4));
  assert.ok(outcome.error instanceof NearbyEventsOverflowError, `${outcome.error}`);
  assert.ok(outcome.error instanceof NearbyHelperError);
  assert.equal(outcome.error.lost, 295);
  assert.equal(outcome.error.firstLost.token, tokens[4]);
  assert.equal(outcome.error.lastLost.token, tokens[298]);
  assert.deepEqual(await unread.next(), { value: undefined, done: true });

  assert.deepEqual(await helper.shutdown(), { code: 0, signal: null });
  await reader;
  // The consumer that kept up saw every event.
  assert.deepEqual(read.map((event) => event.token), tokens.slice(0, 299));
});

test('events after the helper has gone stay within an unread iterator\'s bound', { timeout: 60000 }, async () => {
  const helper = startHelper({ maxBufferedEvents: 8, maxPendingCommands: 2000 });
  const unread = helper.events();
  const opens = Array.from({ length: 2000 }, () => settled(helper.open()));
  await opens[10];
  helper.kill('SIGKILL');
  await helper.exited;
  const outcomes = await Promise.all(opens);
  const answered = outcomes.filter((outcome) => 'value' in outcome).length;
  let delivered = 0;
  const end = await settled((async () => { for await (const _ of unread) delivered += 1; })());
  assert.equal(delivered, Math.min(8, answered - 1));
  if (answered - 1 > 8) {
    assert.ok(end.error instanceof NearbyEventsOverflowError);
    assert.ok(end.error.lost >= answered - 1 - 8);
  }
});

test('a command gives up after its timeout or its signal; the client goes on', { timeout: 30000 }, async () => {
  const helper = startHelper();
  await helper.open();
  const cases = [
    ['a timeout', () => helper.configure({ advertise: false, scan: false }, { timeout: 50 }),
      (error) => error instanceof NearbyTimeoutError && error.method === 'configure' && error.timeout === 50],
    ['an AbortSignal.timeout', () => helper.respond(unknownRequest, 'x', { signal: AbortSignal.timeout(50) }),
      (error) => error.name === 'TimeoutError'],
    ['an abort', () => {
      const controller = new AbortController();
      setTimeout(() => controller.abort(new Error('stop waiting')), 50);
      return helper.close({ signal: controller.signal });
    }, (error) => error.message === 'stop waiting'],
  ];
  // Stopped, the helper answers nothing until it is continued.
  process.kill(helper.pid, 'SIGSTOP');
  for (const [name, call, check] of cases) await assert.rejects(call(), check, name);
  // An open given up on still opens the radio: its late answer gives the client the new token,
  // which the next command carries.
  const previous = helper.token;
  await assert.rejects(helper.open({ timeout: 20 }), NearbyTimeoutError);
  // Not yet written (it waits for that open's token), then given up: it is never sent.
  const controller = new AbortController();
  const dropped = helper.configure({ advertise: true, scan: true }, { signal: controller.signal });
  controller.abort();
  await assert.rejects(dropped, (error) => error.name === 'AbortError');
  process.kill(helper.pid, 'SIGCONT');
  assert.equal(await helper.respond(unknownRequest, 'x', { timeout: 5000 }), false);
  assert.notEqual(helper.token, previous);
  await helper.close();

  await assert.rejects(helper.open({ signal: AbortSignal.abort() }), (error) => error.name === 'AbortError');
  await assert.rejects(helper.open({ timeout: -1 }), RangeError);
  await assert.rejects(helper.open({ signal: 'soon' }), TypeError);
  assert.deepEqual(await helper.shutdown(), { code: 0, signal: null });
});

test('a helper that cannot be started rejects its commands', async () => {
  const helper = new NearbyHelper({ path: join(air, 'no-such-helper') });
  const outcome = await settled(helper.open());
  assert.ok(outcome.error instanceof NearbyHelperExitError);
  assert.match(outcome.error.message, /cannot start nearby-helper .*no-such-helper.*ENOENT/);
  assert.deepEqual(await helper.exited, { code: null, signal: null });
});

test('the helper\'s version is asked without starting a session', async () => {
  const { version } = JSON.parse(readFileSync(new URL('../package.json', import.meta.url), 'utf8'));
  assert.equal(await NearbyHelper.version({ path: helperPath }), version);
  await assert.rejects(NearbyHelper.version({ path: join(air, 'no-such-helper') }), NearbyHelperError);
});

test('the reason the helper gives for status 1 is on the exit error', { timeout: 30000 }, async () => {
  const path = join(air, 'says-why');
  writeFileSync(path, '#!/bin/sh\necho "noise" >&2; echo "nearby-helper: line 3: \\"token\\" is missing or not a UUID" >&2; exit 1\n');
  chmodSync(path, 0o755);
  const helper = startHelper({ path });
  const exit = await new Promise((resolve) => helper.once('exit', resolve));
  assert.equal(exit.code, 1);
  assert.equal(exit.reason, 'line 3: "token" is missing or not a UUID');
  assert.equal(exit.message, 'nearby-helper exited with status 1: line 3: "token" is missing or not a UUID');
  // A parent that sets the switch itself decides.
  const quiet = startHelper({ path, env: { ...process.env, NEARBY_HELPER_DEBUG: '0' } });
  const outcome = await settled(quiet.open());
  assert.equal(outcome.error.code, 1);
  rmSync(path);
});

// Stand-ins that write what the real helper never writes: the client stops them and says why.
test('output the helper never writes ends the client with a clear error', { timeout: 30000 }, async () => {
  const cases = [
    ['text that is not a line of the protocol', "printf 'hello\\n'; exec sleep 20", /cannot place: hello/, 'SIGKILL'],
    ['an answer to no command', 'printf \'{"id":99,"ok":true,"result":null}\\n\'; exec sleep 20', /cannot place/, 'SIGKILL'],
    ['a line longer than 65536 bytes', "head -c 70000 /dev/zero | tr '\\0' a; exec sleep 20", /longer than it ever writes/, 'SIGKILL'],
    ['an exit status of its own', 'exit 3', /exited with status 3$/, null],
    // The client asks the helper to say why it ends with status 1, and passes that on.
    ['status 1 with its reason', 'echo "nearby-helper: debug is $NEARBY_HELPER_DEBUG" >&2; exit 1', /exited with status 1: debug is 1$/, null],
  ];
  for (const [name, script, message, signal] of cases) {
    const path = join(air, 'stand-in');
    writeFileSync(path, `#!/bin/sh\n${script}\n`);
    chmodSync(path, 0o755);
    const helper = startHelper({ path });
    const outcome = await settled(helper.open());
    assert.ok(outcome.error instanceof NearbyHelperExitError, name);
    assert.match(outcome.error.message, message, name);
    assert.equal(outcome.error.signal, signal, name);
    rmSync(path);
  }
});
