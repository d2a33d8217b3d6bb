// The page-side half of the bridge (src/shell/bridge_bootstrap.js), run in a bare context with
// a stand-in Qt channel whose readiness the test controls.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const source = fs.readFileSync(path.join(here, '../../src/shell/bridge_bootstrap.js'), 'utf8');

function load() {
  const sent = [];
  let ready;
  let replyHandler;
  const context = {
    setTimeout: (fn) => setTimeout(fn, 0),
    Map, Promise, JSON, String, Object,
    qt: { webChannelTransport: {} },
    QWebChannel: function (transport, onReady) {
      ready = () => onReady({
        objects: {
          bridge: {
            invoke: (id, name, args) => sent.push({ id, name, args }),
            reply: { connect: (fn) => { replyHandler = fn; } },
          },
        },
      });
    },
  };
  context.window = context;
  vm.createContext(context);
  vm.runInContext(source, context);
  return { window: context, sent, ready: () => ready(), reply: (...a) => replyHandler(...a) };
}

test('calls made before the channel is ready are queued, then sent in order', async () => {
  const page = load();
  const first = page.window.__MIRVEK_INTERNALS__.invoke('get_config', {});
  const second = page.window.__MIRVEK_INTERNALS__.invoke('get_status');
  assert.equal(page.sent.length, 0);
  page.ready();
  assert.deepEqual(page.sent.map((c) => [c.name, c.args]), [['get_config', '{}'], ['get_status', '{}']]);
  page.reply(page.sent[1].id, true, '{"queueLen":3}');
  page.reply(page.sent[0].id, true, '{"version":"0.1.16"}');
  assert.deepEqual(await first, { version: '0.1.16' });
  assert.deepEqual(await second, { queueLen: 3 });
});

test('a rejection is the plain error text, never an Error', async () => {
  const page = load();
  page.ready();
  const cases = [
    ['"Il token del dispositivo sembra troppo corto"', 'Il token del dispositivo sembra troppo corto'],
    ['not json at all', 'not json at all'],
    ['{"odd":true}', '[object Object]'],
  ];
  for (const [json, text] of cases) {
    const call = page.window.__MIRVEK_INTERNALS__.invoke('set_token', { token: 'x' });
    page.reply(page.sent.at(-1).id, false, json);
    const err = await call.then(() => assert.fail('resolved'), (e) => e);
    assert.equal(typeof err, 'string');
    assert.equal(err, text);
  }
});

test('arguments travel as JSON text; unknown reply ids are ignored', async () => {
  const page = load();
  page.ready();
  const call = page.window.__MIRVEK_INTERNALS__.invoke('test_connector', { host: '127.0.0.1', port: 18092, command: null });
  assert.equal(page.sent[0].args, '{"host":"127.0.0.1","port":18092,"command":null}');
  page.reply('no-such-id', true, '1');
  page.reply(page.sent[0].id, true, 'null');
  assert.equal(await call, null);
  // An argument that JSON cannot carry is refused on the page, as a string, without a call.
  const cyclic = {};
  cyclic.self = cyclic;
  const err = await page.window.__MIRVEK_INTERNALS__.invoke('save_config', cyclic).then(() => null, (e) => e);
  assert.equal(typeof err, 'string');
  assert.equal(page.sent.length, 1);
});

test('the one global cannot be replaced by page scripts', () => {
  const page = load();
  const api = page.window.__MIRVEK_INTERNALS__;
  assert.throws(() => { page.window.__MIRVEK_INTERNALS__ = { invoke: () => 'fake' }; }, TypeError);
  assert.throws(() => { delete page.window.__MIRVEK_INTERNALS__; }, TypeError);
  assert.equal(page.window.__MIRVEK_INTERNALS__, api);
  assert.ok(Object.isFrozen(api));
  assert.equal(page.window.__MIRVEK__, undefined);
});
