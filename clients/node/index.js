// A client for nearby-helper: spawns the helper, sends its commands as JSON lines, matches each
// answer to its command by "id" and hands the helper's events to the parent.
import { execFile, spawn } from 'node:child_process';
import { EventEmitter } from 'node:events';
import { existsSync } from 'node:fs';
import { sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const uuidText = /^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$/;
const maximumPayloadBytes = 2048;
// The helper never writes a longer line (newline included).
const maximumOutputLineBytes = 65536;
// Sent when the client holds no token: the helper answers "invalid-token", as for a stale one.
const noToken = '00000000-0000-0000-0000-000000000000';
const shutdownGraceMs = 5000;
// The helper says why it ends with status 1 in one line on standard error when this is "1".
const debugVariable = 'NEARBY_HELPER_DEBUG';
// Of the helper's standard error the client keeps only the end, where that line is.
const keptErrorBytes = 4096;
const eventNames = new Set(['onNearbyState', 'onNearbyIdentityRequest', 'onNearbyIdentity', 'onNearbyLost']);

export class NearbyHelperError extends Error {
  constructor(message, options) {
    super(message, options);
    this.name = new.target.name;
  }
}

// The helper refused a command because no radio was open or the token was not the open radio's.
export class NearbyInvalidTokenError extends NearbyHelperError {
  constructor(method) {
    super(`nearby-helper refused "${method}": invalid-token (no radio is open, or it was replaced)`);
    this.method = method;
  }
}

// The helper is gone (or never started); every command still waiting is rejected with this.
export class NearbyHelperExitError extends NearbyHelperError {
  constructor(message, code, signal, options = {}) {
    super(message, options);
    this.code = code;
    this.signal = signal;
    // What the helper said of its end (status 1), or null.
    this.reason = options.reason ?? null;
  }
}

// A command that did not get its answer within its `timeout`. The helper may still carry it out.
export class NearbyTimeoutError extends NearbyHelperError {
  constructor(method, timeout) {
    super(`nearby-helper did not answer "${method}" within ${timeout} ms`);
    this.method = method;
    this.timeout = timeout;
  }
}

// An events() iterator whose consumer fell behind: it held maxBufferedEvents events and more
// came. It ends with this error after the events it held; the events from `firstLost` to
// `lastLost`, `lost` of them, were not delivered to it. Other consumers and commands go on.
export class NearbyEventsOverflowError extends NearbyHelperError {
  constructor(limit, lost, firstLost, lastLost) {
    super(`an events() consumer fell behind: it held ${limit} events and lost the next ${lost}`);
    this.lost = lost;
    this.firstLost = firstLost;
    this.lastLost = lastLost;
  }
}

// A command made after shutdown() was called.
export class NearbyHelperClosedError extends NearbyHelperError {
  constructor() {
    super('nearby-helper client is shut down');
  }
}

function exitMessage(code, signal, reason) {
  if (signal) return `nearby-helper was killed by signal ${signal}`;
  if (code === 0) return 'nearby-helper exited with status 0 (a normal end: its input ended or it was asked to stop)';
  if (code === 1) {
    if (reason) return `nearby-helper exited with status 1: ${reason}`;
    return 'nearby-helper exited with status 1: the line protocol was broken ' +
      '(a command it could not accept, or its output was not read in time)';
  }
  return `nearby-helper exited with status ${code}`;
}

// The helper's own line about its end, from the end of what it wrote to standard error.
function reasonFrom(errorText) {
  const lines = errorText.split('\n').filter((line) => line.startsWith('nearby-helper: '));
  return lines.length > 0 ? lines[lines.length - 1].slice('nearby-helper: '.length) : null;
}

// The helper to start when no path is given: the one this package carries for this platform,
// else "nearby-helper" from the PATH. In an Electron app packed into app.asar the helper is
// kept unpacked beside it (app.asar.unpacked), since a file inside the archive cannot be run.
function defaultHelperPath() {
  const carried = fileURLToPath(new URL(`./prebuilds/${process.platform}-${process.arch}/nearby-helper`, import.meta.url));
  const runnable = carried.replace(`${sep}app.asar${sep}`, `${sep}app.asar.unpacked${sep}`);
  return existsSync(runnable) ? runnable : 'nearby-helper';
}

function checkPayload(payload) {
  if (payload === undefined || payload === null) return null;
  if (typeof payload !== 'string') return new TypeError('payload must be a string, null or undefined');
  const bytes = Buffer.from(payload, 'utf8');
  // A lone surrogate does not survive the round trip, and the helper could not accept it.
  if (bytes.toString('utf8') !== payload) return new TypeError('payload is not well-formed Unicode text');
  if (bytes.length > maximumPayloadBytes) {
    return new RangeError(`payload is ${bytes.length} bytes of UTF-8, at most ${maximumPayloadBytes} are allowed`);
  }
  return null;
}

export class NearbyHelper extends EventEmitter {
  #child;
  #maxBufferedEvents;
  #maxPendingCommands;
  #nextId = 1;
  #outgoing = []; // commands made and not yet written, in order
  #answering = new Map(); // id -> command written and not yet answered
  #token = null;
  #lastToken = null;
  #opensUnanswered = 0;
  #sinks = new Set(); // the queues of the event iterators
  #partial = []; // pieces of the output line being received
  #partialBytes = 0;
  #held = null; // the rest of an output chunk, while consumers get a turn to take their events
  #broken = null; // set when the helper wrote something unreadable
  #shuttingDown = false;
  #shutdownTimer = null;
  #end = null; // the error every later command gets, once the helper is gone
  #exited;
  #resolveExited;
  #path;
  #errorText = ''; // the end of the helper's standard error

  constructor(options = {}) {
    super();
    const { path = defaultHelperPath(), env = process.env, maxBufferedEvents = 256, maxPendingCommands = 256 } = options;
    if (!Number.isInteger(maxBufferedEvents) || maxBufferedEvents < 1) throw new RangeError('maxBufferedEvents must be a positive integer');
    if (!Number.isInteger(maxPendingCommands) || maxPendingCommands < 1) throw new RangeError('maxPendingCommands must be a positive integer');
    this.#maxBufferedEvents = maxBufferedEvents;
    this.#maxPendingCommands = maxPendingCommands;
    this.#exited = new Promise((resolve) => { this.#resolveExited = resolve; });

    this.#path = path;
    // The helper says why it ends with status 1 unless the parent chose otherwise.
    const helperEnv = debugVariable in env ? env : { ...env, [debugVariable]: '1' };
    this.#child = spawn(path, [], { env: helperEnv, stdio: ['pipe', 'pipe', 'pipe'] });
    const child = this.#child;
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      this.#errorText = (this.#errorText + text).slice(-keptErrorBytes);
    });
    // Write failures after the helper is gone show up as its exit.
    child.stdin.on('error', () => {});
    child.stdin.on('drain', () => this.#pump());
    child.stdout.on('data', (chunk) => this.#receive(chunk));
    child.on('error', (error) => {
      if (child.pid === undefined) this.#finish(new NearbyHelperExitError(`cannot start nearby-helper (${path}): ${error.message}`, null, null, { cause: error }));
    });
    child.on('close', (code, signal) => {
      const reason = code === 1 ? reasonFrom(this.#errorText) : null;
      this.#finish(this.#broken ?? new NearbyHelperExitError(exitMessage(code, signal, reason), code, signal, { reason }));
    });
  }

  // The version of the helper at `path` (default: the one a client would start), as it prints it.
  static version({ path = defaultHelperPath(), env = process.env } = {}) {
    return new Promise((resolve, reject) => {
      execFile(path, ['--version'], { env, timeout: 10000 }, (error, stdout) => {
        if (error) reject(new NearbyHelperError(`cannot ask ${path} for its version: ${error.message}`, { cause: error }));
        else resolve(stdout.trim());
      });
    });
  }

  get pid() { return this.#child.pid; }

  // The helper's executable, as it was started.
  get path() { return this.#path; }

  // Resolves with { code, signal } once the helper has exited, whatever the cause.
  get exited() { return this.#exited; }

  // The token of the open radio, or null.
  get token() { return this.#token; }

  // Every command takes { timeout, signal } as its last argument: `timeout` in milliseconds,
  // `signal` an AbortSignal. Either rejects the command's promise (NearbyTimeoutError, or the
  // signal's reason); a command not yet written is then never sent, one already written may
  // still be carried out by the helper, and its late answer is taken and dropped.
  open(options) {
    return this.#command('open', {}, false, options);
  }

  configure({ advertise, scan } = {}, options) {
    if (typeof advertise !== 'boolean' || typeof scan !== 'boolean') {
      return Promise.reject(new TypeError('configure needs the booleans advertise and scan'));
    }
    return this.#command('configure', { advertise, scan }, true, options);
  }

  respond(requestId, payload, options) {
    if (typeof requestId !== 'string' || !uuidText.test(requestId)) {
      return Promise.reject(new TypeError('requestId must be the "id" of an onNearbyIdentityRequest event'));
    }
    const problem = checkPayload(payload);
    if (problem) return Promise.reject(problem);
    const fields = { requestId };
    if (payload !== undefined && payload !== null) fields.payload = payload;
    return this.#command('respond', fields, true, options);
  }

  close(options) {
    return this.#command('close', {}, true, options);
  }

  // The helper's events, in order, for one consumer. At most maxBufferedEvents wait for it; a
  // consumer that lets more pile up is detached with a NearbyEventsOverflowError after the
  // ones it holds, while everything else goes on. Ends when the helper has ended normally,
  // throws the exit error when it ended otherwise.
  events() {
    // `graced`: the consumer has had a turn of the event loop while its queue was full.
    const sink = { queue: [], waiter: null, finished: false, error: null, overflow: null, graced: false };
    const settle = () => {
      if (!sink.waiter) return;
      const { resolve, reject } = sink.waiter;
      if (sink.queue.length > 0) {
        sink.waiter = null;
        resolve({ value: sink.queue.shift(), done: false });
        if (sink.queue.length < this.#maxBufferedEvents) sink.graced = false;
      } else if (sink.overflow) {
        sink.waiter = null;
        const { lost, first, last } = sink.overflow;
        sink.overflow = null;
        this.#sinks.delete(sink);
        sink.finished = true;
        sink.error = null;
        reject(new NearbyEventsOverflowError(this.#maxBufferedEvents, lost, first, last));
      } else if (sink.finished) {
        sink.waiter = null;
        const error = sink.error;
        sink.error = null;
        if (error) reject(error); else resolve({ value: undefined, done: true });
      }
    };
    sink.settle = settle;
    if (this.#end) this.#endSink(sink, this.#end); else this.#sinks.add(sink);
    const iterator = {
      next: () => new Promise((resolve, reject) => {
        sink.waiter = { resolve, reject };
        settle();
      }),
      return: () => {
        this.#sinks.delete(sink);
        sink.queue = [];
        sink.overflow = null;
        sink.finished = true;
        sink.error = null;
        settle();
        return Promise.resolve({ value: undefined, done: true });
      },
      [Symbol.asyncIterator]() { return iterator; },
    };
    return iterator;
  }

  // Ends the helper's input once the commands already made are written: the helper answers
  // them and exits with status 0. Resolves with its exit once it is gone; one that has not
  // exited after the grace period is killed.
  shutdown({ graceMs = shutdownGraceMs } = {}) {
    if (!this.#shuttingDown && !this.#end) {
      this.#shuttingDown = true;
      this.#shutdownTimer = setTimeout(() => this.#child.kill('SIGKILL'), graceMs);
      this.#pump();
    }
    return this.#exited;
  }

  // Sends a signal to the helper (SIGTERM by default, which makes it exit with status 0 at once).
  kill(signal = 'SIGTERM') {
    return this.#child.kill(signal);
  }

  #command(method, fields, needsToken, options = {}) {
    if (options === null || typeof options !== 'object') return Promise.reject(new TypeError('command options must be an object'));
    const { timeout, signal } = options;
    if (timeout !== undefined && (typeof timeout !== 'number' || !(timeout >= 0) || !Number.isFinite(timeout))) {
      return Promise.reject(new RangeError('timeout must be a finite number of milliseconds, 0 or more'));
    }
    if (signal !== undefined && !(signal instanceof AbortSignal)) return Promise.reject(new TypeError('signal must be an AbortSignal'));
    if (signal?.aborted) return Promise.reject(signal.reason);
    if (this.#end) return Promise.reject(this.#end);
    if (this.#shuttingDown) return Promise.reject(new NearbyHelperClosedError());
    if (this.#outgoing.length + this.#answering.size >= this.#maxPendingCommands) {
      return Promise.reject(new NearbyHelperError(`more than ${this.#maxPendingCommands} commands are pending`));
    }
    return new Promise((resolve, reject) => {
      const command = { id: this.#nextId++, method, fields, needsToken, settled: false };
      const stop = () => {
        command.settled = true;
        clearTimeout(command.timer);
        signal?.removeEventListener('abort', command.onAbort);
      };
      command.resolve = (value) => { if (!command.settled) { stop(); resolve(value); } };
      command.reject = (error) => { if (!command.settled) { stop(); reject(error); } };
      if (timeout !== undefined) command.timer = setTimeout(() => this.#abandon(command, new NearbyTimeoutError(method, timeout)), timeout);
      if (signal) {
        command.onAbort = () => this.#abandon(command, signal.reason);
        signal.addEventListener('abort', command.onAbort, { once: true });
      }
      this.#outgoing.push(command);
      this.#pump();
    });
  }

  // Gives up waiting for a command. One not yet written is dropped; one written stays among
  // those answering, so that its answer, when it comes, is placed (and an open's token kept).
  #abandon(command, error) {
    if (command.settled) return;
    const waiting = this.#outgoing.indexOf(command);
    if (waiting >= 0) this.#outgoing.splice(waiting, 1);
    command.reject(error);
    // A command waiting behind an abandoned one may be free to go now.
    this.#pump();
  }

  // Writes queued commands while the helper's input takes them. A command that needs the token
  // waits until every "open" before it has been answered, so it carries the new token.
  #pump() {
    const input = this.#child.stdin;
    while (this.#outgoing.length > 0 && !this.#end && !input.writableNeedDrain) {
      const command = this.#outgoing[0];
      if (command.needsToken && this.#opensUnanswered > 0) break;
      this.#outgoing.shift();
      const object = { id: command.id, method: command.method, ...command.fields };
      if (command.needsToken) {
        command.token = this.#token ?? this.#lastToken ?? noToken;
        object.token = command.token;
      }
      if (command.method === 'open') this.#opensUnanswered += 1;
      this.#answering.set(command.id, command);
      input.write(JSON.stringify(object) + '\n');
    }
    if (this.#shuttingDown && this.#outgoing.length === 0 && !input.writableEnded) input.end();
  }

  #receive(chunk) {
    if (this.#broken) return;
    let start = 0;
    while (start < chunk.length) {
      if (this.#mustYield()) {
        // One read may bring hundreds of events, more than a consumer that keeps up holds: it
        // gets one turn of the event loop to take them before it counts as fallen behind.
        this.#held = chunk.subarray(start);
        this.#child.stdout.pause();
        setImmediate(() => this.#resumeAfterYield());
        return;
      }
      const newline = chunk.indexOf(0x0a, start);
      if (newline < 0) {
        this.#partialBytes += chunk.length - start;
        if (this.#partialBytes >= maximumOutputLineBytes) {
          this.#break('nearby-helper wrote a line longer than it ever writes');
          return;
        }
        this.#partial.push(chunk.subarray(start));
        return;
      }
      this.#partial.push(chunk.subarray(start, newline));
      const line = Buffer.concat(this.#partial).toString('utf8');
      this.#partial = [];
      this.#partialBytes = 0;
      start = newline + 1;
      this.#line(line);
      if (this.#broken) return;
    }
  }

  #line(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      message = null;
    }
    if (message !== null && typeof message === 'object' && typeof message.event === 'string') {
      this.#event(message);
    } else if (message !== null && typeof message === 'object' && typeof message.ok === 'boolean' && this.#answering.has(message.id)) {
      this.#answer(message);
    } else {
      this.#break(`nearby-helper wrote a line this client cannot place: ${text.slice(0, 200)}`);
    }
  }

  #answer(message) {
    const command = this.#answering.get(message.id);
    this.#answering.delete(message.id);
    if (command.method === 'open') {
      this.#opensUnanswered -= 1;
      if (message.ok) this.#token = this.#lastToken = message.result;
    }
    if (command.method === 'close' && message.ok && command.token === this.#token) this.#token = null;
    if (message.ok) {
      command.resolve(command.method === 'open' || command.method === 'respond' ? message.result : undefined);
    } else if (message.error === 'invalid-token') {
      command.reject(new NearbyInvalidTokenError(command.method));
    } else {
      command.reject(new NearbyHelperError(`nearby-helper refused "${command.method}": ${message.error}`));
    }
    this.#pump();
  }

  #mustYield() {
    for (const sink of this.#sinks) {
      if (!sink.overflow && !sink.graced && sink.queue.length >= this.#maxBufferedEvents) return true;
    }
    return false;
  }

  #resumeAfterYield() {
    for (const sink of this.#sinks) {
      if (sink.queue.length >= this.#maxBufferedEvents) sink.graced = true;
    }
    const held = this.#held;
    this.#held = null;
    this.#receive(held);
    if (!this.#held) this.#child.stdout.resume();
  }

  // Output is read as it comes, so answers never wait behind events for longer than a turn of
  // the event loop: each consumer that falls behind is bounded on its own instead.
  #event(event) {
    for (const sink of this.#sinks) {
      if (sink.overflow) {
        sink.overflow.lost += 1;
        sink.overflow.last = event;
      } else if (sink.queue.length >= this.#maxBufferedEvents) {
        sink.overflow = { lost: 1, first: event, last: event };
      } else {
        sink.queue.push(event);
        sink.settle();
      }
    }
    if (eventNames.has(event.event)) this.emit(event.event, event);
    this.emit('event', event);
  }

  #break(reason) {
    this.#broken = new NearbyHelperExitError(`${reason}; it was stopped`, null, 'SIGKILL');
    this.#child.kill('SIGKILL');
  }

  #finish(error) {
    if (this.#end) return;
    this.#end = error;
    clearTimeout(this.#shutdownTimer);
    const waiting = [...this.#answering.values(), ...this.#outgoing];
    this.#answering.clear();
    this.#outgoing = [];
    for (const command of waiting) command.reject(error);
    for (const sink of this.#sinks) this.#endSink(sink, error);
    this.#sinks.clear();
    this.#token = null;
    this.#resolveExited({ code: error.code, signal: error.signal });
    this.emit('exit', error);
  }

  #endSink(sink, error) {
    sink.finished = true;
    sink.error = error.code === 0 ? null : error;
    sink.settle();
  }
}
