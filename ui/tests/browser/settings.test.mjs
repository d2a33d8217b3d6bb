import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openApp, eventually, reply, ok, fail, configuredReplies, FIXTURE, pageEuro, pageDateTime } from '../support/app.mjs';

let suite;
before(async () => (suite = await startSuite()));
after(async () => suite?.close());

const NOW = new Date('2026-12-13T15:00:00Z');
const goTo = async (app, label) => {
  await app.text('Dettagli').waitFor();
  await app.page.getByRole('navigation', { name: 'Sezioni' }).getByRole('button', { name: label }).click();
};

test('dashboard with no status at all', async () => {
  const replies = configuredReplies();
  replies.get_status = fail('no status');
  const app = await openApp(suite, { replies });
  await app.text('Dettagli').waitFor();
  const p = app.page;
  assert.equal(await p.getByText('Token del dispositivo mancante').count(), 1);
  const card = (id) => p.getByTestId(id).textContent();
  assert.equal(await card('stat-source'), 'Sorgente attivaIn attesaNon collegata');
  assert.equal(await p.getByTestId('stat-source').getAttribute('data-tone'), 'danger');
  assert.equal(await card('stat-cash'), 'Contante in macchina—Nessun saldo letto');
  assert.equal(await card('stat-queue'), 'Coda locale0Tutto inviato');
  assert.equal(await card('stat-push'), 'Ultimo inviomaiIn attesa del primo invio');
  assert.match(await p.getByTestId('link-cashlogy').textContent(), /In attesa$/);
  assert.match(await p.getByTestId('link-server').textContent(), /^api\.mirvek\.itIn attesa$/);
  assert.match(await p.getByTestId('details').textContent(), /Ultima lettura—Ultimo saldo—/);
  await app.close();
});

test('dashboard over a table of statuses', async () => {
  const base = FIXTURE.replies.syncNow.value;
  const cases = [
    {
      fields: { lastReadError: 'connessione rifiutata: 111' },
      alerts: ['Sorgente non raggiungibile', 'connessione rifiutata: 111', 'Agente operativo'],
      absent: ['Token del dispositivo mancante', 'Invio al server non riuscito', 'Record troppo grande per il server'],
    },
    {
      fields: { lastReadError: 'timeout lettura: 5000', lastPushError: 'HTTP 503' },
      alerts: ['Sorgente non raggiungibile', 'Invio al server non riuscito', 'HTTP 503'],
      absent: ['Agente operativo'],
      order: ['Sorgente non raggiungibile', 'Invio al server non riuscito'],
      server: 'Errore',
    },
    {
      fields: { source: 'logs' },
      alerts: ['Agente operativo', 'log locali'],
      source: ['Log locali', 'warning'],
      cashlogy: 'Fallback log',
    },
    {
      fields: { lastSetAside: 'record e9000 (5242880 byte) rifiutato dal server perché troppo grande: messo da parte in queue.too-large.jsonl' },
      alerts: ['Record troppo grande per il server', 'record e9000 (5242880 byte) rifiutato dal server perché troppo grande: messo da parte in queue.too-large.jsonl', 'Agente operativo'],
    },
    {
      fields: { queueLen: 3 },
      queue: ['3', 'Record in attesa di invio', 'warning'],
      cashlogy: 'Connesso',
      server: 'Operativo',
    },
  ];
  for (const c of cases) {
    const replies = configuredReplies();
    replies.get_status = ok({ ...structuredClone(base), ...c.fields });
    const app = await openApp(suite, { replies, clock: NOW });
    await app.text('Dettagli').waitFor();
    const p = app.page;
    for (const t of c.alerts ?? []) assert.equal(await p.getByText(t, { exact: true }).count(), 1, `${t} in ${JSON.stringify(c.fields)}`);
    for (const t of c.absent ?? []) assert.equal(await p.getByText(t, { exact: true }).count(), 0, t);
    if (c.order) {
      const [a, b] = await Promise.all(c.order.map((t) => p.getByText(t, { exact: true }).boundingBox()));
      assert.ok(a.y < b.y, 'warning before danger');
    }
    if (c.source) {
      assert.match(await p.getByTestId('stat-source').textContent(), new RegExp(c.source[0]));
      assert.equal(await p.getByTestId('stat-source').getAttribute('data-tone'), c.source[1]);
    }
    if (c.cashlogy) assert.match(await p.getByTestId('link-cashlogy').textContent(), new RegExp(`${c.cashlogy}$`));
    if (c.server) assert.match(await p.getByTestId('link-server').textContent(), new RegExp(`${c.server}$`));
    if (c.queue) {
      assert.equal(await p.getByTestId('stat-queue').textContent(), `Coda locale${c.queue[0]}${c.queue[1]}`);
      assert.equal(await p.getByTestId('stat-queue').getAttribute('data-tone'), c.queue[2]);
    }
    // Money and times as the page's own engine writes them.
    const snap = base.lastSnapshot;
    assert.equal(
      await p.getByTestId('stat-cash').textContent(),
      `Contante in macchina${await pageEuro(p, snap.totalCents)}Recycler ${await pageEuro(p, snap.recyclerCents)} · Stacker ${await pageEuro(p, snap.stackerCents)}`,
    );
    const push = await pageDateTime(p, base.lastPushAt);
    assert.match(await p.getByTestId('stat-push').textContent(), new RegExp(`^Ultimo invio\\d+ (s|min|h|g) fa${push}$`));
    await app.close();
  }
});

