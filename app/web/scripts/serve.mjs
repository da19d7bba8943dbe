// Serves the built pages the way the shell's page store does, for the browser tests and for a
// look at the pages in a browser:
//   node scripts/serve.mjs [port]        (then open http://127.0.0.1:<port>/index.html)
// The files are read once into a map keyed by "/" + their path below dist/. Only the address's
// path picks the file (the query stays for the page script); a path that names no file, "/"
// and folders get the page; each file has the content type of its kind; the page alone comes
// with the content security policy.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, relative, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

export const DIST = fileURLToPath(new URL('../dist/', import.meta.url));

// The policy the shell sends with the page. The shell's bridge is a WebKit script message
// handler, which has no network origin, so default-src names none beside 'self' and ipc:; the
// shell's own script is a user script, which the policy does not govern, so no script-src is
// added and scripts fall under default-src.
export const PAGE_POLICY = "default-src 'self' ipc:; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

const CONTENT_TYPES = {
  '.html': 'text/html',
  '.css': 'text/css',
  '.js': 'text/javascript',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain',
};

function listFiles(folder) {
  const files = [];
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) files.push(...listFiles(path));
    else files.push(path);
  }
  return files;
}

export function loadPageStore(root = DIST) {
  const store = new Map();
  for (const path of listFiles(root)) {
    store.set('/' + relative(root, path).split(sep).join('/'), readFileSync(path));
  }
  if (!store.has('/index.html')) throw new Error(`no index.html in ${root}: build the pages first`);
  return store;
}

// The answer for one request path: the file's key, its bytes and its headers.
export function answer(store, rawPath) {
  let path;
  try {
    path = decodeURIComponent(new URL(rawPath, 'http://page.invalid').pathname);
  } catch {
    path = '/';
  }
  const key = store.has(path) ? path : '/index.html';
  const headers = { 'Content-Type': CONTENT_TYPES[extname(key)] ?? 'application/octet-stream' };
  if (key.endsWith('.html')) headers['Content-Security-Policy'] = PAGE_POLICY;
  return { key, body: store.get(key), headers };
}

export function startPageServer({ root = DIST, port = 0, host = '127.0.0.1' } = {}) {
  const store = loadPageStore(root);
  const server = createServer((req, res) => {
    const { body, headers } = answer(store, req.url ?? '/');
    res.writeHead(200, { ...headers, 'Content-Length': body.length, 'Cache-Control': 'no-store' });
    res.end(req.method === 'HEAD' ? undefined : body);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      const { port: bound } = server.address();
      resolve({
        url: `http://${host}:${bound}`,
        close: () => new Promise((done) => server.close(() => done())),
      });
    });
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const port = Number(process.argv[2] ?? 5174);
  startPageServer({ port }).then(({ url }) => console.log(`pages at ${url}/index.html`));
}
