// Type declarations for the Kelvora client.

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
  /** UTC time of the answer, "YYYY-MM-DD HH:MM:SS". */
  time: string;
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
  | 'TIMEOUT'
  | 'NO_DOCUMENT';

export class KelvoraError extends Error {
  constructor(code: KelvoraErrorCode, message: string);
  readonly name: 'KelvoraError';
  readonly code: KelvoraErrorCode;
}

export const DEFAULT_PORTS: readonly number[];
export const DEFAULT_HOST: string;
export const DEFAULT_TIMEOUT_MS: number;

/** Decodes the string argument of the JSONP call. Throws KelvoraError when it is malformed. */
export function decodePayload(arg: string): Payload;

export interface LoadOptions {
  /** Ports to try, in order. Default 55550, 55580, 55610, 55640. */
  ports?: readonly number[];
  /** Default "127.0.0.1". */
  host?: string;
  /** Time limit of the whole call in milliseconds. Default 5000. */
  timeoutMs?: number;
  /** The document to inject the script into. Default the global document. */
  document?: Document;
}

/**
 * Loads the identity from the service on this machine. Rejects with a KelvoraError:
 * UNAVAILABLE when no port answered, TIMEOUT after timeoutMs, or a payload error.
 */
export function loadIdentity(options?: LoadOptions): Promise<Identity>;