test('dashboard: an unparsable read time shows as written', async () => {
  const replies = configuredReplies();
  replies.get_status = reply('syncNow', (s) => void (s.lastReadAt = 'ieri sera'));
  const app = await openApp(suite, { replies });
  await app.text('Dettagli').waitFor();
  assert.match(await app.page.getByTestId('details').textContent(), /Ultima letturaieri sera/);
  await app.close();
});

test('destination: number fall-backs, verify saves unsaved edits, failures show fixed texts', async () => {
  const replies = configuredReplies();
  const app = await openApp(suite, { replies });
  await goTo(app, 'Destinazione');
  const p = app.page;
  for (const [label, typed, stored] of [
    ['Intervallo invio (s)', '', 60],
    ['Intervallo invio (s)', '0', 60],
    ['Dimensione batch', '', 500],
    ['Dimensione batch', '0', 500],
    ['Dimensione batch', '250', 250],
    ['Intervallo invio (s)', '-5', -5],
  ]) {
    await p.getByLabel(label).fill(typed);
    assert.equal(await p.getByLabel(label).inputValue(), String(stored), `${label} ${typed}`);
  }
  await p.getByLabel('Nome dispositivo').fill('CASSA-9');
  // Empty token field: the check goes through the saved token, then saves everything.
  await p.getByRole('button', { name: 'Verifica collegamento' }).click();
  const v = FIXTURE.replies.verifySaved.value;
  await p.getByText(`Collegato a ${v.companyName} · ${v.storeName} (${v.deviceName}).`).waitFor();
  const [{ args }] = await app.callsOf('save_config');
  assert.equal(args.config.destination.deviceName, 'CASSA-9');
  assert.equal(args.config.destination.pushIntervalSecs, -5);
  assert.equal(args.config.destination.batchSize, 250);
  assert.equal(args.config.destination.companyId, v.companyId);
  assert.equal((await app.callsOf('verify_saved'))[0].args.apiUrl, FIXTURE.replies.configConfigured.value.config.destination.apiUrl);

  // Check succeeds, save fails: fixed text, no device line, the new names stay in the box.
  await app.set('verify_saved', ok({ ...v, companyName: 'Altra S.p.A.', storeName: 'Bar Nord' }));
  await app.set('save_config', fail('write: no space'));
  await p.getByRole('button', { name: 'Verifica collegamento' }).click();
  await p.getByText('Verifica non riuscita.').waitFor();
  assert.equal(await p.getByTestId('verified-device').count(), 0);
  assert.equal(await p.getByTestId('association').textContent(), 'AssociazioneAltra S.p.A. · Bar Nord');
  await p.getByRole('button', { name: 'Salva', exact: true }).click();
  await p.getByText('Salvataggio non riuscito.').waitFor();
  await app.close();
});

