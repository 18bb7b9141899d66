// Client for the Kelvora machine-identity service: loads the JSONP script that the local
// service serves at /login/ and decodes its scrambled payload. No dependencies, no build step.

/** The ports the service listens on, in the order it tries them. */
export const DEFAULT_PORTS = Object.freeze([55550, 55580, 55610, 55640]);
export const DEFAULT_HOST = '127.0.0.1';
export const DEFAULT_TIMEOUT_MS = 5000;

/**
 * Every failure of this module. `code` says which kind, so a page can choose its message:
 * BAD_ARGUMENT, BAD_BASE64, BAD_UTF8, BAD_SEED, BAD_CODE_POINT, BAD_FIELDS (a malformed
 * payload), UNAVAILABLE (no port answered), TIMEOUT (no answer in time), NO_DOCUMENT.
 */
export class KelvoraError extends Error {
  constructor(code, message) {
    super(message);
    this.name = 'KelvoraError';
    this.code = code;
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
  } catch {
    throw new KelvoraError('BAD_UTF8', 'Kelvora payload is not valid UTF-8');
  }
}

/**
 * Decodes the string argument of the service's JSONP call.
 * @param {string} arg the Base64 text the callback received
 * @returns {{md5: string, mac: string, uuid: string, version: string, time: string, seed: number}}
 * @throws {KelvoraError} when the text is not a well-formed payload
 */
export function decodePayload(arg) {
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
  return { md5, mac, uuid, version, time, seed };
}

let callCounter = 0;

// The service accepts callback names of letters, digits, "_", "$" and "." only.
function uniqueCallbackName() {
  callCounter += 1;
  const random = Math.floor(Math.random() * 0x100000000).toString(36);
  return `__kelvora_${Date.now().toString(36)}_${callCounter}_${random}`;
}

function checkOptions(ports, host, timeoutMs) {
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
}

/**
 * Loads the identity from the local service: injects one script element per port, in order,
 * until one calls back. The call settles within `timeoutMs` in all; afterwards no script
 * element and no global callback of this call remain.
 * @returns {Promise<{md5: string, mac: string, uuid: string, version: string, time: string, seed: number, port: number}>}
 */
export function loadIdentity({
  ports = DEFAULT_PORTS,
  host = DEFAULT_HOST,
  timeoutMs = DEFAULT_TIMEOUT_MS,
  document: doc = globalThis.document,
} = {}) {
  return new Promise((resolve, reject) => {
    checkOptions(ports, host, timeoutMs);
    if (!doc || typeof doc.createElement !== 'function') {
      throw new KelvoraError('NO_DOCUMENT', 'loadIdentity needs a DOM document');
    }
    const scope = doc.defaultView ?? globalThis;
    const name = uniqueCallbackName();
    const parent = doc.head ?? doc.documentElement ?? doc.body;
    let script = null;
    let settled = false;
    let portIndex = 0;

    const removeScript = () => {
      if (script) {
        script.onload = null;
        script.onerror = null;
        script.remove();
        script = null;
      }
    };
    const finish = (error, identity) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      removeScript();
      delete scope[name];
      if (error) reject(error);
      else resolve(identity);
    };
    const tryNext = () => {
      removeScript();
      if (settled) return;
      if (portIndex >= ports.length) {
        finish(
          new KelvoraError(
            'UNAVAILABLE',
            `The Kelvora service is not running on this machine (nothing answered on ${host} ports ${ports.join(', ')}).`,
          ),
        );
        return;
      }
      const port = ports[portIndex];
      portIndex += 1;
      script = doc.createElement('script');
      // A load without our callback means something else answered on this port.
      script.onload = tryNext;
      script.onerror = tryNext;
      script.src = `http://${host}:${port}/login/?callback=${name}`;
      scope[name] = (arg) => {
        try {
          finish(null, { ...decodePayload(arg), port });
        } catch (error) {
          finish(error);
        }
      };
      parent.appendChild(script);
    };
    const timer = setTimeout(() => {
      finish(
        new KelvoraError(
          'TIMEOUT',
          `The Kelvora service did not answer within ${timeoutMs} ms.`,
        ),
      );
    }, timeoutMs);
    tryNext();
  });
}
