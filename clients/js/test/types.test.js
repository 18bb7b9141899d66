import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import * as client from '../src/kelvora.js';

const read = (name) => readFileSync(new URL(`../src/${name}`, import.meta.url), 'utf8');

// The declarations are written by hand: they must name what the module exports and every
// error code it can raise.
test('the type declarations stay in step with the module', () => {
  const declarations = read('kelvora.d.ts');
  const declared = [...declarations.matchAll(/^export (?:const|function|class) (\w+)/gm)].map((m) => m[1]);
  assert.deepEqual(declared.sort(), Object.keys(client).sort());

  const union = /export type KelvoraErrorCode =([^;]*);/.exec(declarations)[1];
  const declaredCodes = [...union.matchAll(/'([A-Z_]+)'/g)].map((m) => m[1]);
  const raisedCodes = [...new Set([...read('kelvora.js').matchAll(/new KelvoraError\(\s*'([A-Z_]+)'/g)].map((m) => m[1]))];
  assert.deepEqual(declaredCodes.sort(), raisedCodes.sort());
});