test('destination: token save, remove and their buttons', async () => {
  const replies = configuredReplies();
  const noToken = reply('configConfigured', (v) => void Object.assign(v, { hasToken: false, tokenPreview: null }));
  replies.get_config = [reply('configConfigured'), noToken];
  const app = await openApp(suite, { replies });
  await goTo(app, 'Destinazione');
  const p = app.page;
  const saveToken = p.getByRole('button', { name: 'Salva token' });
  const remove = p.getByRole('button', { name: 'Rimuovi' });
  assert.equal(await saveToken.isDisabled(), true);
  await p.getByLabel('Sostituisci token').fill('   ');
  assert.equal(await saveToken.isDisabled(), true);
  await p.getByLabel('Nome dispositivo').fill('NON-SALVATO');
  await p.getByLabel('Sostituisci token').fill(`  ${FIXTURE.token} `);
  await saveToken.click();
  await p.getByText('Token salvato e cifrato sul dispositivo.').waitFor();
  assert.deepEqual((await app.callsOf('set_token')).map((c) => c.args), [{ token: FIXTURE.token }]);
  // The reload that follows brings the saved name back and the badge of the new reply.
  await eventually(async () => assert.equal(await p.getByLabel('Nome dispositivo').inputValue(), 'CASSA-BAR'));
  await eventually(async () => assert.equal(await p.getByTestId('token-badge').textContent(), 'Token mancante'));
  assert.equal(await remove.isDisabled(), true);
  assert.equal(await p.getByLabel('Incolla token').inputValue(), '');

  await app.set('set_token', reply('tokenTooShort'));
  await p.getByLabel('Incolla token').fill('corto');
  await saveToken.click();
  await p.getByText('Token non valido.').waitFor();
  assert.equal(await p.getByLabel('Incolla token').inputValue(), 'corto');
  await app.close();

  const b = await openApp(suite);
  await goTo(b, 'Destinazione');
  await b.set('clear_token', fail('remove token: EACCES'));
  await b.page.getByRole('button', { name: 'Rimuovi' }).click();
  await b.page.getByText('Rimozione non riuscita.').waitFor();
  await b.set('clear_token', reply('clearToken'));
  await b.page.getByRole('button', { name: 'Rimuovi' }).click();
  await b.page.getByText('Token rimosso da questo dispositivo.').waitFor();
  await b.close();
});

test('system: autostart answer wins, refused change reverts, theme applies after save', async () => {
  const replies = configuredReplies();
  replies.get_config = reply('configConfigured', (v) => void (v.config.system.autostart = true));
  replies.autostart_enabled = { ...ok(false), hold: true };
  const app = await openApp(suite, { replies });
  await goTo(app, 'Sistema');
  const p = app.page;
  const sw = p.getByRole('switch', { name: 'Avvia con Windows' });
  assert.equal(await sw.getAttribute('aria-checked'), 'true');
  await app.release('autostart_enabled');
  await eventually(async () => assert.equal(await sw.getAttribute('aria-checked'), 'false'));

  await app.set('set_autostart', fail('autostart: permission denied'));
  await sw.click();
  await p.getByText('Avvio automatico non modificabile.').waitFor();
  assert.equal(await sw.getAttribute('aria-checked'), 'false');
  assert.equal((await app.callsOf('save_config')).length, 0);

  await app.set('set_autostart', ok(null));
  await app.set('save_config', fail('write: x'));
  await sw.click();
  await p.getByText('Salvataggio non riuscito.').waitFor();
  assert.equal(await sw.getAttribute('aria-checked'), 'true');

  // A failed save leaves the select on the saved value.
  const savedTheme = FIXTURE.replies.configConfigured.value.config.system.theme;
  await p.getByLabel('Tema').selectOption('light');
  await eventually(async () => assert.equal((await app.callsOf('save_config')).length, 2));
  await eventually(async () => assert.equal(await p.getByLabel('Tema').inputValue(), savedTheme));

  await app.set('save_config', reply('saveConfig'));
  await p.getByLabel('Tema').selectOption('dark');
  await p.getByText('Impostazioni di sistema salvate.').waitFor();
  assert.equal(await p.evaluate(() => document.documentElement.getAttribute('data-theme')), 'dark');
  assert.equal(await p.getByLabel('Lingua').isDisabled(), true);
  await app.close();
});

