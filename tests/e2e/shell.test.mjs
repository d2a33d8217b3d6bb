// Drives the real mirvek-cashlogy-agent headless through the DevTools protocol.
// MIRVEK_APP names the executable (default: ../../build/src/shell/mirvek-cashlogy-agent).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

const here = path.dirname(fileURLToPath(import.meta.url));
const APP = path.resolve(process.env.MIRVEK_APP ?? path.join(here, '../../build/src/shell/mirvek-cashlogy-agent'));
const START_TIMEOUT_MS = 60_000;

let root;
let env;
let app;
let appExit;
let cdp;
let debugPort;
let argvPort;
const dataDir = () => path.join(root, 'programdata', 'Mirvek', 'Trevalcor');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, probe, timeoutMs) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await delay(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

class Cdp {
  constructor(ws) {
    this.ws = ws;
    this.next = 1;
    this.waiting = new Map();
    ws.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      const w = msg.id && this.waiting.get(msg.id);
      if (!w) return;
      this.waiting.delete(msg.id);
      if (msg.error) w.reject(new Error(JSON.stringify(msg.error)));
      else w.resolve(msg.result);
    });
  }
  static async connect(url) {
    const ws = new WebSocket(url);
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
    return new Cdp(ws);
  }
  send(method, params = {}) {
    const id = this.next++;
    this.ws.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => this.waiting.set(id, { resolve, reject }));
  }
  // Evaluates in the page and returns the value; an exception in the page fails the test.
  async eval(expression) {
    // Evaluation from DevTools would otherwise be exempt from the page's policy on eval.
    const r = await this.send('Runtime.evaluate', {
      expression, awaitPromise: true, returnByValue: true, allowUnsafeEvalBlockedByCSP: false });
    if (r.exceptionDetails) throw new Error(`page threw: ${JSON.stringify(r.exceptionDetails)}`);
    return r.result.value;
  }
  close() { this.ws.close(); }
}

