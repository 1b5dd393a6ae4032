// An example parent: node example/parent.js NAME [--helper PATH]
// Starts nearby-helper, advertises and scans, answers every identity request, prints every
// event, and ends once a peer's identity was reported and its own answer was taken.
import { NearbyHelper, NearbyHelperExitError } from 'nearby-helper-client';

const [name = 'parent', option, helperPath] = process.argv.slice(2);
if (option !== undefined && option !== '--helper') throw new Error('usage: parent.js NAME [--helper PATH]');

// The helper gets this process's environment: NEARBY_SIMULATED_AIR=DIR puts it on a simulated air.
// Without --helper it is the one the package carries for this platform, else the one on the PATH.
const helper = new NearbyHelper(helperPath ? { path: helperPath } : {});
let answered = false;
let identified = false;

// Requests are answered from the emitter, so a slow consumer below never delays an answer.
helper.on('onNearbyIdentityRequest', async (request) => {
  // A real parent computes its proof over request.challenge with a key of its own.
  answered ||= await helper.respond(request.id, `${name} answers ${request.challenge}`);
  if (answered && identified) setTimeout(() => helper.shutdown(), 2000);
});

const giveUp = setTimeout(() => {
  console.error(`${name}: no identity within 60 s`);
  helper.kill('SIGTERM');
}, 60000);

// Taken before the first command, so that no event is missed.
const events = helper.events();
try {
  await helper.open();
  await helper.configure({ advertise: true, scan: true });
  for await (const event of events) {
    console.log(`${name}: ${JSON.stringify(event)}`);
    if (event.event === 'onNearbyIdentity') {
      // The parent decides what the proof is worth; this one only shows it.
      console.log(`${name}: device ${event.deviceId} proved "${event.payload}"`);
      identified = true;
      if (answered) setTimeout(() => helper.shutdown(), 2000);
    }
  }
  // The events end when the helper has ended normally.
  clearTimeout(giveUp);
  process.exitCode = identified ? 0 : 1;
} catch (error) {
  clearTimeout(giveUp);
  console.error(`${name}: ${error.message}`);
  process.exitCode = error instanceof NearbyHelperExitError ? 2 : 1;
}
