// Type declarations for the Kelvora client. They compile with or without the DOM library:
// a server-side program that only decodes payloads may use lib "es2022" alone.

/** What loadIdentity uses of an AbortSignal. The DOM's and Node's AbortSignal fit it. */
export interface AbortSignalLike {
  readonly aborted: boolean;
  readonly reason?: unknown;
  addEventListener(type: 'abort', listener: () => void, options?: { once?: boolean }): void;
  removeEventListener(type: 'abort', listener: () => void): void;
}

// The DOM's Document and AbortSignal where the program has them (lib "dom"; Node's types
// bring an AbortSignal too), otherwise what stands in for them here.
type GlobalInstance<Name extends string, Fallback> =
  typeof globalThis extends Record<Name, { prototype: infer Instance }> ? Instance : Fallback;
type DocumentType = GlobalInstance<'Document', object>;
type AbortSignalType = GlobalInstance<'AbortSignal', AbortSignalLike>;

/** The decoded payload of one answer of the service. */
export interface Payload {
  /** MD5 of the JSON text {"mac": "<mac>", "uuid": "<uuid>"}: 32 lower-case hex digits. */
  md5: string;
  /** MAC address, 17 characters of lower-case hex digits and colons, or "" when none was found. */
  mac: string;
  /** Platform UUID as the system reported it, or "" when none was found. */
  uuid: string;
  /** Version of the service, e.g. "2.3.0". */
  version: string;
  /** Time of the answer in UTC (not local time), "YYYY-MM-DD HH:MM:SS". */
  time: string;
  /** The same instant as `time`, as a Date. */
  date: Date;
  /** The scramble's seed, 1 to 7. */
  seed: number;
}

/** The identity as loaded from the service, with the port that answered. */
export interface Identity extends Payload {
  port: number;
}

export type KelvoraErrorCode =
  | 'BAD_ARGUMENT'
  | 'BAD_BASE64'
  | 'BAD_UTF8'
  | 'BAD_SEED'
  | 'BAD_CODE_POINT'
  | 'BAD_FIELDS'
  | 'UNAVAILABLE'
  | 'BLOCKED'
  | 'TIMEOUT'
  | 'ABORTED'
  | 'NO_DOCUMENT';

/** Which rule stopped the script, on a BLOCKED error. */
export type KelvoraBlocker = 'content-security-policy' | 'trusted-types' | 'local-network-access';

export interface KelvoraErrorOptions {
  cause?: unknown;
  blockedBy?: KelvoraBlocker;
}

export class KelvoraError extends Error {
  constructor(code: KelvoraErrorCode, message: string, options?: KelvoraErrorOptions);
  readonly name: 'KelvoraError';
  readonly code: KelvoraErrorCode;
  /** Set on BLOCKED errors only. */
  readonly blockedBy?: KelvoraBlocker;
  /**
   * What the error wraps: the abort reason (ABORTED), the SecurityPolicyViolationEvent
   * (BLOCKED by content-security-policy), the TypeError (BLOCKED by trusted-types), the
   * TextDecoder's error (BAD_UTF8).
   */
  readonly cause?: unknown;
}

export const DEFAULT_PORTS: readonly number[];
export const DEFAULT_HOST: string;
export const DEFAULT_TIMEOUT_MS: number;
export const DEFAULT_ATTEMPT_TIMEOUT_MS: number;
/** Name of the Trusted Types policy the client creates for its script URLs: "kelvora". */
export const TRUSTED_TYPES_POLICY: string;

/** Decodes the string argument of the JSONP call. Throws KelvoraError when it is malformed. */
export function decodePayload(arg: string): Payload;

export interface LoadOptions {
  /** Ports to try, in order. Default 55550, 55580, 55610, 55640. */
  ports?: readonly number[];
  /** Default "127.0.0.1". */
  host?: string;
  /** Time limit of the whole call in milliseconds. Default 5000. */
  timeoutMs?: number;
  /**
   * Milliseconds a port gets before the next port is tried beside it. Default 1000. The
   * waiting port stays open until the call settles, so a slow answer still counts.
   */
  attemptTimeoutMs?: number;
  /** Aborting it removes the call's script elements and callbacks and rejects with ABORTED. */
  signal?: AbortSignalType;
  /** The document to inject the script into. Default the global document. */
  document?: DocumentType;
}

/**
 * Loads the identity from the service on this machine. Rejects with a KelvoraError:
 * UNAVAILABLE when no port answered (not running, or blocked in a way a page cannot see),
 * BLOCKED when the page's Content-Security-Policy or Trusted Types, or the browser's Local
 * Network Access rule, stopped the script, TIMEOUT after timeoutMs, ABORTED, or a payload error.
 */
export function loadIdentity(options?: LoadOptions): Promise<Identity>;

// Only what is marked export above is part of the API.
export {};
