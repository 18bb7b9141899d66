// End-to-end: the example login page in headless Chromium against the real kelvorad.
//
// Run through run.sh, which puts this process, the service, the static server and the
// browser in a network namespace of their own when it runs as root, so the service's
// fixed ports never meet another copy. KELVORAD names the binary (default
// build/debug/kelvorad).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  chmodSync, chownSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync,
  readFileSync, rmSync, statSync,
} from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startStaticServer } from './static-server.js';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const BINARY = resolve(REPO, process.env.KELVORAD ?? 'build/debug/kelvorad');
const FAKES = join(REPO, 'tests/fakes/laptop');
const PORTS = [55550, 55580, 55610, 55640];
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const AS_ROOT = process.getuid() === 0;

const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function waitFor(what, probe, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function portAccepts(port) {
  return new Promise((done) => {
    const socket = connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); done(true); });
    socket.once('error', () => done(false));
  });
}

// The version the service was built with.
function builtVersion() {
  const config = readFileSync(join(REPO, 'src/config.h'), 'utf8');
  const match = /NEW_VERSION\s*=\s*"([^"]*)"/.exec(config);
  assert.ok(match, 'NEW_VERSION not found in src/config.h');
  return match[1];
}

// The running service: a copy of the binary in a temporary tree that an unprivileged
// user can read, with the fake commands first on PATH and a fresh HOME.
class Service {
  constructor() {
    this.root = mkdtempSync(join(tmpdir(), 'kelvora-browser-'));
    chmodSync(this.root, 0o755);
    this.home = join(this.root, 'home');
    this.bin = join(this.root, 'bin');
    this.binary = join(this.root, 'kelvorad');
    mkdirSync(this.home);
    mkdirSync(this.bin);
    for (const name of readdirSync(FAKES)) {
      copyFileSync(join(FAKES, name), join(this.bin, name));
      chmodSync(join(this.bin, name), 0o755);
    }
    copyFileSync(BINARY, this.binary);
    chmodSync(this.binary, 0o755);
    if (AS_ROOT) {
      this.uid = Number(execFileSync('id', ['-u', 'nobody'], { encoding: 'utf8' }));
      const gid = Number(execFileSync('getent', ['group', 'nogroup'], { encoding: 'utf8' }).split(':')[2]);
      chownSync(this.home, this.uid, gid);
    }
    this.stderr = '';
    this.exit = null;
  }

  start() {
    const command = AS_ROOT
      ? ['setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups', this.binary]
      : [this.binary];
    this.child = spawn(command[0], command.slice(1), {
      cwd: this.root,
      env: { PATH: `${this.bin}:/usr/bin:/bin`, HOME: this.home, LANG: 'C.UTF-8' },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((done) => {
      this.child.once('exit', (code, signal) => { this.exit = { code, signal }; done(this.exit); });
    });
  }

  log() {
    const dir = join(this.home, 'Library/Logs/Kelvora');
    if (!existsSync(dir)) return '';
    return readdirSync(dir).sort().map((name) => readFileSync(join(dir, name), 'utf8')).join('');
  }

  // The identity the service logged in its Fingerprint block.
  fingerprint() {
    const block =
      /#################\[Fingerprint\]:#################\r\n\[mac\]:(.*)\r\n\[uuid\]:(.*)\r\n\[md5\]:(.*)\r\n/.exec(
        this.log(),
      );
    return block && { mac: block[1], uuid: block[2], md5: block[3] };
  }

  async stop() {
    if (this.child && this.exit === null) {
      this.child.kill('SIGTERM');
      await this.exited;
    }
    return this.exit;
  }

  cleanUp() {
    if (this.child && this.exit === null) this.child.kill('SIGKILL');
    rmSync(this.root, { recursive: true, force: true });
  }

  describe() {
    return `exit ${JSON.stringify(this.exit)}\nstderr:\n${this.stderr}\nlog:\n${this.log()}`;
  }
}

let service;
let site;
let context;
let userDataDir;

before(async () => {
  assert.ok(existsSync(BINARY), `service binary not found: ${BINARY} (build it or set KELVORAD)`);
  assert.ok(existsSync(CHROMIUM), `Chromium not found: ${CHROMIUM}`);
  if (!AS_ROOT) {
    console.log('# not root: the service runs as this user, in the shared network namespace');
  }
  service = new Service();
  site = await startStaticServer(REPO, ['/examples/login-page/', '/clients/js/src/']);
  userDataDir = mkdtempSync(join(tmpdir(), 'kelvora-chromium-'));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
});

after(async () => {
  await context?.close();
  site?.server.close();
  service?.cleanUp();
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
});

async function openPage(page) {
  await page.goto(`${site.url}/examples/login-page/`);
  await page.waitForSelector('body[data-state]', { timeout: 15000 });
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    return {
      state: document.body.dataset.state,
      mac: text('mac'), uuid: text('uuid'), md5: text('md5'), version: text('version'),
      time: text('time'), error: text('error'),
      leftovers: Object.keys(window).filter((key) => key.startsWith('__kelvora')),
      scripts: [...document.scripts].map((script) => script.src).filter((src) => src.includes('/login/')),
    };
  });
}

