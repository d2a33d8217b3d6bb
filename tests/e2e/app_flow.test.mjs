// The whole application, headless, as an operator meets it: the first-run wizard against a local
// stand-in of the server API, the built-in simulator saved as the source, a manual sync, and what
// reached the server, the dashboard and the data folder. Screenshots of every screen, light and
// dark, go to MIRVEK_SCREENSHOTS (default: <build>/screenshots beside the executable's build).
//
// The simulator is moved off its usual 18092 to a free port (a test-only setting of the shell),
// so another program on 18092 does not matter.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  APP, answerDialog, appEnv, callerPath, dataDirOf, freePort, launchApp, makeRoot, portOpen, stopApp, until,
} from './support/harness.mjs';
import { startApiServer, VERIFY_INFO } from './support/api_server.mjs';
import { Ui } from './support/ui.mjs';

let SIMULATOR_PORT;
const SHOTS = process.env.MIRVEK_SCREENSHOTS
  ? callerPath(process.env.MIRVEK_SCREENSHOTS)
  : path.join(path.dirname(APP), '../../screenshots');
const TOKEN = `mvk_${crypto.randomBytes(24).toString('hex')}`;
const DEVICE_NAME = 'CASSA-BANCO-2';
const WIZARD = '[role="dialog"][aria-label="Configurazione iniziale"]';
const SCREENS = [
  ['Stato', 'stato'],
  ['Sorgente', 'sorgente'],
  ['Destinazione', 'destinazione'],
  ['Diagnostica', 'diagnostica'],
  ['Sistema', 'sistema'],
  ['Informazioni', 'informazioni'],
];

let root;
let api;
let run;
let ui;
let env;
const dataDir = () => dataDirOf(root);
const readJson = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));

async function shotBothThemes(name) {
  await ui.screenshot(path.join(SHOTS, `${name}-light.png`));
  await ui.colorScheme('dark');
  await ui.screenshot(path.join(SHOTS, `${name}-dark.png`));
  await ui.colorScheme('light');
}

before(async () => {
  assert.ok(fs.existsSync(APP), `executable not found: ${APP} (set MIRVEK_APP)`);
  SIMULATOR_PORT = await freePort();
  api = await startApiServer({ token: TOKEN });
  root = makeRoot('mirvek-app-e2e-');
  fs.mkdirSync(dataDir(), { recursive: true });
  // Every address stays on loopback from the first moment: the server address is a dead port
  // until the wizard types the test server's, and the worker never pushes on its own during the
  // run, so every request the test server sees comes from the operator's actions.
  fs.writeFileSync(path.join(dataDir(), 'config.json'), JSON.stringify({
    destination: { apiUrl: 'http://127.0.0.1:9/api/v1', pushIntervalSecs: 86400 },
  }, null, 2));
  env = { ...appEnv(root, await freePort()), MIRVEK_TEST_SIMULATOR_PORT: String(SIMULATOR_PORT) };
  run = await launchApp(env);
  ui = new Ui(run.cdp);
  await ui.colorScheme('light');
});

