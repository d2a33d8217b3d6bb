import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openApp, eventually, reply, ok, fail, configuredReplies, FIXTURE } from '../support/app.mjs';

let suite;
before(async () => (suite = await startSuite()));
after(async () => suite?.close());

const VERIFY = FIXTURE.replies.testDestination.value;

// A first start: the fresh configuration, optionally with a saved token.
function firstRun({ hasToken = false } = {}) {
  const replies = configuredReplies();
  replies.get_config = reply('configFresh', (v) => {
    if (hasToken) Object.assign(v, { hasToken: true, tokenPreview: FIXTURE.replies.setToken.value.tokenPreview });
  });
  replies.get_status = reply('statusFresh');
  return replies;
}

async function openWizard(replies, opts = {}) {
  const app = await openApp(suite, { replies, ...opts });
  const dialog = app.page.getByRole('dialog', { name: 'Configurazione iniziale' });
  await dialog.waitFor();
  const button = (name) => dialog.getByRole('button', { name, exact: true });
  return { app, dialog, button };
}

test('covers the shell while not configured, and the status is polled behind it', async () => {
  const { app, dialog } = await openWizard(firstRun(), { clock: new Date('2026-12-13T12:00:00Z') });
  assert.equal(await dialog.getByText('Configuriamo Mirvek 4 Cashlogy').count(), 1);
  const polls = async () => (await app.callsOf('get_status')).length;
  const n = await polls();
  await app.page.clock.runFor(4000);
  await eventually(async () => assert.equal(await polls(), n + 2));
  await app.close();
});

test('a full run saves the exact configuration, then reloads', async () => {
  const replies = firstRun();
  const found = reply('discoverConnector', (d) => void Object.assign(d, { process: 'CashlogyConnector.exe', chosenPort: 8092, ports: [8092, 8093] }));
  replies.discover_connector = found;
  // Reloaded at start, once the token is stored, and after "Fine".
  const withToken = reply('configFresh', (v) => void Object.assign(v, { hasToken: true, tokenPreview: FIXTURE.replies.setToken.value.tokenPreview }));
  replies.get_config = [replies.get_config, withToken, reply('configConfigured')];
  const saved = reply('configFresh').value.config;
  const { app, dialog, button } = await openWizard(replies);
  const page = app.page;

  await dialog.getByLabel('URL API').fill('  https://staging.mirvek.it/api/v1 ');
  assert.equal(await dialog.getByLabel('Nome dispositivo').inputValue(), saved.destination.deviceName || 'CASSA-BAR');
  await dialog.getByLabel('Nome dispositivo').fill('CASSA-2');
  await button('Inizia').click();
  await dialog.getByLabel('Token').fill(`  ${FIXTURE.token}  `);
  await button('Verifica e continua').click();
  await dialog.getByRole('button', { name: 'Rileva Connector' }).waitFor();
  assert.deepEqual((await app.callsOf('test_destination')).map((c) => c.args), [{ apiUrl: '  https://staging.mirvek.it/api/v1 ', token: FIXTURE.token }]);
  assert.deepEqual((await app.callsOf('set_token')).map((c) => c.args), [{ token: FIXTURE.token }]);
  // The stored token shows in the header at once.
  await eventually(async () => assert.equal((await app.callsOf('get_config')).length, 2));
  await eventually(async () => assert.equal(await page.getByTestId('token-badge').textContent(), `Token ${FIXTURE.replies.setToken.value.tokenPreview}`));

  await dialog.getByRole('button', { name: 'Rileva Connector' }).click();
  await dialog.getByText('Porta 8092').waitFor();
  assert.equal(await dialog.getByTestId('wizard-discovery').textContent(), 'Processo: CashlogyConnector.exe · porte 8092, 8093');
  await dialog.getByLabel('Priorità sorgente').selectOption('connector_only');
  await button('Continua').click();
  const summary = dialog.getByTestId('wizard-summary');
  for (const t of [VERIFY.companyName, VERIFY.storeName, 'CASSA-2', 'Connector 127.0.0.1:8092', 'Solo Connector']) {
    assert.equal(await summary.getByText(t, { exact: true }).count(), 1, t);
  }
  await button('Fine').click();
  await eventually(async () => assert.equal((await app.callsOf('save_config')).length, 1));
  const [{ args }] = await app.callsOf('save_config');
  const expected = structuredClone(saved);
  expected.configured = true;
  expected.source.priority = 'connector_only';
  Object.assign(expected.source.connector, { host: '127.0.0.1', port: 8092, autoDiscover: true, enabled: true });
  Object.assign(expected.destination, {
    apiUrl: '  https://staging.mirvek.it/api/v1 ',
    deviceName: 'CASSA-2',
    companyId: VERIFY.companyId,
    companyName: VERIFY.companyName,
    storeId: VERIFY.storeId,
    storeName: VERIFY.storeName,
  });
  assert.deepEqual(args.config, expected);
  // The shell now holds a configured configuration: the wizard goes, and the reply is reloaded.
  await eventually(async () => assert.equal(await dialog.count(), 0));
  await eventually(async () => assert.equal((await app.callsOf('get_config')).length, 3));
  await app.close();
});

