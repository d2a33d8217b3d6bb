import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { attempt, commandApi, dangerNotice, invokeDesktop, isDesktop, failureText, DESKTOP_ONLY } from '../../src/lib/api.js';

// A bridge with the shell's semantics: resolves with the reply, rejects with a plain string.
function fakeBridge(answer = () => ({ ok: true, value: null })) {
  const calls = [];
  return {
    calls,
    invoke(name, args) {
      calls.push({ name, args });
      const a = answer(name, args);
      return a.ok ? Promise.resolve(a.value) : Promise.reject(a.value);
    },
  };
}

beforeEach(() => {
  delete globalThis.__MIRVEK_INTERNALS__;
  delete globalThis.__MIRVEK__;
});

test('isDesktop follows the one bridge global', () => {
  assert.equal(isDesktop(), false);
  globalThis.__MIRVEK__ = {};
  assert.equal(isDesktop(), false);
  delete globalThis.__MIRVEK__;
  globalThis.__MIRVEK_INTERNALS__ = {};
  assert.equal(isDesktop(), true);
});

test('every method sends its command name and argument keys', async () => {
  const bridge = fakeBridge();
  globalThis.__MIRVEK_INTERNALS__ = bridge;
  const config = { configured: true };
  const logs = { folder: 'C:\\Logs' };
  const cases = [
    [() => commandApi.getConfig(), 'get_config', {}],
    [() => commandApi.saveConfig(config), 'save_config', { config }],
    [() => commandApi.setToken('abc'), 'set_token', { token: 'abc' }],
    [() => commandApi.clearToken(), 'clear_token', {}],
    [() => commandApi.getStatus(), 'get_status', {}],
    [() => commandApi.syncNow(), 'sync_now', {}],
    [() => commandApi.discover(), 'discover_connector', {}],
    [() => commandApi.testConnector('127.0.0.1', 8092, '#S#1#'), 'test_connector', { host: '127.0.0.1', port: 8092, command: '#S#1#' }],
    [() => commandApi.testConnector('h', 1), 'test_connector', { host: 'h', port: 1, command: null }],
    [() => commandApi.testConnector('h', 1, ''), 'test_connector', { host: 'h', port: 1, command: '' }],
    [() => commandApi.previewLogs(logs), 'preview_logs', { logsConfig: logs }],
    [() => commandApi.testDestination('https://x/api/v1', ' t '), 'test_destination', { apiUrl: 'https://x/api/v1', token: ' t ' }],
    [() => commandApi.verifySaved('https://x'), 'verify_saved', { apiUrl: 'https://x' }],
    [() => commandApi.startSimulator(), 'start_simulator', {}],
    [() => commandApi.stopSimulator(), 'stop_simulator', {}],
    [() => commandApi.exportDiagnostics(), 'export_diagnostics', {}],
    [() => commandApi.openPath('/data'), 'open_path', { path: '/data' }],
    [() => commandApi.pickFolder(), 'pick_folder', {}],
    [() => commandApi.setAutostart(false), 'set_autostart', { enabled: false }],
    [() => commandApi.autostartEnabled(), 'autostart_enabled', {}],
    [() => commandApi.importConfig('{}'), 'import_config', { payload: '{}' }],
  ];
  for (const [call, name, args] of cases) {
    bridge.calls.length = 0;
    await call();
    assert.deepEqual(bridge.calls, [{ name, args }], name);
  }
  const names = new Set(cases.map((c) => c[1]));
  assert.equal(names.size, 19);
  assert.equal(Object.keys(commandApi).length, 19);
});

test('a reply resolves unchanged; a failure rejects with the plain string, not an Error', async () => {
  globalThis.__MIRVEK_INTERNALS__ = fakeBridge((name) =>
    name === 'get_status' ? { ok: true, value: { queueLen: 3 } } : { ok: false, value: 'connessione rifiutata: 111' },
  );
  assert.deepEqual(await commandApi.getStatus(), { queueLen: 3 });
  const reason = await commandApi.syncNow().then(
    () => assert.fail('should reject'),
    (r) => r,
  );
  assert.equal(typeof reason, 'string');
  assert.equal(reason, 'connessione rifiutata: 111');
  assert.equal(failureText(reason, 'Sincronizzazione non riuscita.'), 'Sincronizzazione non riuscita.');
});

test('outside the desktop every method rejects with the desktop-only Error and sends nothing', async () => {
  for (const call of [() => commandApi.getConfig(), () => commandApi.setToken('x'), () => invokeDesktop('get_status', {})]) {
    const reason = await call().then(
      () => assert.fail('should reject'),
      (r) => r,
    );
    assert.ok(reason instanceof Error);
    assert.equal(reason.message, DESKTOP_ONLY);
    assert.equal(reason.message, 'Questa operazione è disponibile solo nell’app desktop.');
    assert.equal(failureText(reason, 'Verifica non riuscita.'), DESKTOP_ONLY);
  }
});

test('only the bridge global is called; another global of the same shape is not the shell', async () => {
  const bridge = fakeBridge(() => ({ ok: true, value: 18092 }));
  globalThis.__MIRVEK_INTERNALS__ = bridge;
  assert.equal(await commandApi.startSimulator(), 18092);
  assert.deepEqual(bridge.calls, [{ name: 'start_simulator', args: {} }]);
  delete globalThis.__MIRVEK_INTERNALS__;
  const other = fakeBridge(() => ({ ok: true, value: 1 }));
  globalThis.__MIRVEK__ = other;
  await assert.rejects(commandApi.startSimulator(), (e) => e instanceof Error && e.message === DESKTOP_ONLY);
  assert.deepEqual(other.calls, []);
});

test('a bridge that throws synchronously still gives a rejected promise', async () => {
  globalThis.__MIRVEK_INTERNALS__ = {
    invoke() {
      throw new TypeError('channel closed');
    },
  };
  const p = commandApi.getConfig();
  assert.ok(p instanceof Promise);
  await assert.rejects(p, (e) => e instanceof TypeError && failureText(e, 'x') === 'channel closed');
});

test('attempt shows a failure after its undo and tells the caller whether the body finished', async () => {
  const cases = [
    // [body, expected result, expected events]
    [async () => {}, true, []],
    [() => Promise.reject('errore del back end'), false, ['undo', 'show:Non riuscito.']],
    [() => Promise.reject(new Error(DESKTOP_ONLY)), false, ['undo', `show:${DESKTOP_ONLY}`]],
    [
      () => {
        throw new Error('subito');
      },
      false,
      ['undo', 'show:subito'],
    ],
  ];
  for (const [body, result, events] of cases) {
    const seen = [];
    const ok = await attempt(body, (text) => seen.push(`show:${text}`), 'Non riuscito.', () => seen.push('undo'));
    assert.equal(ok, result);
    assert.deepEqual(seen, events);
  }
  // Without an undo the failure is only shown; the danger notice carries the text in its tone.
  const notices = [];
  assert.equal(await attempt(() => Promise.reject('x'), dangerNotice((n) => notices.push(n)), 'Non riuscito.'), false);
  assert.deepEqual(notices, [{ tone: 'danger', text: 'Non riuscito.' }]);
});
