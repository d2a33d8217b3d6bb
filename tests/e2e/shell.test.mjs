// Drives the real mirvek-cashlogy-agent headless through the DevTools protocol.
// MIRVEK_APP names the executable (default: ../../build/src/shell/mirvek-cashlogy-agent).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  APP, answerDialog, appEnv, dataDirOf, delay, freePort, launchApp, launchTimed, makeRoot, portOpen, stopApp, takeCapture,
  until,
} from './support/harness.mjs';

let root;
let env;
let run;
let app;
let cdp;
let argvPort;
const dataDir = () => dataDirOf(root);

before(async () => {
  assert.ok(fs.existsSync(APP), `executable not found: ${APP} (set MIRVEK_APP)`);
  root = makeRoot('mirvek-e2e-');
  // Keep every server address on loopback: the agent's own push must never leave the machine.
  fs.mkdirSync(dataDir(), { recursive: true });
  fs.writeFileSync(path.join(dataDir(), 'config.json'),
    JSON.stringify({
      destination: { apiUrl: 'http://127.0.0.1:9' },
      // Neither is applied at start: the window shows and nothing is registered.
      system: { startMinimized: true, autostart: true },
    }, null, 2));
  env = appEnv(root, await freePort());
  argvPort = await freePort();
  // Switches on the command line must reach neither Qt nor Chromium.
  run = await launchApp(env, [`--remote-debugging-port=${argvPort}`, '--disable-web-security']);
  ({ app, cdp } = run);
});

after(async () => {
  await stopApp(run);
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
  // Both autostart folders (the user's and the machine-wide one) are inside the run's own tree.
  for (const dir of [path.join(env.XDG_CONFIG_HOME, 'autostart'), path.join(env.XDG_CONFIG_DIRS, 'autostart')]) {
    assert.deepEqual(fs.existsSync(dir) ? fs.readdirSync(dir) : [], [], dir);
  }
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
    ["window.__MIRVEK_INTERNALS__.invoke('GET_CONFIG')", /GET_CONFIG/],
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

test('a second launch hands over and exits 0 at once, writing no log line', async () => {
  const { code, output, waitedMs, figures } = await launchTimed(APP, ['--second', 'ignored'],
    { ...env, QTWEBENGINE_REMOTE_DEBUGGING: '' });
  assert.equal(code, 0, output);
  // It waits at most 1 s for the running window, and never for long otherwise; the time a loaded
  // machine keeps it from a processor is not its own. A launch that ran on instead is killed.
  assert.ok(waitedMs < 1500, `the second launch waited ${waitedMs} ms by itself: ${JSON.stringify(figures)}`);
  assert.equal(output, '');
  assert.equal(app.exitCode, null, 'the first instance still runs');
  // The first instance is still answering.
  assert.equal(await cdp.eval('1 + 1'), 2);
});

test('a launch from another session on the same data folder hands over and runs no agent', async () => {
  // Another runtime folder: the per-user guard does not see the first instance, the data folder's lock does.
  const runDir = fs.mkdtempSync(path.join(root, 'run-other-'));
  const read = (name) => { try { return fs.readFileSync(path.join(dataDir(), name), 'utf8'); } catch { return null; } };
  // The running instance's worker may log meanwhile; a second agent would add a start line.
  const starts = () => (read('agent.log') ?? '').split('\n').filter((l) => l.includes('avvio Mirvek 4 Cashlogy')).length;
  const before = [starts(), read('config.json')];
  // A launch that became a second agent would run on: it is ended, and the test fails on its code.
  const { code, output, waitedMs, figures } = await launchTimed(APP, [],
    { ...env, XDG_RUNTIME_DIR: runDir, QTWEBENGINE_REMOTE_DEBUGGING: '' });
  assert.equal(code, 0, output);
  assert.ok(waitedMs < 1500, `the launch waited ${waitedMs} ms by itself: ${JSON.stringify(figures)}`);
  assert.equal(output, '');
  assert.deepEqual([starts(), read('config.json')], before);
  assert.equal(app.exitCode, null, 'the first instance still runs');
  assert.equal(await cdp.eval('1 + 1'), 2);
});

test('agent.log holds exactly one start line, naming the data folder', () => {
  const log = fs.readFileSync(path.join(dataDir(), 'agent.log'), 'utf8');
  const starts = log.split('\n').filter((l) => l.includes('avvio Mirvek 4 Cashlogy'));
  assert.equal(starts.length, 1, log);
  assert.match(starts[0], /^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] INFO avvio Mirvek 4 Cashlogy v0\.1\.16 \(.*\)$/);
  assert.ok(starts[0].endsWith(`(${dataDir()})`), starts[0]);
});

test('a download from the page is saved where the save dialog says, starting in Downloads', async () => {
  // The operator keeps the offered folder and name.
  answerDialog(root, 'save-dialog', path.join(env.HOME, 'Downloads', 'mirvek-4-cashlogy-config.json'));
  const name = await cdp.eval(`(() => {
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob(['{"schemaVersion":1}'], { type: 'application/json' }));
    a.download = 'mirvek-4-cashlogy-config.json';
    document.body.appendChild(a);
    a.click();
    a.remove();
    return a.download; })()`);
  const dialog = await takeCapture(root, 'save-dialog');
  assert.equal(dialog.directory, path.join(env.HOME, 'Downloads'));
  assert.ok(dialog.fields.includes(name), JSON.stringify(dialog.fields));
  const saved = path.join(env.HOME, 'Downloads', name);
  await until('the download on disk', () => fs.existsSync(saved) && fs.readFileSync(saved, 'utf8') === '{"schemaVersion":1}', 15_000);
});

test('without a display the start fails with the run error and exit code 101', async () => {
  const runDir = fs.mkdtempSync(path.join(root, 'run-nodisplay-'));
  const child = spawn(APP, [], {
    // A data folder of its own: the running instance holds the shared one.
    env: { ...env, XDG_RUNTIME_DIR: runDir, PROGRAMDATA: fs.mkdtempSync(path.join(root, 'programdata-nodisplay-')),
      QT_QPA_PLATFORM: 'xcb', DISPLAY: ':987654', QTWEBENGINE_REMOTE_DEBUGGING: '' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const code = await new Promise((resolve) => child.once('exit', (c) => resolve(c)));
  assert.equal(code, 101, stderr);
  assert.match(stderr, /^error while running Mirvek 4 Cashlogy: /m);
});
