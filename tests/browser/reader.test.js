// The command-line reader, clients/js/bin/kelvora-identity.js, against the real kelvorad and
// against nothing at all. Run through run.sh (a network namespace of its own when root).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { BINARY, PORTS, REPO, Service, builtVersion, portAccepts } from './service.js';

const READER = join(REPO, 'clients/js/bin/kelvora-identity.js');
const services = [];
after(() => services.forEach((service) => service.cleanUp()));

function read(...args) {
  return spawnSync(process.execPath, [READER, ...args], { encoding: 'utf8', timeout: 30000 });
}

test('the reader prints the identity the service holds, and fails with status 1 when nothing answers', async (t) => {
  assert.ok(existsSync(BINARY), `service binary not found: ${BINARY} (build it or set KELVORAD)`);
  const taken = [];
  for (const port of PORTS) if (await portAccepts(port)) taken.push(port);
  if (taken.length > 0) {
    t.skip(`ports ${taken.join(', ')} are taken on this machine; run as root for a network namespace of its own`);
    return;
  }
  const nothing = read();
  assert.equal(nothing.status, 1, nothing.stderr);
  assert.equal(nothing.stdout, '');
  assert.match(nothing.stderr, /nothing answered on 127\.0\.0\.1 ports 55550, 55580, 55610, 55640 .*Is the service running\?/);

  const service = new Service();
  services.push(service);
  const port = await service.serve();
  t.after(() => service.stop());
  const { mac, uuid, md5 } = service.fingerprint();
  const shown = read();
  assert.equal(shown.status, 0, shown.stderr);
  const fields = Object.fromEntries(shown.stdout.trim().split('\n').map((line) => line.split(/ +(.*)/s).slice(0, 2)));
  assert.deepEqual(
    { ...fields, time: undefined },
    {
      port: String(port), mac, uuid, md5, version: builtVersion(), time: undefined,
      digest: `matches the MD5 of {"mac": "${mac}", "uuid": "${uuid}"}`,
    },
  );
  assert.match(fields.time, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/);

  const json = read('--json');
  assert.equal(json.status, 0, json.stderr);
  assert.deepEqual(
    { ...JSON.parse(json.stdout), time: undefined },
    { port, mac, uuid, md5, version: builtVersion(), time: undefined, digestMatches: true },
  );
});