test('the login page shows the identity the service holds, and an error once it stops', async (t) => {
  service.start();
  const held = await waitFor('the Fingerprint block in the log', () => service.fingerprint() ?? (service.exit && 'exited'))
    .catch((error) => { throw new Error(`${error.message}\n${service.describe()}`); });
  assert.notEqual(held, 'exited', `service ended early\n${service.describe()}`);
  if (AS_ROOT) {
    const logDir = join(service.home, 'Library/Logs/Kelvora');
    const owner = statSync(join(logDir, readdirSync(logDir)[0])).uid;
    assert.equal(owner, service.uid, 'the service should run as nobody');
  }
  await waitFor('a listening port', async () => {
    for (const port of PORTS) if (await portAccepts(port)) return true;
    return service.exit !== null;
  });
  assert.equal(service.exit, null, `service ended early\n${service.describe()}`);

  // What the service holds, checked against the digest recomputed from the pair.
  const json = `{"mac": "${held.mac}", "uuid": "${held.uuid}"}`;
  assert.equal(held.md5, createHash('md5').update(json, 'utf8').digest('hex'), `MD5 of ${json}`);
  assert.notEqual(held.mac, '', 'the fake commands should yield a MAC address');
  assert.notEqual(held.uuid, '', 'the fake commands should yield a UUID');

  const page = await context.newPage();
  const console_ = [];
  page.on('console', (message) => console_.push(message.text()));
  const before_ = Date.now();
  const shown = await openPage(page);
  t.diagnostic(`page showed ${JSON.stringify(shown)}`);
  assert.equal(shown.state, 'ready', `page error: ${shown.error}\nconsole: ${console_.join('\n')}`);
  assert.deepEqual(
    { mac: shown.mac, uuid: shown.uuid, md5: shown.md5, version: shown.version },
    { mac: held.mac, uuid: held.uuid, md5: held.md5, version: builtVersion() },
  );
  // The answer's UTC time is the time of this request (a generous window, not a speed check).
  const answered = Date.parse(`${shown.time.replace(' ', 'T')}Z`);
  assert.ok(
    answered >= Math.floor(before_ / 1000) * 1000 - 60000 && answered <= Date.now() + 60000,
    `answer time ${shown.time} is not now`,
  );
  assert.deepEqual(shown.leftovers, [], 'global callbacks left behind');
  assert.deepEqual(shown.scripts, [], 'script elements left behind');

  const exit = await service.stop();
  assert.deepEqual(exit, { code: 0, signal: null }, `service stop\n${service.describe()}`);

  const stopped = await openPage(page);
  assert.equal(stopped.state, 'error');
  assert.match(stopped.error, /Kelvora service is not running on this machine/);
  assert.equal(await page.isVisible('#identity'), false, 'identity still shown after the stop');
  assert.equal(await page.isVisible('#retry'), true);
});
