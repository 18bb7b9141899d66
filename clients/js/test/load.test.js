import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadIdentity, KelvoraError } from '../src/kelvora.js';

const REFERENCE =
  'KissLS4vMDEyM1tcXV5fYCorLC0uLzAxMjNbXF1eX2AeKiw0Kio0Kio0Kio0Kio0KiseKioqKioqKionKioqKicqKioqJyoqKionKioqKioqKioqKiorHiwoLSgqHiwqLC4nKisnKiwaKi00Ki40Ki8eNg==';

// A document just big enough for loadIdentity. `answer(port, callbackName)` decides what a
// script request does: 'refused' fires error, 'silent' never answers, 'foreign' loads without
// calling back, any other string calls the callback with it and then fires load.
function fakeDocument(answer) {
  const window = {};
  const requests = [];
  const head = {
    scripts: new Set(),
    appendChild(script) {
      this.scripts.add(script);
      const url = new URL(script.src);
      const callback = url.searchParams.get('callback');
      requests.push({ port: Number(url.port), host: url.hostname, path: url.pathname, callback });
      const result = answer(Number(url.port), callback);
      if (result === 'silent') return;
      setTimeout(() => {
        if (result === 'refused') {
          script.onerror?.();
          return;
        }
        if (result !== 'foreign') window[callback]?.(result);
        script.onload?.();
      }, 1);
    },
  };
  const document = {
    defaultView: window,
    head,
    createElement(tag) {
      assert.equal(tag, 'script');
      const element = { src: '' };
      element.remove = () => head.scripts.delete(element);
      return element;
    },
  };
  return { document, window, head, requests };
}

function assertCleanedUp({ window, head }) {
  assert.equal(head.scripts.size, 0, 'script elements left in the document');
  assert.deepEqual(Object.keys(window), [], 'global callbacks left behind');
}

test('tries the ports in order until the service answers', async () => {
  const fake = fakeDocument((port) =>
    port === 55550 ? 'refused' : port === 55580 ? 'foreign' : REFERENCE,
  );
  const identity = await loadIdentity({ document: fake.document });
  assert.equal(identity.port, 55610);
  assert.equal(identity.mac, '02:00:00:00:00:01');
  assert.equal(identity.md5, '0123456789abcdef0123456789abcdef');
  assert.deepEqual(
    fake.requests.map((r) => `${r.host}:${r.port}${r.path}`),
    ['127.0.0.1:55550/login/', '127.0.0.1:55580/login/', '127.0.0.1:55610/login/'],
  );
  const names = new Set(fake.requests.map((r) => r.callback));
  assert.equal(names.size, 1, 'one callback name per call');
  assert.match([...names][0], /^[A-Za-z0-9_$.]+$/);
  assertCleanedUp(fake);
});

test('every call gets its own callback name', async () => {
  const fake = fakeDocument(() => REFERENCE);
  await Promise.all([1, 2, 3].map(() => loadIdentity({ document: fake.document })));
  assert.equal(new Set(fake.requests.map((r) => r.callback)).size, 3);
  assertCleanedUp(fake);
});

test('fails clearly when the service is unavailable, silent or broken', async () => {
  const cases = [
    { name: 'nothing listens', answer: () => 'refused', code: 'UNAVAILABLE', text: /not running/ },
    { name: 'no answer', answer: () => 'silent', code: 'TIMEOUT', text: /did not answer within 50 ms/ },
    { name: 'malformed payload', answer: () => 'not base64!', code: 'BAD_BASE64', text: /Base64/ },
  ];
  for (const { name, answer, code, text } of cases) {
    const fake = fakeDocument(answer);
    await assert.rejects(
      loadIdentity({ document: fake.document, timeoutMs: 50 }),
      (error) => {
        assert.ok(error instanceof KelvoraError, name);
        assert.equal(error.code, code, `${name}: ${error.message}`);
        assert.match(error.message, text, name);
        return true;
      },
    );
    assertCleanedUp(fake);
  }
});

test('rejects options that would make a bad URL', async () => {
  const fake = fakeDocument(() => REFERENCE);
  for (const options of [
    { ports: [] },
    { ports: [0] },
    { ports: ['55550'] },
    { host: 'evil.example/x?' },
    { host: 'a b' },
    { timeoutMs: 0 },
  ]) {
    await assert.rejects(loadIdentity({ document: fake.document, ...options }), {
      code: 'BAD_ARGUMENT',
    });
  }
  await assert.rejects(loadIdentity({ document: undefined }), { code: 'NO_DOCUMENT' });
  assert.equal(fake.requests.length, 0);
});
