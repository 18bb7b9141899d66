// Makes the copies in dist/ from the one source, src/kelvora.js, and its declarations:
//   dist/kelvora.cjs       CommonJS, for require() and CommonJS TypeScript projects
//   dist/kelvora.d.cts     the declarations for it
//   dist/kelvora.iife.js   a classic script for pages without modules: one global, Kelvora
// The source is written so that this is plain text work: every export is an `export const`,
// `export function` or `export class` at the start of a line, and there are no imports.
// The copies are committed; `npm test` fails when they are not what this script makes.
//
// Usage: node scripts/build.js   (from clients/js or anywhere)
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const ROOT = new URL('../', import.meta.url);
export const GLOBAL_NAME = 'Kelvora';
const NOTICE = '// Made by scripts/build.js from src/kelvora.js: edit the source, then run the script.';

// Returns the names the module exports and its text without the `export` keywords.
function splitExports(source) {
  const names = [];
  const body = source.replace(/^export (const|function|class) ([A-Za-z_$][\w$]*)/gm, (_, kind, name) => {
    names.push(name);
    return `${kind} ${name}`;
  });
  const stray = /^\s*(?:export|import)\b.*$/m.exec(body);
  if (stray) throw new Error(`build: src/kelvora.js has a form this script does not convert: ${stray[0]}`);
  if (names.length === 0) throw new Error('build: src/kelvora.js exports nothing');
  return { names, body };
}

// Returns { relative path: text } of every file in dist/.
export function buildOutputs(source, declarations) {
  const { names, body } = splitExports(source);
  const list = names.join(', ');
  return {
    'dist/kelvora.cjs': `${NOTICE}\n'use strict';\n\n${body.trimEnd()}\n\nmodule.exports = { ${list} };\n`,
    'dist/kelvora.d.cts': `${NOTICE}\n${declarations}`,
    'dist/kelvora.iife.js':
      `${NOTICE}\n// A classic script: it defines the one global ${GLOBAL_NAME}, with the API of the module.\n` +
      // Not indented on purpose: a template literal over several lines would change.
      `var ${GLOBAL_NAME} = (function () {\n'use strict';\n\n${body.trimEnd()}\n\n` +
      `return Object.freeze({ ${list} });\n})();\n`,
  };
}

export function readSources() {
  return {
    source: readFileSync(new URL('src/kelvora.js', ROOT), 'utf8'),
    declarations: readFileSync(new URL('src/kelvora.d.ts', ROOT), 'utf8'),
  };
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const { source, declarations } = readSources();
  mkdirSync(new URL('dist/', ROOT), { recursive: true });
  for (const [path, text] of Object.entries(buildOutputs(source, declarations))) {
    writeFileSync(new URL(path, ROOT), text);
    console.log(`build: wrote ${path}`);
  }
}
