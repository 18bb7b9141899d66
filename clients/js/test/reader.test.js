import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { CALLBACK, EXIT, main } from '../lib/reader.js';

// The service's side: the payload shifted down by its seed, UTF-8, Base64, as a JSONP call.
function answer({ mac, uuid, md5 = createHash('md5').update(`{"mac": "${mac}", "uuid": "${uuid}"}`).digest('hex') }) {
  const payload = `${md5}$${mac}$${uuid}$2.3.0$2026-12-17 10:11:12$3`;
  const chars = Array.from(payload);
  const shifted = chars.map((c, i) => (i === chars.length - 1 ? c : String.fromCodePoint(c.codePointAt(0) - 3)));
  return `${CALLBACK}("${Buffer.from(shifted.join(''), 'utf8').toString('base64')}");`;
}

const servers = [];
after(() => Promise.all(servers.map((server) => new Promise((done) => server.close(done)))));

// A local server on a free port; `reply(response)` answers, or null to never answer.
async function serve(reply) {
  const server = createServer((request, response) => {
    if (reply) reply(response, request);
  });
  servers.push(server);
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return server.address().port;
}

async function closedPort() {
  const server = createServer();
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const { port } = server.address();
  await new Promise((done) => server.close(done));
  return port;
}

const body = (text, status = 200) => (response) => response.writeHead(status).end(text);

async function run(ports, args = []) {
  const out = [];
  const err = [];
  const status = await main(args, {
    ports,
    timeoutMs: 200,
    out: (text) => out.push(text),
    err: (text) => err.push(text),
  });
  return { status, out: out.join('\n'), err: err.join('\n') };
}

test('prints the identity of the first port that answers as the service, and checks its digest', async () => {
  const mac = '02:00:00:00:00:01';
  const uuid = 'Gerät-\u{1F600}';
  const md5 = createHash('md5').update(`{"mac": "${mac}", "uuid": "${uuid}"}`).digest('hex');
  const asked = [];
  const service = await serve((response, request) => {
    asked.push(request.url);
    body(answer({ mac, uuid }))(response);
  });
  const silent = await serve(null);
  const refused = await closedPort();
  const { status, out, err } = await run([refused, silent, service, await serve(body('never asked'))]);
  assert.equal(status, EXIT.OK, err);
  assert.deepEqual(asked, [`/login/?callback=${CALLBACK}`]);
  assert.equal(
    out,
    [
      `port     ${service}`,
      `mac      ${mac}`,
      `uuid     ${uuid}`,
      `md5      ${md5}`,
      'version  2.3.0',
      'time     2026-12-17 10:11:12 UTC',
      `digest   matches the MD5 of {"mac": "${mac}", "uuid": "${uuid}"}`,
    ].join('\n'),
  );

  const json = await run([service], ['--json']);
  assert.equal(json.status, EXIT.OK);
  assert.deepEqual(JSON.parse(json.out), {
    port: service, mac, uuid, md5, version: '2.3.0', time: '2026-12-17 10:11:12', digestMatches: true,
  });
});

test('fails with a status of its own for each way of not reading the identity', async () => {
  const mismatch = answer({ mac: '02:00:00:00:00:01', uuid: 'U', md5: '0123456789abcdef0123456789abcdef' });
  const cases = [
    { name: 'nothing answers', ports: [await closedPort(), await serve(null)], status: EXIT.UNAVAILABLE,
      err: /nothing answered on 127\.0\.0\.1 ports .*connection refused.*no answer within 200 ms/ },
    { name: 'the digest does not match', ports: [await serve(body(mismatch))], status: EXIT.MISMATCH,
      out: /digest   DOES NOT MATCH the MD5 of \{"mac": "02:00:00:00:00:01", "uuid": "U"\} \([0-9a-f]{32}\)/,
      err: /not the digest of its MAC address and UUID/ },
    { name: 'a call that does not decode', ports: [await serve(body(`${CALLBACK}("@@");`))], status: EXIT.UNREADABLE,
      err: /does not decode: Kelvora payload is not Base64 text/ },
    { name: 'only something else answers', ports: [await serve(body('<html>', 404)), await serve(body('hello'))],
      status: EXIT.UNREADABLE, err: /answered, but not with the call of kelvoraIdentity the service sends: HTTP status 404/ },
  ];
  for (const { name, ports, status, ...expected } of cases) {
    const result = await run(ports);
    assert.equal(result.status, status, `${name}: ${result.err}`);
    for (const stream of ['out', 'err']) {
      if (expected[stream]) assert.match(result[stream], expected[stream], `${name} (${stream})`);
    }
  }
  assert.equal((await run([], ['--port'])).status, EXIT.USAGE);
});