after(async () => {
  await stopApp(run);
  await api?.close();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('the first-run wizard checks the token against the server and saves the configuration', async () => {
  await until('the wizard', () => ui.exists(WIZARD), 15_000);
  await ui.waitText('Configuriamo Mirvek 4 Cashlogy', { selector: WIZARD });
  await shotBothThemes('wizard-1-benvenuto');

  await ui.type('URL API', api.baseUrl, { scope: WIZARD });
  await ui.type('Nome dispositivo', DEVICE_NAME, { scope: WIZARD });
  await ui.click('Inizia', { scope: WIZARD });
  await ui.waitText('Incolla il token del dispositivo.', { selector: WIZARD });
  await shotBothThemes('wizard-2-token');

  // Blanks around a pasted token are not part of it.
  await ui.type('Token', `  ${TOKEN}  `, { scope: WIZARD });
  await ui.click('Verifica e continua', { scope: WIZARD });
  await ui.waitText('Rileva Connector', { selector: WIZARD });
  assert.equal(await ui.exists(`${WIZARD} [role=alert]`), false, 'no error on the wizard');

  const verifies = api.verifies();
  assert.equal(verifies.length, 1);
  assert.equal(verifies[0].method, 'POST');
  assert.equal(verifies[0].text, '{}');
  assert.equal(verifies[0].headers.authorization, `Bearer ${TOKEN}`);
  assert.equal(verifies[0].headers.accept, 'application/json');
  assert.equal(verifies[0].headers['content-type'], 'application/json');
  await shotBothThemes('wizard-3-sorgente');

  await ui.click('Continua', { scope: WIZARD });
  await ui.waitText('Riepilogo', { selector: WIZARD });
  const summary = await ui.text(`${WIZARD} [data-testid="wizard-summary"]`);
  for (const part of [VERIFY_INFO.companyName, VERIFY_INFO.storeName, DEVICE_NAME, 'Log locali / da configurare', 'Connector → Log']) {
    assert.ok(summary.includes(part), `summary lacks ${part}: ${summary}`);
  }
  await shotBothThemes('wizard-4-fine');

  await ui.click('Fine', { scope: WIZARD });
  await until('the wizard to close', async () => !(await ui.exists(WIZARD)), 15_000);

  const config = readJson(path.join(dataDir(), 'config.json'));
  assert.equal(config.configured, true);
  assert.equal(config.destination.apiUrl, api.baseUrl);
  assert.equal(config.destination.deviceName, DEVICE_NAME);
  assert.equal(config.destination.companyId, VERIFY_INFO.companyId);
  assert.equal(config.destination.companyName, VERIFY_INFO.companyName);
  assert.equal(config.destination.storeId, VERIFY_INFO.storeId);
  assert.equal(config.destination.storeName, VERIFY_INFO.storeName);
  // The wizard leaves what it does not ask about as it was.
  assert.equal(config.destination.pushIntervalSecs, 86400);

  // The token is stored protected: neither its text nor its hexadecimal form is in the file.
  const stored = fs.readFileSync(path.join(dataDir(), 'token.dat'), 'latin1');
  assert.ok(stored.length > 0);
  const hex = Buffer.from(TOKEN, 'utf8').toString('hex');
  for (const form of [TOKEN, hex, hex.toUpperCase()]) assert.ok(!stored.includes(form), 'token.dat holds the token in clear');
  const decoded = Buffer.from(stored.trim(), 'hex').toString('latin1');
  assert.ok(!decoded.includes(TOKEN), 'token.dat decodes to the token in clear');
  for (const name of fs.readdirSync(dataDir())) {
    assert.ok(!fs.readFileSync(path.join(dataDir(), name), 'latin1').includes(TOKEN), `${name} holds the token in clear`);
  }

  // The shell has reloaded its configuration: the header names the store and shows the token.
  await ui.waitText(`${VERIFY_INFO.storeName} · ${DEVICE_NAME}`, { selector: '[data-testid="header-subtitle"]' });
  assert.match(await ui.text('[data-testid="token-badge"]'), /^Token \S/);
});

test('the simulator started from Sorgente is saved as the Connector source', async () => {
  await ui.section('Sorgente');
  await ui.waitText('Spento', { selector: '[data-testid="simulator-state"]' });
  await ui.click('Avvia');
  await ui.waitText(`Simulatore attivo su 127.0.0.1:${SIMULATOR_PORT}. Salva per usarlo come sorgente.`);
  // The box names the usual port in its fixed text; the notice above names the one in the reply.
  await ui.waitText('Attivo su 127.0.0.1:', { selector: '[data-testid="simulator-state"]' });
  assert.equal(await portOpen(SIMULATOR_PORT), true, 'the simulator listens');
  await until('the working copy to point at the simulator', async () =>
    (await ui.value('Host / IP')) === '127.0.0.1' && (await ui.value('Porta TCP')) === String(SIMULATOR_PORT), 15_000);

  // Nothing is stored before "Salva impostazioni".
  assert.notEqual(readJson(path.join(dataDir(), 'config.json')).source?.connector?.port, SIMULATOR_PORT);
  await ui.click('Salva impostazioni');
  await ui.waitText('Impostazioni della sorgente salvate.');
  const connector = readJson(path.join(dataDir(), 'config.json')).source.connector;
  assert.equal(connector.host, '127.0.0.1');
  assert.equal(connector.port, SIMULATOR_PORT);
  assert.equal(connector.enabled, true);
  assert.equal(connector.autoDiscover, false);
});

test('"Sincronizza ora" sends the simulator\'s totals and movements to the server', async () => {
  await ui.section('Stato');
  assert.equal(api.ingests().length, 0, 'nothing was pushed before the manual sync');
  await ui.click('Sincronizza ora', { scope: 'header' });
  await until('an ingest request', () => api.ingests().length > 0, 60_000);
  await until('the sync to end', async () => (await ui.buttonState('Sincronizza ora', { scope: 'header' })) === 'enabled', 60_000);

  const [ingest] = api.ingests();
  assert.equal(ingest.headers.authorization, `Bearer ${TOKEN}`);
  assert.equal(ingest.headers.accept, 'application/json');
  assert.equal(ingest.headers['content-type'], 'application/json');
  const body = ingest.body;
  assert.deepEqual(Object.keys(body), ['deviceId', 'source', 'agentVersion', 'snapshots', 'events']);
  assert.equal(body.deviceId, null);
  assert.equal(body.source, 'connector');
  assert.equal(body.agentVersion, '0.1.16');

  // The totals did not change between readings, so one snapshot; each reading of the movements
  // adds the simulator's three movements with that reading's time.
  assert.equal(body.snapshots.length, 1, JSON.stringify(body.snapshots));
  const [snapshot] = body.snapshots;
  assert.deepEqual(Object.keys(snapshot), ['externalId', 'takenAt', 'businessDate', 'recyclerCents', 'stackerCents', 'totalCents', 'raw']);
  assert.equal(snapshot.totalCents, 125000);
  assert.equal(snapshot.recyclerCents, 95000);
  assert.equal(snapshot.stackerCents, 30000);
  assert.match(snapshot.externalId, /^[0-9a-f]{64}$/);

  assert.ok(body.events.length >= 3 && body.events.length % 3 === 0, `events: ${body.events.length}`);
  const byTime = new Map();
  for (const e of body.events) {
    assert.match(e.externalId, /^[0-9a-f]{64}$/);
    byTime.set(e.occurredAt, [...(byTime.get(e.occurredAt) ?? []), e]);
  }
  assert.equal(new Set(body.events.map((e) => e.externalId)).size, body.events.length, 'no movement sent twice');
  for (const [when, events] of byTime) {
    const got = events.map((e) => [e.kind, e.amountCents, e.depositCents, e.dispenseCents]);
    assert.deepEqual(got, [
      ['DEPOSIT', 12000, 12000, 0],
      ['DISPENSE_CHANGE', 3550, 0, 3550],
      ['STACKER', 0, 0, 0],
    ], `movements at ${when}`);
  }

  // The push was taken in: the agent logs the server's counts and reports no push error.
  const log = fs.readFileSync(path.join(dataDir(), 'agent.log'), 'utf8');
  assert.match(log, new RegExp(`\\] INFO invio ok: 1 snapshot, ${body.events.length} eventi, 0 duplicati\n`), log);
  assert.doesNotMatch(log, /invio fallito/, log);
  const status = await run.cdp.eval("window.__MIRVEK_INTERNALS__.invoke('get_status')");
  assert.equal(status.lastPushError, null);
  assert.equal(status.source, 'connector');
  assert.equal(status.connected, true);
  assert.ok(status.lastPushAt, 'lastPushAt is set');
});

test('the dashboard shows the totals read from the simulator and the delivered state', async () => {
  await ui.waitText('Collegata', { selector: '[data-testid="stat-source"]' });
  const cash = await ui.text('[data-testid="stat-cash"]');
  assert.match(cash, /1\.?250,00\s?€/, cash);
  assert.match(cash, /Recycler 950,00\s?€ · Stacker 300,00\s?€/, cash);
  assert.match(await ui.text('[data-testid="stat-source"]'), /Connector/);
  assert.doesNotMatch(await ui.text('[data-testid="stat-push"]'), /mai|In attesa del primo invio/);
  await ui.waitText('Operativo', { selector: '[data-testid="link-server"]' });
  await ui.waitText('Connesso', { selector: '[data-testid="link-cashlogy"]' });
  await ui.waitText('Sorgente: Connector', { selector: '[data-testid="source-badge"]' });
  await ui.waitText('Operativo', { selector: '[data-testid="footer-state"]' });
});

test('the configuration export is accepted by the shell and saved as a file', async () => {
  await ui.section('Sistema');
  // The operator keeps the folder and the name the save dialog offers.
  answerDialog(root, 'save-dialog', path.join(env.HOME, 'Downloads', 'mirvek-4-cashlogy-config.json'));
  await ui.click('Esporta');
  await ui.waitText('Configurazione esportata (senza token).');
  const saved = path.join(env.HOME, 'Downloads', 'mirvek-4-cashlogy-config.json');
  const text = await until('the exported file', () => fs.existsSync(saved) && fs.readFileSync(saved, 'utf8'), 15_000);
  assert.ok(!text.includes(TOKEN), 'the export holds no token');
  assert.ok(text.endsWith('}'), 'no line end after the last brace');
  const exported = JSON.parse(text);
  // The five members, in the order in which the shell received them.
  const received = await run.cdp.eval("window.__MIRVEK_INTERNALS__.invoke('get_config').then((r) => Object.keys(r.config))");
  assert.deepEqual([...received].sort(), ['configured', 'destination', 'schemaVersion', 'source', 'system']);
  assert.deepEqual(Object.keys(exported), received);
  assert.equal(exported.configured, true);
  assert.equal(exported.destination.apiUrl, api.baseUrl);
  assert.equal(exported.source.connector.port, SIMULATOR_PORT);
  assert.deepEqual(exported, readJson(path.join(dataDir(), 'config.json')));
});

test('screenshots of every screen, light and dark', async () => {
  for (const [label, name] of SCREENS) {
    await ui.section(label);
    if (label === 'Diagnostica') {
      // The test box is filled by a real exchange with the simulator, at the saved address.
      await ui.click('Esegui');
      await ui.waitText('#0#125000#95000#30000#', { selector: '[data-testid="diag-test"]' });
      assert.match(await ui.text(), /Risposta in \d+ ms\./);
    }
    await shotBothThemes(`screen-${name}`);
  }
  const files = fs.readdirSync(SHOTS).filter((f) => f.endsWith('.png'));
  for (const [, name] of SCREENS) {
    for (const theme of ['light', 'dark']) assert.ok(files.includes(`screen-${name}-${theme}.png`), `${name} ${theme}`);
  }
});
