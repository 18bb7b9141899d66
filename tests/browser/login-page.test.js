// End-to-end: the example login page and the client in headless Chromium against the real
// kelvorad.
//
// Run through run.sh, which puts this process, the service, the static servers and the
// browser in a network namespace of their own when it runs as root, so the service's
// fixed ports never meet another copy. KELVORAD names the binary (default
// build/debug/kelvorad).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { AS_ROOT, BINARY, PORTS, REPO, Service, builtVersion } from './service.js';
import { startStaticServer } from './static-server.js';

const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

const services = [];
let site;
let publicSite;
let context;
let userDataDir;

// The page's origin is public to Chromium when it is served from this host name (which
// resolves to 127.0.0.1, but is no potentially trustworthy origin) at the port of the second
// static server, so Local Network Access applies to it as to a plain-http site on the internet.
const PUBLIC_HOST = 'kelvora-public.test';

// How long the example page may take to reach its load event while a port holds its
// connection open: far above a normal load, far below the minutes a held request lasts.
const PAGE_LOAD_LIMIT_MS = 10000;

before(async () => {
  assert.ok(existsSync(BINARY), `service binary not found: ${BINARY} (build it or set KELVORAD)`);
  assert.ok(existsSync(CHROMIUM), `Chromium not found: ${CHROMIUM}`);
  if (!AS_ROOT) {
    console.log('# not root: the service runs as this user, in the shared network namespace');
  }
  const prefixes = [
    '/examples/login-page/', '/clients/js/src/', '/clients/js/dist/', '/tests/browser/blank.html',
    '/tests/browser/classic.html',
  ];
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
      // A call after the abort. The aborted script's request goes on, and its callback name
      // holds a no-op until that request is over.
      const next = await loadIdentity().then((identity) => identity.port, (e) => e.code);
      for (let waited = 0; leftovers().globals.length > 0 && waited < 10000; waited += 50) {
        await new Promise((done) => setTimeout(done, 50));
      }
      return {
        code: error.code, cause: error.cause?.message, scriptsWhileWaiting,
        afterAbort: { scripts: afterAbort.scripts, globals: afterAbort.globals.length }, next,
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
    afterAbort: { scripts: 0, globals: 1 },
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
    const { md5 } = service.fingerprint();

    // The example page asks after its load event, so the silent port cannot hold that event
    // back: before, it held it for as long as the connection stayed open (here, the whole test).
    await page.goto(`${site.url}/examples/login-page/`, { waitUntil: 'load', timeout: PAGE_LOAD_LIMIT_MS });
    const loadedAfter = await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventStart);
    t.diagnostic(`the example page's load event came ${Math.round(loadedAfter)} ms after it was asked for`);
    await page.waitForSelector('body[data-state]', { timeout: 15000 });
    assert.deepEqual(
      await page.evaluate(() => [document.body.dataset.state, document.getElementById('md5').textContent]),
      ['ready', md5],
    );
    assert.ok(held.size > 0, 'the silent listener was never asked');

    const identity = await loadInPage(page, {});
    assert.equal(identity.code, undefined, `loadIdentity failed: ${identity.message}`);
    assert.equal(identity.port, port);
    assert.equal(identity.md5, md5);
    // The silent port's request is still open: its callback name holds a no-op until it ends.
    assert.equal(identity.leftovers.scripts, 0);
    assert.equal(identity.leftovers.globals.length, 1, `globals: ${identity.leftovers.globals}`);
    for (const socket of held) socket.destroy();
    await page.waitForFunction(() => !Object.keys(window).some((key) => key.startsWith('__kelvora')), null, {
      timeout: 10000,
    });
    await service.stop();
  } finally {
    await page.close();
    for (const socket of held) socket.destroy();
    await new Promise((done) => silent.close(done));
  }
});

