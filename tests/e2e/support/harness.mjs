// Helpers shared by the tests that drive the real executable: loopback ports, waiting, a small
// DevTools-protocol client and the start of the application in a throw-away environment.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

const here = path.dirname(fileURLToPath(import.meta.url));
// A relative path given by the caller counts from where the command was typed: npm runs the
// tests in this folder but keeps the caller's folder in INIT_CWD.
export const callerPath = (p) => path.resolve(process.env.INIT_CWD ?? process.cwd(), p);
export const APP = process.env.MIRVEK_APP
  ? callerPath(process.env.MIRVEK_APP)
  : path.join(here, '../../../build/tests/e2e/mirvek-cashlogy-agent-e2e');
export const START_TIMEOUT_MS = 60_000;
export const LAUNCH_CLOCK = process.env.MIRVEK_LAUNCH_CLOCK
  ? callerPath(process.env.MIRVEK_LAUNCH_CLOCK)
  : path.join(here, '../../../build/tests/shell/launch_clock');

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Starts Xvfb with one screen of `size` ("1280x1024") on a display number it picks itself and
// returns { proc, display, stop() }. It runs with -noreset: by default an X server resets when its
// last client leaves and closes a client that connects meanwhile, and the tests' short-lived
// probes (xprop, xwininfo) come and go while openbox and the app connect.
export async function startXvfb(size = '1280x1024') {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${size}x24`, '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let text = '';
  proc.stdio[3].on('data', (d) => { text += d; });
  await until('Xvfb to report its display', () => proc.exitCode === null && text.endsWith('\n'), 15_000);
  const stop = async () => {
    if (proc.exitCode !== null || proc.signalCode !== null) return;
    proc.kill('SIGTERM');
    await new Promise((resolve) => proc.once('exit', resolve));
  };
  return { proc, display: `:${text.trim()}`, stop };
}

// What a child process says on its piped outputs. Its last words may arrive after it has exited:
// lastWords() waits a moment for its outputs to close.
export function voiceOf(child) {
  let said = '';
  for (const out of [child.stdout, child.stderr]) out?.on('data', (b) => { said += b; });
  const closed = new Promise((resolve) => child.once('close', resolve));
  return { lastWords: async () => { await Promise.race([closed, delay(2_000)]); return said; } };
}

// Runs `command` through launch_clock and resolves to { code, output, waitedMs } once it ends:
// waitedMs is its time less what it spent on a processor and waiting for one, which a loaded
// machine stretches; what is left it waited by itself. A run that goes past `limitMs` is killed.
export async function launchTimed(command, args, env, limitMs = 60_000) {
  const report = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'mirvek-launch-')), 'report');
  const child = spawn(LAUNCH_CLOCK, [report, command, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const voice = voiceOf(child);
  const stopper = setTimeout(() => child.kill('SIGKILL'), limitMs);
  const code = await new Promise((resolve) => child.once('exit', (c) => resolve(c)));
  clearTimeout(stopper);
  const output = await voice.lastWords();
  let figures = {};
  if (fs.existsSync(report)) {
    const words = fs.readFileSync(report, 'utf8').split(/\s+/).filter(Boolean);
    for (let i = 0; i + 1 < words.length; i += 2) figures[words[i]] = Number(words[i + 1]);
  }
  fs.rmSync(path.dirname(report), { recursive: true, force: true });
  const waitedMs = figures.cpu_ms >= 0 ? figures.wall_ms - figures.cpu_ms - figures.runqueue_ms : figures.wall_ms;
  return { code, output, waitedMs, figures };
}

export function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

export const delay = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `probe` every 100 ms until it returns something truthy; a throw counts as "not yet".
export async function until(what, probe, timeoutMs) {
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

export class Cdp {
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
  // Closes the connection; resolves once it is closed at both ends.
  close() {
    if (this.ws.readyState === WebSocket.CLOSED) return Promise.resolve();
    const closed = new Promise((resolve) => this.ws.once('close', resolve));
    this.ws.close();
    return closed;
  }
}

// A fresh folder tree for one run: PROGRAMDATA, HOME and the XDG folders, all inside it.
export function makeRoot(prefix) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  for (const d of ['programdata', 'home', 'data', 'config', 'xdg', 'cache']) fs.mkdirSync(path.join(root, d));
  fs.mkdirSync(path.join(root, 'run'), { mode: 0o700 });
  return root;
}

export const dataDirOf = (root) => path.join(root, 'programdata', 'Mirvek', 'Trevalcor');

// The environment of a headless run, with DevTools on a loopback port.
export function appEnv(root, debugPort) {
  return {
    PATH: process.env.PATH,
    HOME: path.join(root, 'home'),
    PROGRAMDATA: path.join(root, 'programdata'),
    XDG_RUNTIME_DIR: path.join(root, 'run'),
    XDG_DATA_HOME: path.join(root, 'data'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    // The machine-wide autostart folder too: the real /etc/xdg must be neither read nor written.
    XDG_CONFIG_DIRS: path.join(root, 'xdg'),
    XDG_CACHE_HOME: path.join(root, 'cache'),
    TZ: 'UTC',
    QT_QPA_PLATFORM: 'offscreen',
    QTWEBENGINE_DISABLE_SANDBOX: '1',
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
    // The shell's test-only capture folder: every file dialog it opens is pictured, described
    // and answered there (see answerDialog), so no dialog waits for a hand that never comes.
    MIRVEK_TEST_UI_CAPTURE: captureDirOf(root),
  };
}

export const captureDirOf = (root) => path.join(root, 'capture');

// Tells the shell how to answer the next dialog called `name` ("save-dialog", "folder-picker"):
// with this path; a dialog without an answer is cancelled.
export function answerDialog(root, name, chosen) {
  fs.mkdirSync(captureDirOf(root), { recursive: true });
  fs.writeFileSync(path.join(captureDirOf(root), `${name}.answer`), chosen);
}

// Waits for the shell's description of the dialog or menu called `name`, takes it (the file is
// removed, so the next one is waited for afresh) and returns it with the path of its picture.
export async function takeCapture(root, name, timeoutMs = 30_000) {
  const file = path.join(captureDirOf(root), `${name}.json`);
  const text = await until(`the capture ${name}`, () => fs.existsSync(file) && fs.readFileSync(file, 'utf8'), timeoutMs);
  fs.rmSync(file);
  return { ...JSON.parse(text), picture: path.join(captureDirOf(root), `${name}.png`) };
}

// Starts the executable (or `command`, which starts it) and connects to its page once the page has
// loaded the UI. Returns { app, exited (a promise of { code, signal, output }), cdp, output() }.
export async function launchApp(env, args = [], { command = APP } = {}) {
  const debugPort = Number(env.QTWEBENGINE_REMOTE_DEBUGGING.split(':').pop());
  const app = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  app.stdout.on('data', (d) => { output += d; });
  app.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => app.once('exit', (code, signal) => resolve({ code, signal, output })));
  app.once('exit', (code) => { if (code !== null && code !== 0) console.error(output); });

  const cdp = await connectPage(debugPort, () => (app.exitCode !== null || app.signalCode !== null) && output);
  return { app, exited, cdp, output: () => output };
}

// Connects to the app's page over DevTools once the page has loaded the UI; `ended` gives the app's
// output once the app is gone (false while it runs), so that the wait stops.
export async function connectPage(debugPort, ended = () => false) {
  const target = await until('the app page in DevTools', async () => {
    const gone = ended();
    if (gone !== false) return { exited: true, output: gone };
    const list = await (await fetch(`http://127.0.0.1:${debugPort}/json/list`)).json();
    return list.find((t) => t.type === 'page' && t.url.startsWith('mirvek://localhost/'));
  }, START_TIMEOUT_MS);
  if (target.exited) throw new Error(`the app ended before its page loaded: ${target.output}`);
  const cdp = await Cdp.connect(target.webSocketDebuggerUrl);
  await until('the page to finish loading', () => cdp.eval(
    "document.readyState === 'complete' && typeof window.__MIRVEK_INTERNALS__ === 'object'"), START_TIMEOUT_MS);
  return cdp;
}

// Ends a run started by launchApp.
export async function stopApp(run) {
  run?.cdp?.close();
  if (run?.app && run.app.exitCode === null && run.app.signalCode === null) {
    run.app.kill('SIGKILL');
    await run.exited;
  }
}
