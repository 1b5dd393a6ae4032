// A typed parent: compiled with tsc --noEmit to check that the shipped declarations describe
// the client. Lines marked @ts-expect-error must stay errors.
import {
  NearbyHelper,
  NearbyEventsOverflowError,
  NearbyHelperExitError,
  NearbyInvalidTokenError,
  NearbyTimeoutError,
  type NearbyEvent,
  type NearbyIdentityEvent,
} from '../../index.js';

async function parent(proof: string): Promise<NearbyIdentityEvent[]> {
  const helper = new NearbyHelper({ env: { ...process.env, NEARBY_SIMULATED_AIR: '/tmp/air' } });
  const identities: NearbyIdentityEvent[] = [];
  helper.on('onNearbyIdentityRequest', (request) => {
    const challenge: string = request.challenge;
    void challenge;
    helper.respond(request.id, proof).then((taken: boolean) => taken);
  });
  helper.on('onNearbyState', (state) => { const available: boolean = state.available; void available; });
  helper.on('exit', (reason) => { const code: number | null = reason.code; const why: string | null = reason.reason; void code; void why; });
  const version: string = await NearbyHelper.version({ path: helper.path });
  void version;
  // @ts-expect-error onNearbyLost carries no payload
  helper.on('onNearbyLost', (lost) => lost.payload);
  // @ts-expect-error not an event of the helper
  helper.on('onNearbySomething', () => {});

  const token: string = await helper.open({ timeout: 5000, signal: AbortSignal.timeout(5000) });
  void token;
  await helper.respond('00000000-0000-0000-0000-000000000000', 'proof', { timeout: 100 })
    .catch((error: unknown) => error instanceof NearbyTimeoutError && error.timeout);
  // @ts-expect-error a timeout is a number of milliseconds
  await helper.close({ timeout: '5s' });
  await helper.configure({ advertise: true, scan: true });
  // @ts-expect-error both roles must be given
  await helper.configure({ advertise: true });
  // @ts-expect-error a payload is text
  await helper.respond('00000000-0000-0000-0000-000000000000', 42);

  try {
    for await (const event of helper.events()) {
      const seen: NearbyEvent = event;
      if (seen.event === 'onNearbyIdentity') identities.push(seen);
      // @ts-expect-error only identity events carry a deviceId and a payload both
      if (seen.event === 'onNearbyState') void seen.payload;
      if (identities.length > 0) break;
    }
  } catch (error) {
    if (error instanceof NearbyHelperExitError) console.log(error.code, error.signal);
    if (error instanceof NearbyEventsOverflowError) console.log(error.lost, error.firstLost.event, error.lastLost.token);
  }
  await helper.close().catch((error: unknown) => error instanceof NearbyInvalidTokenError && error.method);
  const exit = await helper.shutdown();
  const status: number | null = exit.code;
  void status;
  return identities;
}

void parent('proof');