// Runs each case of the client whose call settles before the service's answer arrives, on a
// blank page, and reports what each left: the outcome, the events that ended its script
// requests, and the client's globals once those requests are over.
async function settleBeforeTheAnswer(page, port) {
  await page.goto(`${site.url}/tests/browser/blank.html`);
  return page.evaluate(async (port) => {
    const { loadIdentity } = await import('/clients/js/src/kelvora.js');
    const errors = [];
    window.addEventListener('error', (event) => errors.push(event.message));
    // Each script element the client adds: the event that ends its request. The client
    // removes the element at once; its request goes on, and its events still fire.
    let ended = [];
    new MutationObserver((records) => {
      for (const node of records.flatMap((record) => [...record.addedNodes])) {
        if (!String(node.src).includes('/login/')) continue;
        ended.push(new Promise((done) => {
          node.addEventListener('load', () => done('load'));
          node.addEventListener('error', () => done('error'));
        }));
      }
    }).observe(document.head, { childList: true });
    const outcome = (call) => call.then((identity) => `port ${identity.port}`, (error) => error.code);
    const cases = {
      'aborted at 0 ms': async () => {
        const controller = new AbortController();
        const call = outcome(loadIdentity({ ports: [port], signal: controller.signal }));
        controller.abort();
        return [await call];
      },
      'timeoutMs 1': async () => [await outcome(loadIdentity({ ports: [port], timeoutMs: 1 }))],
      'AbortSignal.timeout(1)': async () => [await outcome(loadIdentity({ ports: [port], signal: AbortSignal.timeout(1) }))],
      // A component mounted twice, as React's StrictMode does: the clean-up aborts the first
      // call and the second starts at once.
      'aborted and started again': async () => {
        const controller = new AbortController();
        const first = outcome(loadIdentity({ ports: [port], signal: controller.signal }));
        controller.abort();
        return [await first, await outcome(loadIdentity({ ports: [port] }))];
      },
    };
    const results = {};
    for (const [name, run] of Object.entries(cases)) {
      ended = [];
      const outcomes = await run();
      const limit = new Promise((done) => setTimeout(() => done('still waiting after 10 s'), 10000));
      const events = await Promise.all(ended.map((event) => Promise.race([event, limit])));
      const globals = Object.keys(window).filter((key) => key.startsWith('__kelvora'));
      results[name] = { outcomes, events, globals };
    }
    return { results, errors };
  }, port);
}

test('a call that settles before its answer leaves no error in the page, and no global once its script has run', async (t) => {
  const service = newService();
  const port = await service.serve();
  t.after(() => service.stop());
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  const { results, errors } = await settleBeforeTheAnswer(page, port);
  t.diagnostic(JSON.stringify(results));
  assert.deepEqual({ pageErrors, errors }, { pageErrors: [], errors: [] });
  for (const [name, { outcomes, events, globals }] of Object.entries(results)) {
    assert.deepEqual(globals, [], `${name}: globals left after the scripts ended`);
    assert.ok(events.length > 0 && events.every((event) => event === 'load' || event === 'error'), `${name}: ${events}`);
    // A call with a time limit of 1 ms may still win the race on a fast machine.
    if (name.includes('aborted')) assert.equal(outcomes[0], 'ABORTED', name);
    else assert.ok(['TIMEOUT', 'ABORTED', `port ${port}`].includes(outcomes[0]), `${name}: ${outcomes[0]}`);
  }
  // The aborted calls' answers did arrive and run afterwards: the case this is about.
  assert.equal(results['aborted at 0 ms'].events[0], 'load');
  assert.deepEqual(results['aborted and started again'].outcomes, ['ABORTED', `port ${port}`]);
  assert.deepEqual(results['aborted and started again'].events, ['load', 'load']);
  await page.close();
});

test('the classic-script copy works on a page without modules, and beside the module under Trusted Types', async (t) => {
  const service = newService();
  const port = await service.serve();
  t.after(() => service.stop());
  const { md5 } = service.fingerprint();
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  const trustedTypes = "require-trusted-types-for 'script'; trusted-types kelvora";
  for (const csp of [null, trustedTypes]) {
    await page.goto(`${site.url}/tests/browser/classic.html${csp ? `?${new URLSearchParams({ csp })}` : ''}`);
    const result = await page.evaluate(async ({ port, both }) => {
      const read = (call) => call.then((identity) => identity.md5, (error) => `${error.code}: ${error.message}`);
      const classic = await read(Kelvora.loadIdentity({ ports: [port] }));
      const modules = document.querySelectorAll('script[type="module"]').length;
      if (!both) return { classic, modules };
      const copy = await import('/clients/js/src/kelvora.js');
      return { classic, modules, module: await read(copy.loadIdentity({ ports: [port] })) };
    }, { port, both: csp !== null });
    const expected = csp ? { classic: md5, modules: 0, module: md5 } : { classic: md5, modules: 0 };
    assert.deepEqual(result, expected, csp ?? 'no policy');
  }
  assert.deepEqual(pageErrors, []);
  await page.close();
});
