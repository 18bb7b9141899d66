import { test } from 'node:test';
import assert from 'node:assert/strict';
import { decodePayload, KelvoraError } from '../src/kelvora.js';

// The service's side: shift every code point but the last down by the seed, UTF-8, Base64.
function encode(payload) {
  const chars = Array.from(payload);
  const seed = Number(chars[chars.length - 1]);
  const shifted = chars.map((c, i) =>
    i === chars.length - 1 ? c : String.fromCodePoint(c.codePointAt(0) - seed),
  );
  return Buffer.from(shifted.join(''), 'utf8').toString('base64');
}

const MD5 = '0123456789abcdef0123456789abcdef';
const TIME = '2024-01-02 03:04:05';
const DATE = new Date(Date.UTC(2024, 0, 2, 3, 4, 5));

test('decodes the reference answer of the service', () => {
  const arg =
    'KissLS4vMDEyM1tcXV5fYCorLC0uLzAxMjNbXF1eX2AeKiw0Kio0Kio0Kio0Kio0KiseKioqKioqKionKioqKicqKioqJyoqKionKioqKioqKioqKiorHiwoLSgqHiwqLC4nKisnKiwaKi00Ki40Ki8eNg==';
  assert.deepEqual(decodePayload(arg), {
    md5: MD5,
    mac: '02:00:00:00:00:01',
    uuid: '00000000-0000-0000-0000-000000000001',
    version: '2.3.0',
    time: TIME,
    date: DATE,
    seed: 6,
  });
});

test('decodes every seed and empty or unusual identity values', () => {
  const cases = [
    { mac: '02:00:00:00:00:01', uuid: 'A1B2C3D4-0000-1111-2222-333344445555', seed: 1 },
    { mac: '', uuid: 'A1B2C3D4-0000-1111-2222-333344445555', seed: 2 },
    { mac: 'aa:bb:cc:dd:ee:ff', uuid: '', seed: 3 },
    { mac: '', uuid: '', seed: 4 },
    // Characters beyond ASCII are shifted as code points, not as bytes or UTF-16 units.
    { mac: '0a:0b:0c:0d:0e:0f', uuid: 'Gerät-é-\u{1F600}', seed: 5 },
    { mac: '0a:0b:0c:0d:0e:0f', uuid: '\u{E007}\u{10FFFF}', seed: 6 },
    { mac: '0a:0b:0c:0d:0e:0f', uuid: 'uuid with "quotes" and \\', seed: 7 },
  ];
  for (const { mac, uuid, seed } of cases) {
    const payload = `${MD5}$${mac}$${uuid}$2.3.0$${TIME}$${seed}`;
    assert.deepEqual(
      decodePayload(encode(payload)),
      { md5: MD5, mac, uuid, version: '2.3.0', time: TIME, date: DATE, seed },
      `payload ${JSON.stringify(payload)}`,
    );
  }
});

test('rejects malformed payloads with a clear error', () => {
  const b64 = (bytes) => Buffer.from(bytes).toString('base64');
  const good = `${MD5}$02:00:00:00:00:01$U$2.3.0$${TIME}$`;
  const cases = [
    { name: 'not a string', arg: 42, code: 'BAD_ARGUMENT' },
    { name: 'empty', arg: '', code: 'BAD_SEED' },
    { name: 'characters outside the alphabet', arg: 'KissLS4v*DEy', code: 'BAD_BASE64' },
    { name: 'URL-safe alphabet', arg: 'KissLS4v_-Ey', code: 'BAD_BASE64' },
    { name: 'missing padding', arg: 'KissLS4vMA', code: 'BAD_BASE64' },
    { name: 'line break', arg: 'KissLS4v\nMDEy', code: 'BAD_BASE64' },
    { name: 'invalid UTF-8', arg: b64([0x2a, 0xff, 0x2b, 0x36]), code: 'BAD_UTF8' },
    { name: 'UTF-8 surrogate', arg: b64([0xed, 0xa0, 0x80, 0x36]), code: 'BAD_UTF8' },
    { name: 'seed 0', arg: b64(Buffer.from(`${good}0`)), code: 'BAD_SEED' },
    { name: 'seed 8', arg: b64(Buffer.from('abc8')), code: 'BAD_SEED' },
    { name: 'no seed digit', arg: b64(Buffer.from('abcd')), code: 'BAD_SEED' },
    { name: 'shifted beyond U+10FFFF', arg: b64(Buffer.from('\u{10FFFF}1')), code: 'BAD_CODE_POINT' },
    { name: 'shifted into surrogates', arg: b64(Buffer.from('\u{D7FF}2')), code: 'BAD_CODE_POINT' },
    { name: 'five fields', arg: encode(`${MD5}$mac$2.3.0$${TIME}$3`), code: 'BAD_FIELDS' },
    { name: 'seven fields', arg: encode(`${MD5}$mac$u$u$2.3.0$${TIME}$3`), code: 'BAD_FIELDS' },
    { name: 'bad digest', arg: encode(`${MD5.toUpperCase()}$m$u$2.3.0$${TIME}$3`), code: 'BAD_FIELDS' },
    { name: 'bad time', arg: encode(`${MD5}$m$u$2.3.0$2024-01-02T03:04:05$3`), code: 'BAD_FIELDS' },
    { name: 'no such day', arg: encode(`${MD5}$m$u$2.3.0$2024-02-30 03:04:05$3`), code: 'BAD_FIELDS' },
    { name: 'hour 24', arg: encode(`${MD5}$m$u$2.3.0$2024-01-02 24:00:00$3`), code: 'BAD_FIELDS' },
  ];
  for (const { name, arg, code } of cases) {
    assert.throws(
      () => decodePayload(arg),
      (error) => {
        assert.ok(error instanceof KelvoraError, `${name}: ${error}`);
        assert.equal(error.code, code, `${name}: ${error.message}`);
        assert.match(error.message, /^Kelvora payload /, name);
        return true;
      },
      name,
    );
  }
});
