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
// (e.g. "/examples/login-page/"); a path ending in "/" serves its index.html. Resolves
// with the server and its URL once it listens on 127.0.0.1 at a free port.
export function startStaticServer(root, prefixes) {
  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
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
      const body = await readFile(file);
      response.writeHead(200, {
        'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
        'Cache-Control': 'no-store',
      });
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
