// Made by scripts/build.js from src/kelvora.js: edit the source, then run the script.
// A classic script: it defines the one global Kelvora, with the API of the module.
var Kelvora = (function () {
'use strict';

// Client for the Kelvora machine-identity service: loads the JSONP script that the local
// service serves at /login/ and decodes its scrambled payload. No dependencies. This module is
// the one source: scripts/build.js makes the CommonJS and the classic-script (IIFE) copies in
// dist/ from it.

/** The ports the service listens on, in the order it tries them. */
const DEFAULT_PORTS = Object.freeze([55550, 55580, 55610, 55640]);
const DEFAULT_HOST = '127.0.0.1';
const DEFAULT_TIMEOUT_MS = 5000;
const DEFAULT_ATTEMPT_TIMEOUT_MS = 1000;
/** The name of the Trusted Types policy that creates the script URLs. */
const TRUSTED_TYPES_POLICY = 'kelvora';

/**
 * Every failure of this module. `code` says which kind, so a page can choose its message:
 * BAD_ARGUMENT, NO_DOCUMENT, BAD_BASE64, BAD_UTF8, BAD_SEED, BAD_CODE_POINT, BAD_FIELDS (a
 * malformed payload), UNAVAILABLE (no port answered), BLOCKED (a rule of the page or the
 * browser stopped the script; `blockedBy` says which), TIMEOUT, ABORTED. `cause` holds what
 * an error wraps.
 */
class KelvoraError extends Error {
  constructor(code, message, options = undefined) {
    super(message, options);
    this.name = 'KelvoraError';
    this.code = code;
    if (options?.blockedBy !== undefined) this.blockedBy = options.blockedBy;
  }
}

// Standard alphabet, "=" padding, no line breaks: exactly what the service sends.
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
const MD5 = /^[0-9a-f]{32}$/;
const TIME = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/;

function base64Bytes(text) {
  if (!BASE64.test(text)) {
    throw new KelvoraError('BAD_BASE64', 'Kelvora payload is not Base64 text');
  }
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function utf8Text(bytes) {
  try {
    // ignoreBOM keeps a leading U+FEFF as a character of the payload.
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch (error) {
    throw new KelvoraError('BAD_UTF8', 'Kelvora payload is not valid UTF-8', { cause: error });
  }
}

// The service writes UTC. Date.parse alone would roll "02-30" over into March, so the date
// must print back as the same text.
function utcDate(time) {
  const iso = `${time.replace(' ', 'T')}Z`;
  const date = new Date(iso);
  if (Number.isNaN(date.getTime()) || date.toISOString() !== iso.replace('Z', '.000Z')) {
    throw new KelvoraError('BAD_FIELDS', `Kelvora payload time is not a real UTC time: ${time}`);
  }
  return date;
}

/**
 * Decodes the string argument of the service's JSONP call.
 * @param {string} arg the Base64 text the callback received
 * @returns {{md5: string, mac: string, uuid: string, version: string, time: string, date: Date, seed: number}}
 * @throws {KelvoraError} when the text is not a well-formed payload
 */
function decodePayload(arg) {
  if (typeof arg !== 'string') {
    throw new KelvoraError('BAD_ARGUMENT', `Kelvora payload must be a string, got ${typeof arg}`);
  }
  // Code points, not UTF-16 units: the service shifts whole characters.
  const chars = Array.from(utf8Text(base64Bytes(arg)));
  const seedDigit = chars.length > 0 ? chars[chars.length - 1] : '';
  if (!/^[1-7]$/.test(seedDigit)) {
    throw new KelvoraError('BAD_SEED', 'Kelvora payload does not end with a seed digit 1 to 7');
  }
  const seed = Number(seedDigit);
  let plain = '';
  for (let i = 0; i < chars.length - 1; i += 1) {
    const codePoint = chars[i].codePointAt(0) + seed;
    if (codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) {
      throw new KelvoraError(
        'BAD_CODE_POINT',
        `Kelvora payload character ${i + 1} shifts outside the Unicode scalar values`,
      );
    }
    plain += String.fromCodePoint(codePoint);
  }
  plain += seedDigit;

  const fields = plain.split('$');
  if (fields.length !== 6) {
    throw new KelvoraError(
      'BAD_FIELDS',
      `Kelvora payload has ${fields.length} fields separated by "$", expected 6`,
    );
  }
  const [md5, mac, uuid, version, time] = fields;
  if (!MD5.test(md5)) {
    throw new KelvoraError('BAD_FIELDS', 'Kelvora payload digest is not 32 lower-case hex digits');
  }
  if (!TIME.test(time)) {
    throw new KelvoraError('BAD_FIELDS', 'Kelvora payload time is not "YYYY-MM-DD HH:MM:SS"');
  }
  return { md5, mac, uuid, version, time, date: utcDate(time), seed };
}

let callCounter = 0;

// Stands in for the callback of an attempt whose call settled before its script ran.
function ignoreLateAnswer() {}

// The service accepts callback names of letters, digits, "_", "$" and "." only.
function uniqueCallbackName() {
  callCounter += 1;
  const random = Math.floor(Math.random() * 0x100000000).toString(36);
  return `__kelvora_${Date.now().toString(36)}_${callCounter}_${random}`;
}

function checkOptions({ ports, host, timeoutMs, attemptTimeoutMs, signal }) {
  if (!Array.isArray(ports) || ports.length === 0) {
    throw new KelvoraError('BAD_ARGUMENT', 'ports must be a non-empty array');
  }
  for (const port of ports) {
    if (!Number.isInteger(port) || port < 1 || port > 65535) {
      throw new KelvoraError('BAD_ARGUMENT', `not a TCP port: ${String(port)}`);
    }
  }
  // A host name, an IPv4 address or a bracketed IPv6 address: nothing that could change the URL.
  if (typeof host !== 'string' || !/^(?:[A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\])$/.test(host)) {
    throw new KelvoraError('BAD_ARGUMENT', `not a host name: ${String(host)}`);
  }
  if (typeof timeoutMs !== 'number' || !(timeoutMs > 0)) {
    throw new KelvoraError('BAD_ARGUMENT', 'timeoutMs must be a positive number');
  }
  if (typeof attemptTimeoutMs !== 'number' || !(attemptTimeoutMs > 0)) {
    throw new KelvoraError('BAD_ARGUMENT', 'attemptTimeoutMs must be a positive number');
  }
  if (
    signal !== undefined &&
    (signal === null || typeof signal.aborted !== 'boolean' || typeof signal.addEventListener !== 'function')
  ) {
    throw new KelvoraError('BAD_ARGUMENT', 'signal must be an AbortSignal');
  }
}

// One Trusted Types policy per window, made on first use. null: the window has no Trusted
// Types, or its trusted-types directive refuses our name (`error` says why); we then assign
// plain strings, which works unless the page requires Trusted Types for scripts.
const policies = new WeakMap();

// Where the policy is kept on the window, so that a second copy of this client on the same
// page (a classic-script copy beside a bundle, two bundles) uses it instead of asking for a
// second policy of the same name, which the browser refuses unless the page allows
// 'allow-duplicates'.
const SHARED_POLICY = Symbol.for('kelvora.trustedTypesPolicy');

// The only URLs the policy passes: the ones loadIdentity builds from checked parts, so the
// policy cannot bless any other script, whoever holds it.
const SCRIPT_URL = /^http:\/\/(?:[A-Za-z0-9.-]+|\[[0-9A-Fa-f:.]+\]):\d{1,5}\/login\/\?callback=[A-Za-z0-9_$.]+$/;

function createScriptURL(url) {
  if (!SCRIPT_URL.test(url)) throw new TypeError(`Not a Kelvora script URL: ${url}`);
  return url;
}

function trustedTypesPolicy(scope) {
  if (!policies.has(scope)) {
    let entry = { policy: null, error: null };
    const factory = scope.trustedTypes;
    const shared = scope[SHARED_POLICY];
    if (shared && typeof shared.createScriptURL === 'function') {
      entry = { policy: shared, error: null };
    } else if (factory && typeof factory.createPolicy === 'function') {
      try {
        const policy = factory.createPolicy(TRUSTED_TYPES_POLICY, { createScriptURL });
        Reflect.defineProperty(scope, SHARED_POLICY, { value: policy });
        entry = { policy, error: null };
      } catch (error) {
        entry = { policy: null, error };
      }
    }
    policies.set(scope, entry);
  }
  return policies.get(scope);
}

function originsOf(host, ports) {
  return ports.map((port) => `http://${host}:${port}`);
}

async function loopbackPermissionState(scope) {
  const permissions = scope.navigator?.permissions;
  if (!permissions || typeof permissions.query !== 'function') return null;
  // Chrome's newer name first, then the older one that covers local and loopback together.
  for (const name of ['loopback-network', 'local-network-access']) {
    try {
      return (await permissions.query({ name })).state;
    } catch {
      // An unknown permission name rejects: this browser has no such rule, try the next name.
    }
  }
  return null;
}

/**
 * Loads the identity from the local service: injects one script element per port, in order,
 * until one calls back. A port that has not answered within `attemptTimeoutMs` stays open,
 * but the next port is tried beside it. The call settles within `timeoutMs` in all; afterwards
 * no script element and no global callback of this call remain.
 * @returns {Promise<{md5: string, mac: string, uuid: string, version: string, time: string, date: Date, seed: number, port: number}>}
 */
function loadIdentity({
  ports = DEFAULT_PORTS,
  host = DEFAULT_HOST,
  timeoutMs = DEFAULT_TIMEOUT_MS,
  attemptTimeoutMs = DEFAULT_ATTEMPT_TIMEOUT_MS,
  signal = undefined,
  document: doc = globalThis.document,
} = {}) {
  return new Promise((resolve, reject) => {
    checkOptions({ ports, host, timeoutMs, attemptTimeoutMs, signal });
    if (!doc || typeof doc.createElement !== 'function') {
      throw new KelvoraError('NO_DOCUMENT', 'loadIdentity needs a DOM document');
    }
    if (signal?.aborted) {
      throw new KelvoraError('ABORTED', 'Kelvora identity request was aborted', { cause: signal.reason });
    }
    const scope = doc.defaultView ?? globalThis;
    const baseName = uniqueCallbackName();
    const parent = doc.head ?? doc.documentElement ?? doc.body;
    const open = new Set();
    const violations = [];
    let newest = null;
    let next = 0;
    let headStart = null;
    let settled = false;

    // Removing a script element does not cancel its request: an answer that arrives later
    // still runs and calls the name it was given, and a missing name would throw in the page.
    // So a no-op stays under that name until the element's load or error event says the
    // request is over, and only then is the name deleted.
    const release = (attempt) => {
      attempt.script.onload = null;
      attempt.script.onerror = null;
      delete scope[attempt.name];
    };
    const close = (attempt) => {
      open.delete(attempt);
      attempt.script.remove();
      if (attempt.ended) {
        release(attempt);
        return;
      }
      scope[attempt.name] = ignoreLateAnswer;
      attempt.script.onload = () => release(attempt);
      attempt.script.onerror = () => release(attempt);
    };
    const onViolation = (event) => {
      // Only our own scripts, and only policies that block: report-only ones let them load.
      const url = String(event.blockedURI ?? '');
      if (event.disposition === 'report' || !originsOf(host, ports).some((origin) => url.startsWith(origin))) return;
      violations.push(event);
    };
    const onAbort = () => {
      finish(new KelvoraError('ABORTED', 'Kelvora identity request was aborted', { cause: signal.reason }));
    };
    const finish = (error, identity) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      clearTimeout(headStart);
      for (const attempt of [...open]) close(attempt);
      doc.removeEventListener?.('securitypolicyviolation', onViolation);
      signal?.removeEventListener('abort', onAbort);
      if (error) reject(error);
      else resolve(identity);
    };

    // Every port has failed: tell a rule of the page or the browser from a service that is
    // not there. The permission query also gives a CSP violation event that was queued behind
    // the script's error event the time to arrive.
    const allFailed = async () => {
      const permission = await loopbackPermissionState(scope);
      if (settled) return;
      const origins = originsOf(host, ports).join(' ');
      if (violations.length > 0) {
        const { blockedURI, effectiveDirective } = violations[0];
        finish(
          new KelvoraError(
            'BLOCKED',
            `The page's Content-Security-Policy (${effectiveDirective}) blocked the Kelvora script ${blockedURI}. ` +
              `Add ${origins} to its script-src, or load the page's scripts with a nonce and 'strict-dynamic'.`,
            { cause: violations[0], blockedBy: 'content-security-policy' },
          ),
        );
      } else if (permission === 'denied') {
        finish(
          new KelvoraError(
            'BLOCKED',
            scope.isSecureContext === false
              ? 'The browser does not let a plain-http page reach services on this computer ' +
                  '(Local Network Access). Serve the page over https.'
              : 'The browser does not let this site reach services on this computer: Local Network ' +
                  'Access is blocked for it. Allow "Local network access" in the site settings and try again.',
            { blockedBy: 'local-network-access' },
          ),
        );
      } else {
        finish(
          new KelvoraError(
            'UNAVAILABLE',
            `The Kelvora service is not running, or blocked by the browser (nothing answered on ${host} ports ${ports.join(', ')}).`,
          ),
        );
      }
    };

    // Starts the next port, or, when every port has been started and none is still open,
    // settles the call.
    const launch = () => {
      clearTimeout(headStart);
      headStart = null;
      if (settled) return;
      if (next >= ports.length) {
        if (open.size === 0) allFailed();
        return;
      }
      const port = ports[next];
      const url = `http://${host}:${port}/login/?callback=${baseName}_${next}`;
      // ended: the script has called back, or its element's load or error event has fired, so
      // no call of its name can come any more.
      const attempt = { port, name: `${baseName}_${next}`, script: doc.createElement('script'), ended: false };
      next += 1;
      const failed = () => {
        attempt.ended = true;
        if (settled || !open.has(attempt)) return;
        close(attempt);
        if (attempt === newest || (next >= ports.length && open.size === 0)) launch();
      };
      // A load without our callback means something else answered on this port.
      attempt.script.onload = failed;
      attempt.script.onerror = failed;
      const { policy, error: policyError } = trustedTypesPolicy(scope);
      try {
        attempt.script.src = policy ? policy.createScriptURL(url) : url;
      } catch (error) {
        // By name: a TypeError of another window's realm is no instance of ours.
        if (error?.name !== 'TypeError') throw error;
        finish(
          new KelvoraError(
            'BLOCKED',
            `The page's Trusted Types rule (require-trusted-types-for 'script') blocked the Kelvora script URL. ` +
              `Allow the policy name "${TRUSTED_TYPES_POLICY}" in its trusted-types directive` +
              (policyError
                ? ` (creating it failed: ${policyError.message}; if another script of the page makes a policy ` +
                  `of that name, add 'allow-duplicates' to the directive).`
                : '.'),
            { cause: error, blockedBy: 'trusted-types' },
          ),
        );
        return;
      }
      scope[attempt.name] = (arg) => {
        attempt.ended = true;
        try {
          finish(null, { ...decodePayload(arg), port });
        } catch (error) {
          finish(error);
        }
      };
      open.add(attempt);
      newest = attempt;
      parent.appendChild(attempt.script);
      if (!settled && open.has(attempt)) headStart = setTimeout(launch, attemptTimeoutMs);
    };

    const timer = setTimeout(() => {
      const waiting = [...open].map((attempt) => attempt.port).join(', ');
      finish(
        new KelvoraError(
          'TIMEOUT',
          `The Kelvora service did not answer within ${timeoutMs} ms` +
            (waiting ? ` (no answer yet from ${host} port ${waiting}).` : '.'),
        ),
      );
    }, timeoutMs);
    doc.addEventListener?.('securitypolicyviolation', onViolation);
    signal?.addEventListener('abort', onAbort, { once: true });
    try {
      launch();
    } catch (error) {
      finish(error);
    }
  });
}

return Object.freeze({ DEFAULT_PORTS, DEFAULT_HOST, DEFAULT_TIMEOUT_MS, DEFAULT_ATTEMPT_TIMEOUT_MS, TRUSTED_TYPES_POLICY, KelvoraError, decodePayload, loadIdentity });
})();
