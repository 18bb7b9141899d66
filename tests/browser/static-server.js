// A small static file server for the example page and the client module it imports.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize, sep } from 'node:path';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

// Serves GET requests for files under `root` whose path starts with one of `prefixes`
// (e.g. "/examples/login-page/"); a path ending in "/" serves its index.html. For the
// browser test, a page asked for with `?csp=POLICY` comes with that Content-Security-Policy,
// and with `&nonce=N` its script elements carry that nonce. Resolves with the server and its
// URL once it listens on 127.0.0.1 at a free port.
export function startStaticServer(root, prefixes) {
  const server = createServer(async (request, response) => {
    const url = new URL(request.url, 'http://localhost');
    const path = decodeURIComponent(url.pathname);
    const file = normalize(join(root, path.endsWith('/') ? `${path}index.html` : path));
    const allowed =
      request.method === 'GET' &&
      prefixes.some((prefix) => path.startsWith(prefix)) &&
      file.startsWith(root + sep) &&
      !path.split('/').includes('..');
    if (!allowed) {
      response.writeHead(404).end();
      return;
    }
    try {
      let body = await readFile(file);
      const headers = {
        'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
        'Cache-Control': 'no-store',
      };
      const csp = url.searchParams.get('csp');
      const nonce = url.searchParams.get('nonce');
      if (csp !== null && extname(file) === '.html') {
        headers['Content-Security-Policy'] = csp;
        if (nonce !== null) body = body.toString('utf8').replaceAll('<script ', `<script nonce="${nonce}" `);
      }
      response.writeHead(200, headers);
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      resolve({ server, url: `http://127.0.0.1:${server.address().port}` });
    });
  });
}
