// Serves the built dist/ on 127.0.0.1 the way the shell serves the embedded table: exact paths,
// the page as the fall-back, and the policy header on the page.
import http from 'node:http';
import { readFile, readdir } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { policyWithHashes, scriptHash } from './policy.mjs';

export const DIST = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../dist');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.json': 'application/json',
};

async function listFiles(dir, prefix = '') {
  const out = new Map();
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const rel = `${prefix}/${entry.name}`;
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) for (const [k, v] of await listFiles(full, rel)) out.set(k, v);
    else out.set(rel, await readFile(full));
  }
  return out;
}

export async function startServer() {
  const files = await listFiles(DIST);
  const bundle = [...files.keys()].find((k) => /^\/assets\/index-.*\.js$/.test(k));
  if (!files.has('/index.html') || !files.has('/theme-init.js') || !bundle) {
    throw new Error(`dist is incomplete: run the build first (${DIST})`);
  }
  const policy = policyWithHashes([scriptHash(files.get('/theme-init.js')), scriptHash(files.get(bundle))]);
  const requested = [];

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let key = decodeURIComponent(url.pathname);
    requested.push(key);
    if (key === '/') key = '/index.html';
    if (!files.has(key)) key = files.has(`${key}.html`) ? `${key}.html` : files.has(`${key}/index.html`) ? `${key}/index.html` : '/index.html';
    const ext = path.extname(key);
    const headers = { 'Content-Type': TYPES[ext] ?? 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (ext === '.html') headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers);
    res.end(files.get(key));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    policy,
    files,
    requested,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
