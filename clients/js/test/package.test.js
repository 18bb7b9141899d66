// The package as a customer gets it: its version, the copies in dist/, what `npm pack` puts in
// the tarball, and TypeScript projects and the command line that use the packed install.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import * as client from '../src/kelvora.js';
import { buildOutputs, readSources, GLOBAL_NAME } from '../scripts/build.js';

const PACKAGE = fileURLToPath(new URL('..', import.meta.url));
const REPO = join(PACKAGE, '../..');
const TSC = join(PACKAGE, 'node_modules/typescript/bin/tsc');
const REFERENCE =
  'KissLS4vMDEyM1tcXV5fYCorLC0uLzAxMjNbXF1eX2AeKiw0Kio0Kio0Kio0Kio0KiseKioqKioqKionKioqKicqKioqJyoqKionKioqKioqKioqKiorHiwoLSgqHiwqLC4nKisnKiwaKi00Ki40Ki8eNg==';
const json = (path) => JSON.parse(readFileSync(join(PACKAGE, path), 'utf8'));
// Without npm's update notice, whatever npm this is.
const NPM_ENV = { ...process.env, npm_config_update_notifier: 'false', npm_config_fund: 'false', npm_config_audit: 'false' };

test("the package's version is the service's", () => {
  const service = execFileSync('bash', [join(REPO, 'scripts/version.sh')], { encoding: 'utf8' }).trim();
  assert.equal(json('package.json').version, service, 'package.json: set it to NEW_VERSION of src/config.h');
  assert.equal(json('package-lock.json').version, service, 'package-lock.json: run npm install in clients/js');
});

test('the copies in dist/ are what scripts/build.js makes of the source', () => {
  const { source, declarations } = readSources();
  for (const [path, text] of Object.entries(buildOutputs(source, declarations))) {
    const committed = existsSync(join(PACKAGE, path)) ? readFileSync(join(PACKAGE, path), 'utf8') : null;
    assert.ok(committed === text, `${path} is out of date: run node clients/js/scripts/build.js`);
  }
});

test('the CommonJS and the classic-script copies have the API of the module and decode alike', () => {
  const expected = client.decodePayload(REFERENCE);
  const cjs = createRequire(import.meta.url)('../dist/kelvora.cjs');
  assert.deepEqual(Object.keys(cjs).sort(), Object.keys(client).sort());
  assert.deepEqual(cjs.decodePayload(REFERENCE), expected);

  // A classic script in a bare global scope: it must add exactly one global.
  const scope = vm.createContext({ atob, TextDecoder });
  const before_ = Object.keys(scope);
  vm.runInContext(readFileSync(join(PACKAGE, 'dist/kelvora.iife.js'), 'utf8'), scope);
  assert.deepEqual(Object.keys(scope).filter((key) => !before_.includes(key)), [GLOBAL_NAME]);
  const iife = scope[GLOBAL_NAME];
  assert.deepEqual(Object.keys(iife).sort(), Object.keys(client).sort());
  assert.equal(JSON.stringify(iife.decodePayload(REFERENCE)), JSON.stringify(expected));
});

// --- The packed package, installed into a fresh project ---

let work;
let packed;

before(() => {
  work = mkdtempSync(join(tmpdir(), 'kelvora-client-package-'));
  const [info] = JSON.parse(
    execFileSync('npm', ['pack', '--json', '--pack-destination', work], { cwd: PACKAGE, env: NPM_ENV, encoding: 'utf8' }),
  );
  packed = { file: join(work, info.filename), files: info.files.map((entry) => entry.path).sort() };
  const project = join(work, 'app');
  mkdirSync(project);
  writeFileSync(join(project, 'package.json'), '{ "name": "app", "private": true }\n');
  // The tarball holds everything; nothing is fetched.
  execFileSync('npm', ['install', '--offline', '--no-save', packed.file], { cwd: project, env: NPM_ENV, stdio: 'pipe' });
});

after(() => {
  if (work) rmSync(work, { recursive: true, force: true });
});

