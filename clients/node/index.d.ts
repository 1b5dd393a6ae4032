import { EventEmitter } from 'node:events';

/** The radio's availability became known or changed. */
export interface NearbyStateEvent {
  event: 'onNearbyState';
  token: string;
  available: boolean;
}

/** A peer wrote a challenge; answer it with `respond(id, proof)`. */
export interface NearbyIdentityRequestEvent {
  event: 'onNearbyIdentityRequest';
  token: string;
  /** The request id to pass to `respond`. */
  id: string;
  /** The 32 challenge bytes as 64 lower-case hexadecimal digits. */
  challenge: string;
}

/** A peer answered this helper's challenge with a proof; the parent decides what it is worth. */
export interface NearbyIdentityEvent {
  event: 'onNearbyIdentity';
  token: string;
  deviceId: string;
  /** The challenge this helper sent, as 64 lower-case hexadecimal digits. */
  challenge: string;
  /** The peer's proof. */
  payload: string;
}

/** A device whose identity was reported is no longer present. */
export interface NearbyLostEvent {
  event: 'onNearbyLost';
  token: string;
  deviceId: string;
}

export type NearbyEvent = NearbyStateEvent | NearbyIdentityRequestEvent | NearbyIdentityEvent | NearbyLostEvent;

export interface NearbyEventMap {
  onNearbyState: NearbyStateEvent;
  onNearbyIdentityRequest: NearbyIdentityRequestEvent;
  onNearbyIdentity: NearbyIdentityEvent;
  onNearbyLost: NearbyLostEvent;
}

export interface NearbyHelperOptions {
  /**
   * The helper's executable; a bare name is looked up on the PATH. Default: the helper this
   * package carries for this platform (prebuilds/<platform>-<arch>/nearby-helper), else "nearby-helper".
   */
  path?: string;
  /** The helper's whole environment (default `process.env`), e.g. with NEARBY_SIMULATED_AIR. */
  env?: NodeJS.ProcessEnv;
  /**
   * Most events one `events()` iterator holds for its consumer. One that falls further behind
   * ends with a `NearbyEventsOverflowError` after the events it holds; nothing else waits. Default 256.
   */
  maxBufferedEvents?: number;
  /** Most commands made and not yet answered; further ones are rejected. Default 256. */
  maxPendingCommands?: number;
}

/** The last argument of every command. */
export interface NearbyCommandOptions {
  /** Milliseconds to wait for the answer; then the command rejects with `NearbyTimeoutError`. */
  timeout?: number;
  /** Rejects the command with `signal.reason` when aborted. */
  signal?: AbortSignal;
}

export interface NearbyHelperExit {
  code: number | null;
  signal: NodeJS.Signals | null;
}

export class NearbyHelperError extends Error {}

/** The helper answered "invalid-token": no radio is open, or the client's token is stale. */
export class NearbyInvalidTokenError extends NearbyHelperError {
  readonly method: 'configure' | 'respond' | 'close';
}

/** The helper has ended (or could not start); pending and later commands are rejected with it. */
export class NearbyHelperExitError extends NearbyHelperError {
  /** Exit status: 0 for a normal end, 1 when the line protocol was broken; null if killed or not started. */
  readonly code: number | null;
  /** The signal that killed it, or null. */
  readonly signal: NodeJS.Signals | null;
  /** With status 1, what the helper said of why (e.g. `line 3: "token" is missing or not a UUID`), or null. */
  readonly reason: string | null;
}

/**
 * A command whose answer did not come within its `timeout`. A command not yet written is never
 * sent; one already written may still have been carried out by the helper.
 */
export class NearbyTimeoutError extends NearbyHelperError {
  readonly method: 'open' | 'configure' | 'respond' | 'close';
  readonly timeout: number;
}

/**
 * An `events()` iterator whose consumer fell behind ends with this after the events it held:
 * the `lost` events from `firstLost` to `lastLost` were not delivered to it.
 */
export class NearbyEventsOverflowError extends NearbyHelperError {
  readonly lost: number;
  readonly firstLost: NearbyEvent;
  readonly lastLost: NearbyEvent;
}

/** A command made after `shutdown()`. */
export class NearbyHelperClosedError extends NearbyHelperError {}

export class NearbyHelper extends EventEmitter {
  constructor(options?: NearbyHelperOptions);
  /** What the helper prints for `--version` (e.g. "0.1.0"); `path` defaults as for the constructor. */
  static version(options?: { path?: string; env?: NodeJS.ProcessEnv }): Promise<string>;
  readonly pid: number | undefined;
  /** The helper's executable as it was started. */
  readonly path: string;
  /** The token of the open radio, or null. */
  readonly token: string | null;
  /** Resolves once the helper process has exited; never rejects. */
  readonly exited: Promise<NearbyHelperExit>;

  /** Opens a radio (closing the open one) and resolves with its token. */
  open(options?: NearbyCommandOptions): Promise<string>;
  configure(activity: { advertise: boolean; scan: boolean }, options?: NearbyCommandOptions): Promise<void>;
  /** Answers an identity request; resolves true if the helper took the answer. */
  respond(requestId: string, payload?: string | null, options?: NearbyCommandOptions): Promise<boolean>;
  /** Closes the open radio. */
  close(options?: NearbyCommandOptions): Promise<void>;
  /**
   * The helper's events for one consumer; throws `NearbyEventsOverflowError` if the consumer fell
   * behind, the exit error if the helper ended abnormally.
   */
  events(): AsyncIterableIterator<NearbyEvent>;
  /** Lets the commands already made be answered, ends the helper's input and waits for its exit. */
  shutdown(options?: { graceMs?: number }): Promise<NearbyHelperExit>;
  kill(signal?: NodeJS.Signals | number): boolean;

  on<K extends keyof NearbyEventMap>(name: K, listener: (event: NearbyEventMap[K]) => void): this;
  on(name: 'event', listener: (event: NearbyEvent) => void): this;
  on(name: 'exit', listener: (reason: NearbyHelperExitError) => void): this;
  once<K extends keyof NearbyEventMap>(name: K, listener: (event: NearbyEventMap[K]) => void): this;
  once(name: 'event', listener: (event: NearbyEvent) => void): this;
  once(name: 'exit', listener: (reason: NearbyHelperExitError) => void): this;
  off<K extends keyof NearbyEventMap>(name: K, listener: (event: NearbyEventMap[K]) => void): this;
  off(name: 'event', listener: (event: NearbyEvent) => void): this;
  off(name: 'exit', listener: (reason: NearbyHelperExitError) => void): this;
}