before(async () => {
  assert.ok(fs.existsSync(APP), `executable not found: ${APP} (set MIRVEK_APP)`);
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'mirvek-e2e-'));
  for (const d of ['programdata', 'home', 'data', 'config', 'cache']) fs.mkdirSync(path.join(root, d));
  fs.mkdirSync(path.join(root, 'run'), { mode: 0o700 });
  // Keep every server address on loopback: the agent's own push must never leave the machine.
  fs.mkdirSync(dataDir(), { recursive: true });
  fs.writeFileSync(path.join(dataDir(), 'config.json'),
    JSON.stringify({
      destination: { apiUrl: 'http://127.0.0.1:9' },
      // Neither is applied at start: the window shows and nothing is registered.
      system: { startMinimized: true, autostart: true },
    }, null, 2));
  debugPort = await freePort();
  argvPort = await freePort();
  env = {
    PATH: process.env.PATH,
    HOME: path.join(root, 'home'),
    PROGRAMDATA: path.join(root, 'programdata'),
    XDG_RUNTIME_DIR: path.join(root, 'run'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    TZ: 'UTC',
    QT_QPA_PLATFORM: 'offscreen',
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
  };
  // Switches on the command line must reach neither Qt nor Chromium.
  app = spawn(APP, [`--remote-debugging-port=${argvPort}`, '--disable-web-security'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  app.stdout.on('data', (d) => { output += d; });
  app.stderr.on('data', (d) => { output += d; });
  appExit = new Promise((resolve) => app.once('exit', (code, signal) => resolve({ code, signal, output })));
  app.once('exit', (code) => { if (code !== null && code !== 0) console.error(output); });

  const target = await until('the app page in DevTools', async () => {
    const list = await (await fetch(`http://127.0.0.1:${debugPort}/json/list`)).json();
    return list.find((t) => t.type === 'page' && t.url.startsWith('mirvek://localhost/'));
  }, START_TIMEOUT_MS);
  cdp = await Cdp.connect(target.webSocketDebuggerUrl);
  await until('the page to finish loading', () => cdp.eval(
    "document.readyState === 'complete' && typeof window.__MIRVEK_INTERNALS__ === 'object'"), START_TIMEOUT_MS);
});

after(async () => {
  cdp?.close();
  if (app && app.exitCode === null) {
    app.kill('SIGKILL');
    await appExit;
  }
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('the page comes from mirvek://localhost with the policy first in its head', async () => {
  assert.equal(await cdp.eval('location.href'), 'mirvek://localhost/index.html');
  const meta = await cdp.eval(`(() => {
    const m = document.head.firstElementChild;
    return m && m.tagName === 'META' ? [m.httpEquiv, m.content] : null; })()`);
  assert.ok(meta, 'first element of the head is a meta tag');
  assert.equal(meta[0], 'Content-Security-Policy');
  assert.match(meta[1], /^default-src 'self'; connect-src 'self' ipc: http:\/\/ipc\.localhost https:\/\/\S+ https:\/\/\S+; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}='){2,}; object-src 'none'; base-uri 'self'$/);
  // The page's own module script ran under the policy.
  assert.equal(await cdp.eval("document.querySelector('script[type=module]') !== null && document.body.innerText.trim().length > 0"), true);
});

test('stored start-minimized and start-at-login settings are not applied at start', async () => {
  assert.equal(await cdp.eval('document.visibilityState'), 'visible');
  assert.equal(await cdp.eval("window.__MIRVEK_INTERNALS__.invoke('autostart_enabled')"), false);
});

test('the policy blocks an inline script and string evaluation', async () => {
  const inline = await cdp.eval(`(() => {
    window.__inlineRan = false;
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true';
    document.head.appendChild(s);
    return window.__inlineRan; })()`);
  assert.equal(inline, false);
  const evaluated = await cdp.eval(`(() => {
    const out = [];
    try { out.push(eval('1 + 1')); } catch (e) { out.push(e.name); }
    try { out.push(new Function('return 2')()); } catch (e) { out.push(e.name); }
    return out; })()`);
  assert.deepEqual(evaluated, ['EvalError', 'EvalError']);
});

test('commands answer through the real bridge; rejections arrive as plain strings', async () => {
  const config = await cdp.eval("window.__MIRVEK_INTERNALS__.invoke('get_config', {})");
  assert.equal(config.version, '0.1.16');
  assert.equal(config.dataDir, dataDir());
  assert.equal(config.hasToken, false);
  assert.equal(config.config.destination.apiUrl, 'http://127.0.0.1:9');

  const rejection = (call) => cdp.eval(`${call}.then(
      (v) => ({ resolved: v }),
      (e) => ({ type: typeof e, isError: e instanceof Error, text: e }))`);
  const cases = [
    ["window.__MIRVEK_INTERNALS__.invoke('set_token', { token: 'corto' })", /^Il token del dispositivo sembra troppo corto$/],
    ["window.__MIRVEK_INTERNALS__.invoke('set_token', { token: 12 })", /token/],
    ["window.__MIRVEK_INTERNALS__.invoke('no_such_command', {})", /no_such_command/],
    ["window.__MIRVEK__.invoke('GET_CONFIG')", /GET_CONFIG/],
    // The shell offers no built-in commands of its own: start at login only through set_autostart.
    ["window.__MIRVEK_INTERNALS__.invoke('plugin:autostart|enable', {})", /plugin:autostart\|enable/],
    ["window.__MIRVEK_INTERNALS__.invoke('plugin:window|close', {})", /plugin:window\|close/],
  ];
  for (const [call, text] of cases) {
    const r = await rejection(call);
    assert.equal(r.type, 'string', call);
    assert.equal(r.isError, false, call);
    assert.match(r.text, text, call);
  }

  // A background command: its work runs on the pool, the reply still reaches the page.
  const file = await cdp.eval("window.__MIRVEK_INTERNALS__.invoke('export_diagnostics', {})");
  assert.equal(typeof file, 'string');
  assert.equal(path.dirname(file), dataDir());
  assert.ok(fs.existsSync(file), file);
  const status = await cdp.eval("window.__MIRVEK_INTERNALS__.invoke('get_status')");
  assert.equal(typeof status.queueLen, 'number');
});

test('navigation to another origin and new windows are refused', async () => {
  const opened = await cdp.eval(`(async () => {
    const w = window.open('http://127.0.0.1:9/');
    await new Promise((r) => setTimeout(r, 500));
    return w === null ? 'null' : (w.closed ? 'closed' : 'open'); })()`);
  assert.notEqual(opened, 'open');
  await cdp.eval("location.href = 'http://127.0.0.1:9/elsewhere'; true");
  await delay(1000);
  assert.equal(await cdp.eval('location.href'), 'mirvek://localhost/index.html');
  assert.equal(await cdp.eval("typeof window.__MIRVEK_INTERNALS__"), 'object');
});

test('a switch on the command line opened no debugging port', async () => {
  assert.equal(await portOpen(argvPort), false);
});

test('a second launch hands over and exits 0 within 1.5 s, writing no log line', async () => {
  const started = Date.now();
  const second = spawn(APP, ['--second', 'ignored'], { env: { ...env, QTWEBENGINE_REMOTE_DEBUGGING: '' }, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  second.stdout.on('data', (d) => { output += d; });
  second.stderr.on('data', (d) => { output += d; });
  const code = await new Promise((resolve) => second.once('exit', (c) => resolve(c)));
  const elapsed = Date.now() - started;
  assert.equal(code, 0, output);
  assert.ok(elapsed < 1500, `second launch took ${elapsed} ms`);
  assert.equal(output, '');
  assert.equal(app.exitCode, null, 'the first instance still runs');
  // The first instance is still answering.
  assert.equal(await cdp.eval('1 + 1'), 2);
});

test('agent.log holds exactly one start line, naming the data folder', () => {
  const log = fs.readFileSync(path.join(dataDir(), 'agent.log'), 'utf8');
  const starts = log.split('\n').filter((l) => l.includes('avvio Mirvek 4 Cashlogy'));
  assert.equal(starts.length, 1, log);
  assert.match(starts[0], /^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] INFO avvio Mirvek 4 Cashlogy v0\.1\.16 \(.*\)$/);
  assert.ok(starts[0].endsWith(`(${dataDir()})`), starts[0]);
});

test('a download from the page is saved into the Downloads folder', async () => {
  const name = await cdp.eval(`(() => {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob(['{"schemaVersion":1}'], { type: 'application/json' }));
    a.download = 'mirvek-4-cashlogy-config.json';
    document.body.appendChild(a);
    a.click();
    a.remove();
    return a.download; })()`);
  const saved = path.join(env.HOME, 'Downloads', name);
  await until('the download on disk', () => fs.existsSync(saved) && fs.readFileSync(saved, 'utf8') === '{"schemaVersion":1}', 15_000);
});

test('without a display the start fails with the run error and exit code 101', async () => {
  const runDir = fs.mkdtempSync(path.join(root, 'run-nodisplay-'));
  const child = spawn(APP, [], {
    env: { ...env, XDG_RUNTIME_DIR: runDir, QT_QPA_PLATFORM: 'xcb', DISPLAY: ':987654', QTWEBENGINE_REMOTE_DEBUGGING: '' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const code = await new Promise((resolve) => child.once('exit', (c) => resolve(c)));
  assert.equal(code, 101, stderr);
  assert.match(stderr, /^error while running Mirvek 4 Cashlogy: /m);
});