test('npm pack ships the module, its copies, the reader, the licence and the change log, and no tests', () => {
  assert.deepEqual(packed.files, [
    'CHANGELOG.md', 'LICENSE', 'README.md', 'bin/kelvora-identity.js', 'dist/kelvora.cjs', 'dist/kelvora.d.cts',
    'dist/kelvora.iife.js', 'lib/reader.js', 'package.json', 'src/kelvora.d.ts', 'src/kelvora.js',
  ]);
  assert.match(readFileSync(join(PACKAGE, 'LICENSE'), 'utf8'), /^MIT License/);
  assert.equal(json('package.json').license, 'MIT');
});

test('the reader runs from the packed install with npx', () => {
  const result = spawnSync('npx', ['--offline', 'kelvora-identity', '--help'], {
    cwd: join(work, 'app'), env: NPM_ENV, encoding: 'utf8',
  });
  assert.equal(result.status, 0, result.stderr);
  assert.match(result.stdout, /^Usage: kelvora-identity/);
});

// TypeScript projects with --strict that use the installed package: a browser project, a
// server-side ES module project without the DOM library, and a CommonJS project
// (--module node16), whose compiled output must also run.
const PROJECTS = {
  browser: {
    type: 'module',
    compilerOptions: { module: 'nodenext', lib: ['es2022', 'dom'] },
    source: `
      import { loadIdentity, KelvoraError, type Identity, type LoadOptions } from '@kelvora/client';
      const controller = new AbortController();
      const options: LoadOptions = { signal: controller.signal, document, ports: [55550], timeoutMs: 100 };
      try {
        const identity: Identity = await loadIdentity(options);
        const seen: [number, string, Date] = [identity.port, identity.mac, identity.date];
        console.log(seen);
      } catch (error) {
        if (error instanceof KelvoraError && error.code === 'BLOCKED') console.log(error.blockedBy);
      }
      // @ts-expect-error ports are numbers
      loadIdentity({ ports: ['55550'] });
      // With the DOM library, signal and document are its AbortSignal and Document.
      // @ts-expect-error not an AbortSignal
      loadIdentity({ signal: {} });
      // @ts-expect-error not a Document
      loadIdentity({ document: {} });
    `,
  },
  server: {
    type: 'module',
    compilerOptions: { module: 'nodenext', lib: ['es2022'] },
    source: `
      import { decodePayload, KelvoraError, type Payload, type KelvoraErrorCode } from '@kelvora/client';
      const payload: Payload = decodePayload(${JSON.stringify(REFERENCE)});
      const code: KelvoraErrorCode = 'BAD_BASE64';
      export const seen: [string, KelvoraErrorCode, Date] = [payload.md5, new KelvoraError(code, 'x').code, payload.date];
    `,
  },
  commonjs: {
    type: 'commonjs',
    compilerOptions: { module: 'node16', lib: ['es2022'], outDir: 'out' },
    run: true,
    source: `
      import { decodePayload, DEFAULT_PORTS } from '@kelvora/client';
      declare const console: { log(text: string): void }; // no DOM and no Node types here
      console.log(JSON.stringify({ mac: decodePayload(${JSON.stringify(REFERENCE)}).mac, ports: DEFAULT_PORTS }));
    `,
  },
};

test('strict TypeScript projects compile against the package: browser, no DOM, CommonJS', () => {
  assert.ok(existsSync(TSC), `TypeScript is missing: run npm ci in clients/js (make js-test does)`);
  for (const [name, { type, compilerOptions, source, run }] of Object.entries(PROJECTS)) {
    const dir = join(work, 'app', name);
    mkdirSync(dir);
    writeFileSync(join(dir, 'package.json'), JSON.stringify({ name, private: true, type }));
    writeFileSync(join(dir, 'index.ts'), source);
    const tsconfig = {
      compilerOptions: { strict: true, target: 'es2022', types: [], skipLibCheck: false, noEmit: !run, ...compilerOptions },
      files: ['index.ts'],
    };
    writeFileSync(join(dir, 'tsconfig.json'), JSON.stringify(tsconfig));
    const compiled = spawnSync(process.execPath, [TSC, '-p', dir], { encoding: 'utf8' });
    assert.equal(compiled.status, 0, `${name}: ${compiled.stdout}${compiled.stderr}`);
    if (run) {
      const output = execFileSync(process.execPath, [join(dir, 'out/index.js')], { encoding: 'utf8' });
      assert.deepEqual(JSON.parse(output), { mac: '02:00:00:00:00:01', ports: [...client.DEFAULT_PORTS] }, name);
    }
  }
});
