import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadIdentity, KelvoraError } from '../src/kelvora.js';

const REFERENCE =
  'KissLS4vMDEyM1tcXV5fYCorLC0uLzAxMjNbXF1eX2AeKiw0Kio0Kio0Kio0Kio0KiseKioqKioqKionKioqKicqKioqJyoqKionKioqKioqKioqKiorHiwoLSgqHiwqLC4nKisnKiwaKi00Ki40Ki8eNg==';

// A document just big enough for loadIdentity. `answer(port, callbackName)` decides what a
// script request does: 'refused' fires error, 'silent' never answers (until `drain`),
// 'foreign' loads without calling back, 'csp' (or 'csp-report') fires an enforced (or
// report-only) policy violation and then error, { after: ms, answer } answers later, any other
// string calls the callback with it and then fires load. As in a browser, a script whose
// element was removed still runs and fires its events; a call of a name that is not a function
// (a ReferenceError in a page) is recorded in `missing`. `window` may add navigator,
// isSecureContext, trustedTypes. `stringSrcThrows` makes assigning a string to src throw as
// under Trusted Types.
function fakeDocument(answer, { window = {}, stringSrcThrows = false } = {}) {
  const requests = [];
  const listeners = new Set();
  const missing = [];
  const silent = new Set();
  let outstanding = 0;
  let idle = null;
  const settle = () => {
    outstanding -= 1;
    if (outstanding === 0) idle?.();
  };
  const respond = (script, url, callback, result) => {
    if (result === 'silent') {
      silent.add(script);
      return;
    }
    if (typeof result === 'object') {
      outstanding += 1;
      setTimeout(() => {
        respond(script, url, callback, result.answer);
        settle();
      }, result.after);
      return;
    }
    outstanding += 1;
    setTimeout(() => {
      if (result === 'csp' || result === 'csp-report') {
        const event = {
          blockedURI: url,
          effectiveDirective: 'script-src-elem',
          disposition: result === 'csp' ? 'enforce' : 'report',
        };
        for (const listener of listeners) listener(event);
      }
      if (result === 'refused' || result === 'csp' || result === 'csp-report') {
        script.onerror?.();
      } else {
        if (result !== 'foreign') {
          if (typeof window[callback] === 'function') window[callback](result);
          else missing.push(callback);
        }
        script.onload?.();
      }
      settle();
    }, 1);
  };
  const head = {
    scripts: new Set(),
    appendChild(script) {
      this.scripts.add(script);
      const url = new URL(String(script.src));
      const callback = url.searchParams.get('callback');
      requests.push({ port: Number(url.port), host: url.hostname, path: url.pathname, callback });
      respond(script, url.href, callback, answer(Number(url.port), callback));
    },
  };
  const document = {
    defaultView: window,
    head,
    addEventListener(type, listener) {
      if (type === 'securitypolicyviolation') listeners.add(listener);
    },
    removeEventListener(type, listener) {
      listeners.delete(listener);
    },
    createElement(tag) {
      assert.equal(tag, 'script');
      let src = '';
      const element = {
        get src() { return src; },
        set src(value) {
          if (stringSrcThrows && typeof value === 'string') {
            throw new TypeError("This document requires 'TrustedScriptURL' assignment.");
          }
          src = String(value);
        },
        remove: () => head.scripts.delete(element),
      };
      return element;
    },
  };
  // Waits for every answer still on its way, then ends the silent requests as a browser
  // finally gives up on them.
  const drain = async () => {
    if (outstanding > 0) await new Promise((done) => { idle = done; });
    for (const script of silent) script.onerror?.();
    silent.clear();
  };
  return { document, window, head, requests, listeners, missing, drain };
}

// Once every request has ended: no element, global or listener of the call is left, and no
// answer called a name that was gone.
async function assertCleanedUp(fake) {
  const { window, head, listeners, missing } = fake;
  assert.equal(head.scripts.size, 0, 'script elements left in the document');
  assert.equal(listeners.size, 0, 'violation listener left behind');
  await fake.drain();
  assert.deepEqual(missing, [], 'an answer called a callback that was gone');
  assert.deepEqual(Object.keys(window).filter((key) => key.startsWith('__kelvora')), [], 'global callbacks left behind');
}

function assertKelvoraError(error, expected, name) {
  assert.ok(error instanceof KelvoraError, `${name}: ${error}`);
  assert.equal(error.code, expected.code, `${name}: ${error.message}`);
  if (expected.text) assert.match(error.message, expected.text, name);
  if ('blockedBy' in expected) assert.equal(error.blockedBy, expected.blockedBy, name);
  if ('cause' in expected) assert.equal(error.cause, expected.cause, name);
  return true;
}

