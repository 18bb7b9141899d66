// End-to-end: the example login page and the client in headless Chromium against the real
// kelvorad.
//
// Run through run.sh, which puts this process, the service, the static servers and the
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
import { connect, createServer } from 'node:net';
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
  return execFileSync('bash', [join(REPO, 'scripts/version.sh')], { encoding: 'utf8' }).trim();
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

  // The port of the latest start, from its "[port]:" log line.
  port() {
    const ports = [...this.log().matchAll(/\[port\]:(\d+)/g)];
    return ports.length > 0 ? Number(ports[ports.length - 1][1]) : null;
  }

  // Starts the service and waits until it accepts on the port its log names.
  async serve() {
    this.start();
    const port = await waitFor('the [port]: line in the log', () => this.port() ?? (this.exit && 'exited'))
      .catch((error) => { throw new Error(`${error.message}\n${this.describe()}`); });
    assert.notEqual(port, 'exited', `service ended early\n${this.describe()}`);
    await waitFor(`the service to accept on ${port}`, async () => (await portAccepts(port)) || this.exit !== null);
    assert.equal(this.exit, null, `service ended early\n${this.describe()}`);
    return port;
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

const services = [];
let site;
let publicSite;
let context;
let userDataDir;

// The page's origin is public to Chromium when it is served from this host name (which
// resolves to 127.0.0.1, but is no potentially trustworthy origin) at the port of the second
// static server, so Local Network Access applies to it as to a plain-http site on the internet.
const PUBLIC_HOST = 'kelvora-public.test';

before(async () => {
  assert.ok(existsSync(BINARY), `service binary not found: ${BINARY} (build it or set KELVORAD)`);
  assert.ok(existsSync(CHROMIUM), `Chromium not found: ${CHROMIUM}`);
  if (!AS_ROOT) {
    console.log('# not root: the service runs as this user, in the shared network namespace');
  }
  const prefixes = ['/examples/login-page/', '/clients/js/src/', '/tests/browser/blank.html'];
  site = await startStaticServer(REPO, prefixes);
  publicSite = await startStaticServer(REPO, prefixes);
  const publicPort = new URL(publicSite.url).port;
  userDataDir = mkdtempSync(join(tmpdir(), 'kelvora-chromium-'));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--host-resolver-rules=MAP ${PUBLIC_HOST} 127.0.0.1`,
      `--ip-address-space-overrides=127.0.0.1:${publicPort}=public`,
    ],
  });
});

after(async () => {
  await context?.close();
  site?.server.close();
  publicSite?.server.close();
  for (const service of services) service.cleanUp();
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
});

function newService() {
  const service = new Service();
  services.push(service);
  return service;
}

// Opens the example page and reads what it shows. `csp` serves it with that
// Content-Security-Policy; `nonce` also puts the nonce on its script element.
async function openPage(page, { url = `${site.url}/examples/login-page/`, csp, nonce } = {}) {
  if (csp) url += `?${new URLSearchParams(nonce ? { csp, nonce } : { csp })}`;
  await page.goto(url);
  await page.waitForSelector('body[data-state]', { timeout: 15000 });
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    return {
      state: document.body.dataset.state, code: document.body.dataset.code,
      mac: text('mac'), uuid: text('uuid'), md5: text('md5'), version: text('version'),
      time: text('time'), error: text('error'),
      leftovers: Object.keys(window).filter((key) => key.startsWith('__kelvora')),
      scripts: [...document.scripts].map((script) => script.src).filter((src) => src.includes('/login/')),
    };
  });
}

// Runs loadIdentity in an empty page of the static server, so no other call of the
// page runs beside it, and returns the identity or the error's code and message; with
// `abort`, aborts a call and reports what it left behind.
async function loadInPage(page, options) {
  await page.goto(`${site.url}/tests/browser/blank.html`);
  return page.evaluate(async (options) => {
    const { loadIdentity } = await import('/clients/js/src/kelvora.js');
    const leftovers = () => ({
      scripts: [...document.scripts].filter((script) => script.src.includes('/login/')).length,
      globals: Object.keys(window).filter((key) => key.startsWith('__kelvora')),
    });
    if (options.abort) {
      const controller = new AbortController();
      const pending = loadIdentity({ signal: controller.signal });
      const scriptsWhileWaiting = leftovers().scripts;
      controller.abort(new Error('left the page'));
      const error = await pending.catch((e) => e);
      const afterAbort = leftovers();
      // A call after the abort, once the aborted script's answer has had time to come in.
      const next = await loadIdentity().then((identity) => identity.port, (e) => e.code);
      return {
        code: error.code, cause: error.cause?.message, scriptsWhileWaiting, afterAbort, next,
        afterNext: leftovers(),
      };
    }
    try {
      const identity = await loadIdentity();
      return { ...identity, date: identity.date.toISOString(), leftovers: leftovers() };
    } catch (error) {
      return { code: error.code, message: error.message };
    }
  }, options);
}

async function startFirstService() {
  const service = newService();
  const port = await service.serve();
  const held = service.fingerprint();
  assert.ok(held, `no Fingerprint block in the log\n${service.describe()}`);
  if (AS_ROOT) {
    const logDir = join(service.home, 'Library/Logs/Kelvora');
    const owner = statSync(join(logDir, readdirSync(logDir)[0])).uid;
    assert.equal(owner, service.uid, 'the service should run as nobody');
  }
  // What the service holds, checked against the digest recomputed from the pair.
  const json = `{"mac": "${held.mac}", "uuid": "${held.uuid}"}`;
  assert.equal(held.md5, createHash('md5').update(json, 'utf8').digest('hex'), `MD5 of ${json}`);
  assert.notEqual(held.mac, '', 'the fake commands should yield a MAC address');
  assert.notEqual(held.uuid, '', 'the fake commands should yield a UUID');
  return { service, port, held };
}

test('the login page shows the identity, the rules that block it, and an error once the service stops', async (t) => {
  const { service, held } = await startFirstService();
  t.after(() => service.stop());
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

  // The page's and the browser's rules, with the service running.
  const origins = PORTS.map((port) => `http://127.0.0.1:${port}`).join(' ');
  const rules = [
    { name: "script-src 'self'", csp: "script-src 'self'", state: 'error', code: 'BLOCKED', text: /Content-Security-Policy \(script-src-elem\)/ },
    { name: 'script-src with the four origins', csp: `script-src 'self' ${origins}`, state: 'ready' },
    { name: "a nonce and 'strict-dynamic'", csp: "script-src 'nonce-k3lv0ra' 'strict-dynamic'", nonce: 'k3lv0ra', state: 'ready' },
    {
      name: 'a plain-http public page (Local Network Access)',
      url: `http://${PUBLIC_HOST}:${new URL(publicSite.url).port}/examples/login-page/`,
      state: 'error', code: 'BLOCKED', text: /plain-http page .* Serve the page over https/,
    },
  ];
  for (const { name, state, code, text, ...how } of rules) {
    const result = await openPage(page, how);
    assert.equal(result.state, state, `${name}: ${result.error}`);
    if (code) assert.equal(result.code, code, `${name}: ${result.error}`);
    if (text) assert.match(result.error, text, name);
    if (state === 'ready') assert.equal(result.md5, held.md5, name);
    assert.deepEqual({ leftovers: result.leftovers, scripts: result.scripts }, { leftovers: [], scripts: [] }, name);
  }

  const aborted = await loadInPage(page, { abort: true });
  assert.deepEqual(aborted, {
    code: 'ABORTED', cause: 'left the page', scriptsWhileWaiting: 1,
    afterAbort: { scripts: 0, globals: [] },
    next: service.port(),
    afterNext: { scripts: 0, globals: [] },
  });

  const exit = await service.stop();
  assert.deepEqual(exit, { code: 0, signal: null }, `service stop\n${service.describe()}`);

  const stopped = await openPage(page);
  assert.equal(stopped.state, 'error');
  assert.equal(stopped.code, 'UNAVAILABLE');
  assert.match(stopped.error, /Kelvora service is not running, or blocked by the browser/);
  assert.equal(await page.isVisible('#identity'), false, 'identity still shown after the stop');
  assert.equal(await page.isVisible('#retry'), true);
  await page.close();
});

test('a listener on 55550 that never answers does not keep the page from the service behind it', async (t) => {
  // Accepts connections and never answers, holding each one open.
  const held = new Set();
  const silent = createServer((socket) => {
    held.add(socket);
    socket.on('error', () => {});
  });
  const listening = await new Promise((done) => {
    silent.once('error', () => done(false));
    silent.listen(PORTS[0], '127.0.0.1', () => done(true));
  });
  if (!listening) {
    t.skip(`port ${PORTS[0]} is taken on this machine; run as root for a network namespace of its own`);
    return;
  }
  const page = await context.newPage();
  try {
    const service = newService();
    const port = await service.serve();
    assert.notEqual(port, PORTS[0], 'the service should have found 55550 taken');
    const identity = await loadInPage(page, {});
    assert.equal(identity.code, undefined, `loadIdentity failed: ${identity.message}`);
    assert.equal(identity.port, port);
    assert.equal(identity.md5, service.fingerprint().md5);
    assert.ok(held.size > 0, 'the silent listener was never asked');
    assert.deepEqual(identity.leftovers, { scripts: 0, globals: [] });
    await service.stop();
  } finally {
    await page.close();
    for (const socket of held) socket.destroy();
    await new Promise((done) => silent.close(done));
  }
});
