// End-to-end: the example login page in headless Chromium against the Linux edition of
// kelvorad, which must show the identity this machine's /sys and /etc hold.
//
// `make browser-test-linux` runs it through scripts/in-netns.sh (a network namespace of its
// own when root). KELVORAD names the binary (default build/linux/kelvorad).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  accessSync, chmodSync, chownSync, constants, copyFileSync, existsSync, mkdirSync, mkdtempSync,
  readdirSync, readFileSync, rmSync, statSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { portAccepts, waitFor } from './service.js';
import { startStaticServer } from './static-server.js';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const BINARY = resolve(REPO, process.env.KELVORAD ?? 'build/linux/kelvorad');
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const AS_ROOT = process.getuid() === 0;

const read = (path) => {
  try {
    return readFileSync(path, 'utf8').trim();
  } catch {
    return '';
  }
};

// What this machine's files hold, read the plain way: the greatest permanent address of the
// device-backed Ethernet-type interfaces, and the SMBIOS UUID when the service's user may
// read it (root only, where there is DMI), else /etc/machine-id as an upper-case UUID.
function thisMachine() {
  const net = '/sys/class/net';
  const addresses = readdirSync(net)
    .filter((name) => read(join(net, name, 'type')) === '1' && existsSync(join(net, name, 'device')))
    .map((name) => ({ permanent: read(join(net, name, 'addr_assign_type')) === '0', address: read(join(net, name, 'address')) }));
  const productUuid = '/sys/class/dmi/id/product_uuid';
  let readable = false;
  try {
    if (AS_ROOT) readable = (statSync(productUuid).mode & 0o004) !== 0;
    else { accessSync(productUuid, constants.R_OK); readable = true; }
  } catch { /* absent without DMI, or root's alone */ }
  const id = read('/etc/machine-id');
  return {
    needsTheKernel: addresses.some(({ permanent }) => !permanent),
    mac: addresses
      .map(({ address }) => address)
      .filter((address) => !['00:00:00:00:00:00', 'ff:ff:ff:ff:ff:ff'].includes(address))
      .sort()
      .at(-1) ?? '',
    uuid: (readable
      ? read(productUuid)
      : id.replace(/^(.{8})(.{4})(.{4})(.{4})(.{12})$/, '$1-$2-$3-$4-$5')).toUpperCase(),
  };
}

let root;
let child;
let site;
let context;
let userDataDir;

before(async () => {
  assert.ok(existsSync(BINARY), `service binary not found: ${BINARY} (build it or set KELVORAD)`);
  assert.ok(existsSync(CHROMIUM), `Chromium not found: ${CHROMIUM}`);
  site = await startStaticServer(REPO, ['/examples/login-page/', '/clients/js/src/']);
  userDataDir = mkdtempSync(join(tmpdir(), 'kelvora-chromium-'));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  await context?.close();
  site?.server.close();
  if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  if (root) rmSync(root, { recursive: true, force: true });
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
});

test('the login page shows the MAC and UUID read from this machine\'s files', async (t) => {
  const expected = thisMachine();
  if (expected.needsTheKernel) {
    t.skip('an interface here has a randomised or set address: only the kernel knows its permanent one');
    return;
  }

  // A copy of the binary an unprivileged user can run, a fresh HOME, nothing on PATH but the
  // system's; as root the service runs as nobody.
  root = mkdtempSync(join(tmpdir(), 'kelvora-browser-linux-'));
  chmodSync(root, 0o755);
  const home = join(root, 'home');
  mkdirSync(home);
  const binary = join(root, 'kelvorad');
  copyFileSync(BINARY, binary);
  chmodSync(binary, 0o755);
  if (AS_ROOT) {
    const uid = Number(execFileSync('id', ['-u', 'nobody'], { encoding: 'utf8' }));
    const gid = Number(execFileSync('getent', ['group', 'nogroup'], { encoding: 'utf8' }).split(':')[2]);
    chownSync(home, uid, gid);
  }
  const command = AS_ROOT
    ? ['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups', binary]
    : [binary];
  let stderr = '';
  child = spawn(command[0], command.slice(1), {
    cwd: root, env: { PATH: '/usr/bin:/bin', HOME: home }, stdio: ['ignore', 'ignore', 'pipe'],
  });
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((done) => child.once('exit', (code, signal) => done({ code, signal })));

  // The port from the "[port]:" line of the day log, where the Linux edition keeps it.
  const logDir = join(home, '.local/state/kelvora/log');
  const log = () => (existsSync(logDir)
    ? readdirSync(logDir).sort().map((name) => readFileSync(join(logDir, name), 'utf8')).join('')
    : '');
  const port = Number(await waitFor('the [port]: line in the log', () => /\[port\]:(\d+)/.exec(log())?.[1])
    .catch((error) => { throw new Error(`${error.message}\nstderr: ${stderr}\nlog: ${log()}`); }));
  await waitFor(`the service to accept on ${port}`, () => portAccepts(port));

  const page = await context.newPage();
  await page.goto(`${site.url}/examples/login-page/`);
  await page.waitForSelector('body[data-state]', { timeout: 15000 });
  const shown = await page.evaluate(() => ({
    state: document.body.dataset.state,
    mac: document.getElementById('mac').textContent,
    uuid: document.getElementById('uuid').textContent,
    md5: document.getElementById('md5').textContent,
    error: document.getElementById('error').textContent,
  }));
  t.diagnostic(`page showed ${JSON.stringify(shown)}; this machine's files: ${JSON.stringify(expected)}`);
  assert.equal(shown.state, 'ready', `page error: ${shown.error}`);
  const json = `{"mac": "${expected.mac}", "uuid": "${expected.uuid}"}`;
  assert.deepEqual(
    { mac: shown.mac, uuid: shown.uuid, md5: shown.md5 },
    { mac: expected.mac, uuid: expected.uuid, md5: createHash('md5').update(json, 'utf8').digest('hex') },
  );

  child.kill('SIGTERM');
  assert.deepEqual(await exited, { code: 0, signal: null }, `stderr: ${stderr}`);
});