test('tries the ports in order until the service answers', async () => {
  const fake = fakeDocument((port) =>
    port === 55550 ? 'refused' : port === 55580 ? 'foreign' : REFERENCE,
  );
  const identity = await loadIdentity({ document: fake.document });
  assert.equal(identity.port, 55610);
  assert.equal(identity.mac, '02:00:00:00:00:01');
  assert.equal(identity.md5, '0123456789abcdef0123456789abcdef');
  assert.deepEqual(identity.date, new Date('2024-01-02T03:04:05Z'));
  assert.deepEqual(
    fake.requests.map((r) => `${r.host}:${r.port}${r.path}`),
    ['127.0.0.1:55550/login/', '127.0.0.1:55580/login/', '127.0.0.1:55610/login/'],
  );
  for (const { callback } of fake.requests) assert.match(callback, /^[A-Za-z0-9_$.]+$/);
  await assertCleanedUp(fake);
});

test('every attempt of every call gets its own callback name', async () => {
  const fake = fakeDocument((port) => (port === 55550 ? 'refused' : REFERENCE));
  await Promise.all([1, 2, 3].map(() => loadIdentity({ document: fake.document })));
  assert.equal(fake.requests.length, 6);
  assert.equal(new Set(fake.requests.map((r) => r.callback)).size, 6);
  await assertCleanedUp(fake);
});

test('a port that does not answer in time no longer holds up the next one', async () => {
  const cases = [
    // Something on 55550 accepts and never answers: the service on 55580 still answers.
    { name: 'silent first port', answer: (port) => (port === 55550 ? 'silent' : REFERENCE), port: 55580 },
    // The first port is only slow: it stays open while the others are tried, and it wins.
    {
      name: 'slow first port',
      answer: (port) => (port === 55550 ? { after: 60, answer: REFERENCE } : 'refused'),
      port: 55550,
    },
  ];
  for (const { name, answer, port } of cases) {
    const fake = fakeDocument(answer);
    const identity = await loadIdentity({ document: fake.document, attemptTimeoutMs: 20, timeoutMs: 5000 });
    assert.equal(identity.port, port, name);
    await assertCleanedUp(fake);
  }
});

test('fails clearly when the service is unavailable, silent or broken', async () => {
  const cases = [
    { name: 'nothing listens', answer: () => 'refused', code: 'UNAVAILABLE', text: /not running, or blocked by the browser/ },
    { name: 'no answer', answer: () => 'silent', code: 'TIMEOUT', text: /did not answer within 50 ms.*55550, 55580/ },
    { name: 'malformed payload', answer: () => 'not base64!', code: 'BAD_BASE64', text: /Base64/ },
  ];
  for (const { name, answer, ...expected } of cases) {
    const fake = fakeDocument(answer);
    await assert.rejects(
      loadIdentity({ document: fake.document, timeoutMs: 50, attemptTimeoutMs: 10 }),
      (error) => assertKelvoraError(error, expected, name),
    );
    await assertCleanedUp(fake);
  }
});

test('tells a page or browser rule that stops the script from a service that is not there', async () => {
  const permissions = (state) => ({
    navigator: { permissions: { query: async ({ name }) => ({ name, state }) } },
  });
  const cases = [
    {
      name: 'Content-Security-Policy',
      answer: (port) => (port === 55550 ? 'csp' : 'refused'),
      code: 'BLOCKED', blockedBy: 'content-security-policy',
      text: /Content-Security-Policy \(script-src-elem\) blocked .*http:\/\/127\.0\.0\.1:55550\/login\/.*script-src/,
    },
    { name: 'report-only policy', answer: () => 'csp-report', code: 'UNAVAILABLE' },
    {
      name: 'Trusted Types',
      answer: () => REFERENCE,
      options: { stringSrcThrows: true },
      code: 'BLOCKED', blockedBy: 'trusted-types', text: /trusted-types directive/,
    },
    {
      name: 'Local Network Access denied',
      answer: () => 'refused',
      options: { window: permissions('denied') },
      code: 'BLOCKED', blockedBy: 'local-network-access', text: /site settings/,
    },
    {
      name: 'Local Network Access from a plain-http page',
      answer: () => 'refused',
      options: { window: { ...permissions('denied'), isSecureContext: false } },
      code: 'BLOCKED', blockedBy: 'local-network-access', text: /Serve the page over https/,
    },
    {
      name: 'Local Network Access not decided',
      answer: () => 'refused',
      options: { window: permissions('prompt') },
      code: 'UNAVAILABLE', text: /not running, or blocked by the browser/,
    },
  ];
  for (const { name, answer, options, ...expected } of cases) {
    const fake = fakeDocument(answer, options);
    await assert.rejects(loadIdentity({ document: fake.document }), (error) => {
      assertKelvoraError(error, expected, name);
      if (expected.blockedBy === 'trusted-types') assert.ok(error.cause instanceof TypeError, name);
      if (expected.blockedBy === 'content-security-policy') assert.equal(error.cause.disposition, 'enforce', name);
      return true;
    });
    await assertCleanedUp(fake);
  }
});