test('system: export content, import reload after 800 ms, failed import', async () => {
  const app = await openApp(suite, { clock: NOW });
  await goTo(app, 'Sistema');
  const p = app.page;
  const [download] = await Promise.all([p.waitForEvent('download'), p.getByRole('button', { name: 'Esporta' }).click()]);
  assert.equal(download.suggestedFilename(), 'mirvek-4-cashlogy-config.json');
  const chunks = [];
  for await (const c of await download.createReadStream()) chunks.push(c);
  const text = Buffer.concat(chunks).toString('utf8');
  const config = FIXTURE.replies.configConfigured.value.config;
  assert.equal(text, JSON.stringify(config, null, 2));
  assert.deepEqual(Object.keys(JSON.parse(text)), Object.keys(config));
  assert.ok(!text.includes(FIXTURE.token));
  await app.download('saved');
  await p.getByText('Configurazione esportata (senza token).').waitFor();

  await app.set('import_config', reply('importConfigInvalid'));
  await p.getByTestId('import-file').setInputFiles({ name: 'c.json', mimeType: 'application/json', buffer: Buffer.from('{"configured": true} e poi') });
  await p.getByText('Import non riuscito.').waitFor();
  assert.deepEqual((await app.callsOf('import_config')).map((c) => c.args), [{ payload: '{"configured": true} e poi' }]);

  await app.set('import_config', ok(config));
  await p.getByTestId('import-file').setInputFiles({ name: 'c.json', mimeType: 'application/json', buffer: Buffer.from(text) });
  await p.getByText('Configurazione importata. Riavvio l’interfaccia…').waitFor();
  const loads = () => p.evaluate(() => sessionStorage.getItem('fake.loads'));
  assert.equal(await loads(), '1');
  await p.clock.runFor(799);
  assert.equal(await loads(), '1');
  await p.clock.runFor(1);
  await eventually(async () => assert.equal(await loads(), '2'));
  await app.close();
});

test('system: the export notice waits for the shell: saved, failed, cancelled', async () => {
  const app = await openApp(suite, { clock: NOW });
  await goTo(app, 'Sistema');
  const p = app.page;
  const exported = 'Configurazione esportata (senza token).';
  const failed = 'Esportazione non riuscita: il file non è stato scritto.';
  // A listener is waiting once the download has started; until the shell speaks, no notice.
  await Promise.all([p.waitForEvent('download'), p.getByRole('button', { name: 'Esporta' }).click()]);
  await p.clock.runFor(1000);
  assert.equal(await app.text(exported).count(), 0);
  assert.equal(await app.download('cancelled'), 1);
  await p.clock.runFor(1000);
  assert.equal(await app.text(exported).count(), 0);
  assert.equal(await app.text(failed).count(), 0);
  assert.equal(await p.locator('[role=alert], [role=status]').filter({ hasText: 'Esport' }).count(), 0);

  await Promise.all([p.waitForEvent('download'), p.getByRole('button', { name: 'Esporta' }).click()]);
  assert.equal(await app.download('failed'), 1);
  await app.text(failed).waitFor();
  assert.equal(await app.text(exported).count(), 0);

  await Promise.all([p.waitForEvent('download'), p.getByRole('button', { name: 'Esporta' }).click()]);
  assert.equal(await app.download('saved'), 1);
  await app.text(exported).waitFor();
  assert.equal(await app.text(failed).count(), 0);
  // Each outcome is told once: no listener is left behind.
  assert.equal(await app.download('saved'), 0);
  await app.close();
});