test('verify: no token anywhere makes no call; a saved token goes through verify_saved', async () => {
  const { app, dialog, button } = await openWizard(firstRun());
  await button('Inizia').click();
  await dialog.getByLabel('Token').fill('    ');
  await button('Verifica e continua').click();
  await dialog.getByText('Incolla il token generato in Mirvek per continuare.').waitFor();
  assert.deepEqual((await app.calls()).filter((c) => !['get_config', 'get_status'].includes(c.name)), []);
  await app.close();

  const w = await openWizard(firstRun({ hasToken: true }));
  await w.button('Inizia').click();
  assert.equal(await w.dialog.getByText(`Già presente: ${FIXTURE.replies.setToken.value.tokenPreview}`).count(), 1);
  await w.button('Verifica e continua').click();
  await w.dialog.getByRole('button', { name: 'Rileva Connector' }).waitFor();
  assert.equal((await w.app.callsOf('verify_saved')).length, 1);
  assert.equal((await w.app.callsOf('set_token')).length, 0);
  assert.equal((await w.app.callsOf('test_destination')).length, 0);
  await w.app.close();
});

test('verify failures show the fixed text and stay on the token step', async () => {
  for (const [name, r] of [
    ['test_destination', reply('testDestinationRefused')],
    ['set_token', reply('tokenTooShort')],
  ]) {
    const replies = firstRun();
    replies[name] = r;
    const { app, dialog, button } = await openWizard(replies);
    await button('Inizia').click();
    await dialog.getByLabel('Token').fill(FIXTURE.token);
    await button('Verifica e continua').click();
    await dialog.getByText('Token non valido o server irraggiungibile.').waitFor();
    assert.equal(await dialog.getByText(r.value).count(), 0);
    assert.equal(await button('Verifica e continua').count(), 1, name);
    assert.equal(await dialog.getByLabel('Token').inputValue(), FIXTURE.token);
    // Nothing verified yet: no "Collegato a" notice.
    assert.equal(await dialog.getByText(/^Collegato a/).count(), 0);
    await app.close();
  }
});

test('no Connector found: warning, continue allowed, connector untouched on save; failed save stays', async () => {
  const replies = firstRun();
  replies.save_config = fail('write: disk full');
  const saved = reply('configFresh').value.config;
  const { app, dialog, button } = await openWizard(replies);
  await button('Inizia').click();
  await dialog.getByLabel('Token').fill(FIXTURE.token);
  await button('Verifica e continua').click();
  await dialog.getByRole('button', { name: 'Rileva Connector' }).click();
  await dialog.getByText('Non trovato', { exact: true }).waitFor();
  assert.equal(await dialog.getByText('Nessun Connector ha risposto. Puoi comunque proseguire e configurare i log dalla sezione Sorgente.').count(), 1);
  const ports = FIXTURE.replies.discoverConnector.value.ports;
  assert.ok(ports.length > 0);
  assert.equal(await dialog.getByTestId('wizard-discovery').textContent(), `Processo: non trovato · porte ${ports.join(', ')}`);
  // The "Collegato a" notice shows on coming back to the token step.
  await button('Indietro').click();
  assert.equal(await dialog.getByText(`Collegato a ${VERIFY.companyName} · ${VERIFY.storeName} · ${VERIFY.deviceName}`).count(), 1);
  await button('Verifica e continua').click();
  await button('Continua').click();
  assert.equal(await dialog.getByText('Log locali / da configurare').count(), 1);
  await button('Fine').click();
  await dialog.getByText('Configurazione non salvata.').waitFor();
  const [{ args }] = await app.callsOf('save_config');
  assert.deepEqual(args.config.source.connector, saved.source.connector);
  assert.equal(await button('Fine').count(), 1);
  await app.close();
});

test('"Più tardi" sets the wizard aside and shows Sorgente', async () => {
  const { app, dialog } = await openWizard(firstRun());
  await dialog.getByRole('button', { name: 'Più tardi' }).click();
  await eventually(async () => assert.equal(await dialog.count(), 0));
  assert.equal(await app.page.getByTestId('header-section').textContent(), 'Sorgente');
  await app.close();
});