test('an aborted call rejects with the reason as cause and leaves nothing behind', async () => {
  const reason = new Error('the user left the page');
  const before = fakeDocument(() => REFERENCE);
  await assert.rejects(
    loadIdentity({ document: before.document, signal: AbortSignal.abort(reason) }),
    (error) => assertKelvoraError(error, { code: 'ABORTED', cause: reason }, 'aborted before'),
  );
  assert.equal(before.requests.length, 0, 'no request once aborted');

  const during = fakeDocument((port) => (port === 55550 ? 'silent' : 'refused'));
  const controller = new AbortController();
  const pending = loadIdentity({ document: during.document, signal: controller.signal });
  assert.equal(during.head.scripts.size, 1);
  controller.abort(reason);
  await assert.rejects(pending, (error) => assertKelvoraError(error, { code: 'ABORTED', cause: reason }, 'aborted during'));
  await assertCleanedUp(during);
});

test('an answer that arrives after the call settled is dropped without an error', async () => {
  const late = { after: 10, answer: REFERENCE };
  const cases = [
    {
      name: 'aborted at once',
      run: async (document) => {
        const controller = new AbortController();
        const pending = loadIdentity({ document, signal: controller.signal });
        controller.abort();
        await assert.rejects(pending, { code: 'ABORTED' });
      },
    },
    {
      name: 'timed out',
      run: (document) => assert.rejects(loadIdentity({ document, timeoutMs: 1 }), { code: 'TIMEOUT' }),
    },
    {
      // A component mounted twice (React's StrictMode): the first call is aborted in the
      // clean-up and a second one starts at once; its answer counts, the first one's does not.
      name: 'aborted and started again',
      run: async (document) => {
        const first = new AbortController();
        const aborted = assert.rejects(loadIdentity({ document, signal: first.signal }), { code: 'ABORTED' });
        first.abort();
        const identity = await loadIdentity({ document });
        assert.equal(identity.port, 55550);
        await aborted;
      },
    },
  ];
  for (const { name, run } of cases) {
    // The first request's answer comes last.
    let requests = 0;
    const fake = fakeDocument(() => ((requests += 1) === 1 ? { ...late, after: 60 } : late));
    await run(fake.document);
    // The late answer is still on its way; its name must still be callable.
    assert.ok(
      Object.keys(fake.window).some((key) => key.startsWith('__kelvora')),
      `${name}: the stand-in should wait for the late answer`,
    );
    await assertCleanedUp(fake);
  }
});

test('two copies of the client on a Trusted Types page share one policy that passes only its own URLs', async () => {
  const created = [];
  // As the browser does without 'allow-duplicates': a second policy of a name is refused.
  const trustedTypes = {
    createPolicy(name, rules) {
      if (created.some((policy) => policy.name === name)) throw new TypeError(`Policy with name "${name}" already exists.`);
      const policy = {
        name,
        createScriptURL: (url) => {
          const trusted = rules.createScriptURL(url);
          return { toString: () => trusted };
        },
      };
      created.push(policy);
      return policy;
    },
  };
  const fake = fakeDocument(() => REFERENCE, { window: { trustedTypes }, stringSrcThrows: true });
  const copy = await import('../src/kelvora.js?second-copy');
  assert.notEqual(copy.loadIdentity, loadIdentity);
  for (const load of [loadIdentity, copy.loadIdentity]) {
    assert.equal((await load({ document: fake.document })).port, 55550);
  }
  assert.deepEqual(created.map((policy) => policy.name), ['kelvora']);
  for (const url of ['https://cdn.example/x.js', 'http://127.0.0.1:55550/login/?callback=a&b=c']) {
    assert.throws(() => created[0].createScriptURL(url), TypeError, url);
  }
  await assertCleanedUp(fake);
});

test('rejects options that would make a bad URL or a call that never ends', async () => {
  const fake = fakeDocument(() => REFERENCE);
  for (const options of [
    { ports: [] },
    { ports: [0] },
    { ports: ['55550'] },
    { host: 'evil.example/x?' },
    { host: 'a b' },
    { timeoutMs: 0 },
    { attemptTimeoutMs: -1 },
    { signal: {} },
    { signal: null },
  ]) {
    await assert.rejects(loadIdentity({ document: fake.document, ...options }), {
      code: 'BAD_ARGUMENT',
    }, JSON.stringify(options));
  }
  await assert.rejects(loadIdentity({ document: undefined }), { code: 'NO_DOCUMENT' });
  assert.equal(fake.requests.length, 0);
});
