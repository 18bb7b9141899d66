// Reads the machine identity from the local service on Node.js: asks its ports in order,
// decodes the answer with the browser client's own decoder, and checks that the digest is the
// one of the MAC address and UUID. bin/kelvora-identity.js is its command line.
import { request } from 'node:http';
import { createHash } from 'node:crypto';
import { DEFAULT_HOST, DEFAULT_PORTS, decodePayload } from '../src/kelvora.js';

/** The callback name the reader asks for. */
export const CALLBACK = 'kelvoraIdentity';
/** How long one port gets to answer before the next is asked. */
export const PORT_TIMEOUT_MS = 2000;
// The service's answer is under 300 bytes; anything far longer is not it.
const MAX_ANSWER_BYTES = 64 * 1024;

/** The exit statuses of the command. */
export const EXIT = Object.freeze({ OK: 0, UNAVAILABLE: 1, USAGE: 2, UNREADABLE: 3, MISMATCH: 4 });

/** The JSON text whose MD5 the service sends, built as the service builds it (no escaping). */
export function pairText(mac, uuid) {
  return `{"mac": "${mac}", "uuid": "${uuid}"}`;
}

export function pairDigest(mac, uuid) {
  return createHash('md5').update(pairText(mac, uuid), 'utf8').digest('hex');
}

// One GET of the login path. Resolves { body, status } for any HTTP answer, or { failure }
// with why there was none; never rejects.
function ask(host, port, timeoutMs) {
  return new Promise((resolve) => {
    let done = false;
    const end = (result) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      req.destroy();
      resolve(result);
    };
    const req = request({ host, port, path: `/login/?callback=${CALLBACK}`, agent: false }, (response) => {
      const chunks = [];
      let size = 0;
      response.on('data', (chunk) => {
        size += chunk.length;
        if (size > MAX_ANSWER_BYTES) end({ failure: `an answer longer than ${MAX_ANSWER_BYTES} bytes` });
        else chunks.push(chunk);
      });
      response.on('end', () => end({ status: response.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
      response.on('error', (error) => end({ failure: error.message }));
    });
    const timer = setTimeout(() => end({ failure: `no answer within ${timeoutMs} ms`, silent: true }), timeoutMs);
    req.on('error', (error) =>
      end({ failure: error.code === 'ECONNREFUSED' ? 'connection refused' : error.message, refused: true }),
    );
    req.end();
  });
}

const JSONP = new RegExp(`^${CALLBACK}\\("([^"]*)"\\);$`);

/**
 * Asks each port in turn until one answers as the service does (a call of our callback).
 * Resolves with one of:
 *   { outcome: 'found', port, identity, digest, digestMatches }
 *   { outcome: 'unreadable', port, reason }   the service's call did not decode, or the
 *                                             ports that answered did not answer as the service
 *   { outcome: 'unavailable', tried }         nothing answered at all
 * `tried` lists { port, reason } for every port that was not the service.
 */
export async function readIdentity({ host = DEFAULT_HOST, ports = DEFAULT_PORTS, timeoutMs = PORT_TIMEOUT_MS } = {}) {
  const tried = [];
  for (const port of ports) {
    const answer = await ask(host, port, timeoutMs);
    if (answer.failure) {
      tried.push({ port, reason: answer.failure, answered: !answer.refused && !answer.silent });
      continue;
    }
    const call = answer.status === 200 ? JSONP.exec(answer.body.trim()) : null;
    if (!call) {
      const what = answer.status === 200 ? `an answer that is not a call of ${CALLBACK}` : `HTTP status ${answer.status}`;
      tried.push({ port, reason: what, answered: true });
      continue;
    }
    let identity;
    try {
      identity = decodePayload(call[1]);
    } catch (error) {
      return { outcome: 'unreadable', port, reason: `its answer does not decode: ${error.message}`, tried };
    }
    const digest = pairDigest(identity.mac, identity.uuid);
    return { outcome: 'found', port, identity, digest, digestMatches: digest === identity.md5, tried };
  }
  const answered = tried.filter((entry) => entry.answered);
  if (answered.length > 0) {
    const { port, reason } = answered[0];
    const what = `it answered, but not with the call of ${CALLBACK} the service sends: ${reason}`;
    return { outcome: 'unreadable', port, reason: what, tried };
  }
  return { outcome: 'unavailable', tried };
}

const USAGE = `Usage: kelvora-identity [--json]

Asks the Kelvora service on 127.0.0.1, ports ${DEFAULT_PORTS.join(', ')} in turn, and prints
the identity it serves: port, mac, uuid, md5, version, time (UTC), and whether the md5 is the
digest of the MAC address and UUID.

  --json   one JSON object instead of the table
  --help   this text

Exit status: ${EXIT.OK} the identity was read and its digest matches; ${EXIT.UNAVAILABLE} nothing answered
(the service is not running); ${EXIT.USAGE} wrong arguments; ${EXIT.UNREADABLE} an answer that does not decode,
or only answers that are not the service's; ${EXIT.MISMATCH} the digest does not match the pair.
`;

/**
 * The command line: returns the exit status. `out` and `err` take whole lines of text.
 * `ports` and `host` are for tests.
 */
export async function main(args, { out, err, ports = DEFAULT_PORTS, host = DEFAULT_HOST, timeoutMs } = {}) {
  const json = args.includes('--json');
  if (args.includes('--help') || args.includes('-h')) {
    out(USAGE);
    return EXIT.OK;
  }
  const unknown = args.filter((arg) => arg !== '--json');
  if (unknown.length > 0) {
    err(`kelvora-identity: unknown argument ${unknown[0]}\n${USAGE}`);
    return EXIT.USAGE;
  }
  const result = await readIdentity({ host, ports, timeoutMs });
  if (result.outcome === 'unavailable') {
    const why = result.tried.map(({ port, reason }) => `${port}: ${reason}`).join('; ');
    err(`kelvora-identity: nothing answered on ${host} ports ${ports.join(', ')} (${why}). Is the service running?`);
    return EXIT.UNAVAILABLE;
  }
  if (result.outcome === 'unreadable') {
    err(`kelvora-identity: port ${result.port} on ${host}: ${result.reason}`);
    return EXIT.UNREADABLE;
  }
  const { port, identity, digest, digestMatches } = result;
  const { mac, uuid, md5, version, time } = identity;
  if (json) {
    out(JSON.stringify({ port, mac, uuid, md5, version, time, digestMatches }));
  } else {
    const shown = (value) => (value === '' ? '(none reported)' : value);
    out(
      [
        `port     ${port}`,
        `mac      ${shown(mac)}`,
        `uuid     ${shown(uuid)}`,
        `md5      ${md5}`,
        `version  ${version}`,
        `time     ${time} UTC`,
        `digest   ${digestMatches ? 'matches' : 'DOES NOT MATCH'} the MD5 of ${pairText(mac, uuid)}` +
          (digestMatches ? '' : ` (${digest})`),
      ].join('\n'),
    );
  }
  if (!digestMatches) {
    err('kelvora-identity: the md5 the service sent is not the digest of its MAC address and UUID');
    return EXIT.MISMATCH;
  }
  return EXIT.OK;
}
