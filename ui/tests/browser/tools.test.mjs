import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openApp, eventually, reply, ok, fail, configuredReplies, nothingFound, FIXTURE } from '../support/app.mjs';

let suite;
before(async () => (suite = await startSuite()));
after(async () => suite?.close());

const SAVED = FIXTURE.replies.configConfigured.value.config;
const goTo = async (app, label) => {
  await app.text('Dettagli').waitFor();
  await app.page.getByRole('navigation', { name: 'Sezioni' }).getByRole('button', { name: label }).click();
};
const saveSource = async (app) => {
  await app.page.getByRole('button', { name: 'Salva impostazioni' }).first().click();
  await eventually(async () => assert.ok((await app.callsOf('save_config')).length > 0));
  const calls = await app.callsOf('save_config');
  return calls[calls.length - 1].args.config;
};

test('source: number fall-backs, tab, date, and the whole configuration sent on save', async () => {
  const app = await openApp(suite);
  await goTo(app, 'Sorgente');
  const p = app.page;
  await p.getByText('Comandi di sola lettura (whitelist)').click();
  const cases = [
    ['Porta TCP', '', 'port', 0],
    ['Timeout connessione (ms)', '', 'connectTimeoutMs', 3000],
    ['Timeout risposta (ms)', '0', 'responseTimeoutMs', 5000],
    ['Intervallo lettura (s)', '', 'pollIntervalSecs', 5],
    ['Tentativi per ciclo', '', 'maxAttempts', 3],
    ['Backoff (ms)', '', 'backoffMs', 500],
    ['Indice totale', '0', 'totalsTotalIndex', 0],
    ['Indice recycler', '0', 'totalsRecyclerIndex', 1],
    ['Indice stacker', '', 'totalsStackerIndex', 2],
  ];
  for (const [label, typed, , stored] of cases) {
    await p.getByLabel(label).fill(typed);
    assert.equal(await p.getByLabel(label).inputValue(), String(stored), label);
  }
  await p.getByLabel('Separatore CSV').selectOption({ label: 'Tab' });
  await p.getByLabel('Importa da').fill('2024-03-01');
  await p.getByLabel('Host / IP').fill(' 10.0.0.5 ');
  await p.getByRole('switch', { name: 'Sorveglia in continuo' }).click();
  const sent = await saveSource(app);
  await p.getByText('Impostazioni della sorgente salvate.').waitFor();
  for (const [, , key, stored] of cases) assert.equal(sent.source.connector[key], stored, key);
  assert.equal(sent.source.logs.delimiter, '\\t');
  assert.equal(sent.source.logs.delimiter.length, 2);
  assert.equal(sent.source.logs.importFrom, '2024-03-01');
  assert.equal(sent.source.logs.watch, !SAVED.source.logs.watch);
  assert.equal(sent.source.connector.host, ' 10.0.0.5 ');
  assert.deepEqual({ ...sent, source: null }, { ...SAVED, source: null });

  await p.getByLabel('Importa da').fill('');
  assert.equal((await saveSource(app)).source.logs.importFrom, null);
  await app.set('save_config', fail('write: x'));
  await p.getByRole('button', { name: 'Salva impostazioni' }).last().click();
  await p.getByText('Salvataggio non riuscito.').waitFor();
  await app.close();
});

test('source: Rileva writes host, port and autoDiscover only; Prova uses unsaved edits', async () => {
  const replies = configuredReplies();
  replies.get_config = reply('configConfigured', (v) => void Object.assign(v.config.source.connector, { autoDiscover: false, enabled: false, host: 'cassa.local', port: 9000 }));
  replies.discover_connector = [
    nothingFound(),
    reply('discoverConnector', (d) => void Object.assign(d, { process: 'CashlogyConnector.exe', pids: [4120], chosenPort: 8092 })),
  ];
  const app = await openApp(suite, { replies });
  await goTo(app, 'Sorgente');
  const p = app.page;
  const before = (await app.callsOf('get_config')).length;
  await p.getByRole('button', { name: 'Rileva' }).click();
  await p.getByText('Nessun Connector ha risposto. Controlla che CashlogyConnector sia in esecuzione, oppure usa la sorgente log.').waitFor();
  assert.equal(await p.getByLabel('Host / IP').inputValue(), 'cassa.local');
  assert.equal(await p.getByTestId('source-discovery').getByText('Nessuna porta', { exact: true }).count(), 1);
  await p.getByRole('button', { name: 'Rileva' }).click();
  await p.getByText('Connector trovato sulla porta 8092. Salva per applicare.').waitFor();
  assert.equal(await p.getByLabel('Host / IP').inputValue(), '127.0.0.1');
  assert.equal(await p.getByLabel('Porta TCP').inputValue(), '8092');
  assert.equal(await p.getByTestId('autodiscover').textContent(), 'Auto-discovery attiva');
  assert.match(await p.getByTestId('source-discovery').textContent(), /Processo: CashlogyConnector\.exePID 4120/);
  assert.equal((await app.callsOf('save_config')).length, 0);
  const sent = await saveSource(app);
  const expected = { ...SAVED.source.connector, autoDiscover: true, enabled: false, host: '127.0.0.1', port: 8092 };
  assert.deepEqual(sent.source.connector, expected);
  assert.equal((await app.callsOf('get_config')).length, before);

  await p.getByLabel('Host / IP').fill('192.0.2.1');
  await p.getByRole('button', { name: 'Prova' }).click();
  const t = FIXTURE.replies.testConnector.value;
  await p.getByText(`Risposta ricevuta in ${t.durationMs} ms.`).waitFor();
  assert.deepEqual((await app.callsOf('test_connector'))[0].args, { host: '192.0.2.1', port: 8092, command: SAVED.source.connector.commandTotals });
  assert.equal(await p.getByTestId('source-test').textContent(), `Risposta a ${t.command}${t.response}`);
  await app.set('test_connector', reply('testConnectorRefused'));
  await p.getByRole('button', { name: 'Prova' }).click();
  await p.getByText('Connessione non riuscita.').waitFor();
  assert.equal(await p.getByTestId('source-test').count(), 0);
  await app.close();
});

test('source: simulator start points the working copy at it after the reload; stop restores the saved source', async () => {
  const replies = configuredReplies();
  const running = reply('configConfigured', (v) => void (v.simulatorRunning = true));
  const stopped = reply('configConfigured', (v) => void (v.simulatorRunning = false));
  replies.get_config = [stopped, running, stopped];
  const app = await openApp(suite, { replies });
  await goTo(app, 'Sorgente');
  const p = app.page;
  assert.equal(await p.getByTestId('simulator-state').textContent(), 'Spento');
  await p.getByLabel('Pattern file').fill('*.csv;*.txt');
  // The port the simulator answered with: 18092, or another one when that was taken on the machine
  // that generated the replies. The state line is a fixed text.
  const port = FIXTURE.replies.startSimulator.value;
  await p.getByRole('button', { name: 'Avvia' }).click();
  await p.getByText(`Simulatore attivo su 127.0.0.1:${port}. Salva per usarlo come sorgente.`).waitFor();
  await eventually(async () => assert.equal(await p.getByTestId('simulator-state').textContent(), 'Attivo su 127.0.0.1:18092'));
  assert.equal(await p.getByLabel('Pattern file').inputValue(), SAVED.source.logs.pattern);
  const sent = await saveSource(app);
  assert.deepEqual(sent.source.connector, { ...SAVED.source.connector, host: '127.0.0.1', port, autoDiscover: false, enabled: true });

  await p.getByRole('button', { name: 'Ferma' }).click();
  await p.getByText('Simulatore in pausa.').waitFor();
  await eventually(async () => assert.equal(await p.getByTestId('simulator-state').textContent(), 'Spento'));
  await app.set('start_simulator', fail('Impossibile avviare il simulatore sulla porta 18092: Address in use'));
  const reloads = (await app.callsOf('get_config')).length;
  await p.getByRole('button', { name: 'Avvia' }).click();
  await p.getByText('Simulatore non disponibile.').waitFor();
  assert.equal((await app.callsOf('get_config')).length, reloads);
  await app.close();
});

test('source: folder picker, preview table and its messages; leaving discards edits', async () => {
  const replies = configuredReplies();
  replies.pick_folder = [ok(null), ok('/srv/cashlogy/logs'), fail('x')];
  const app = await openApp(suite, { replies });
  await goTo(app, 'Sorgente');
  const p = app.page;
  const folder = p.getByLabel('Cartella dei log');
  // One backslash at each separator, as the operator types a Windows path.
  assert.equal(await folder.getAttribute('placeholder'), 'C:\\Cashlogy\\Logs');
  const start = await folder.inputValue();
  await p.getByRole('button', { name: 'Cartella' }).click();
  await eventually(async () => assert.equal((await app.callsOf('pick_folder')).length, 1));
  assert.equal(await folder.inputValue(), start);
  await p.getByRole('button', { name: 'Cartella' }).click();
  await eventually(async () => assert.equal(await folder.inputValue(), '/srv/cashlogy/logs'));
  await p.getByRole('button', { name: 'Cartella' }).click();
  await p.getByText('Selezione cartella non riuscita.').waitFor();

  const preview = FIXTURE.replies.previewLogs.value;
  await p.getByRole('button', { name: 'Anteprima' }).click();
  await p.getByText(`${preview.files.length} file trovati, ${preview.rows.length} righe lette.`).waitFor();
  assert.equal((await app.callsOf('preview_logs'))[0].args.logsConfig.folder, '/srv/cashlogy/logs');
  const area = p.getByTestId('source-preview');
  const rows = area.locator('tbody tr');
  assert.equal(await rows.count(), preview.rows.length);
  const first = preview.rows[0];
  const cells = await rows.first().locator('td').allTextContents();
  assert.deepEqual(cells, [
    first.file,
    String(first.line),
    first.kind ?? '—',
    // On this computer's clock: the harness wrote the lines in Rome, where the page runs too.
    first.occurredAt ? first.raw.slice(0, 19) : '—',
    first.amountCents === null ? '—' : (first.amountCents / 100).toFixed(2),
  ]);

  await app.set('preview_logs', reply('previewLogs', (v) => void (v.rows = [])));
  await p.getByRole('button', { name: 'Anteprima' }).click();
  await p.getByText('Nessuna riga interpretabile: controlla cartella, formato e pattern.').waitFor();
  await app.set('preview_logs', reply('previewLogsNoFolder'));
  await p.getByRole('button', { name: 'Anteprima' }).click();
  await p.getByText('Anteprima non riuscita.').waitFor();
  assert.equal(await area.count(), 0);

  await p.getByRole('navigation', { name: 'Sezioni' }).getByRole('button', { name: 'Stato' }).click();
  await p.getByRole('navigation', { name: 'Sezioni' }).getByRole('button', { name: 'Sorgente' }).click();
  assert.equal(await p.getByLabel('Cartella dei log').inputValue(), start);
  assert.equal(await p.getByText('Anteprima non riuscita.').count(), 0);
  await app.close();
});

test('diagnostics: tools on the saved configuration, six badges at most, export and its folder', async () => {
  const replies = configuredReplies();
  const files = Array.from({ length: 8 }, (_, i) => ({ ...FIXTURE.replies.previewLogs.value.files[0], name: `f${i}.log` }));
  replies.preview_logs = reply('previewLogs', (v) => {
    v.files = files;
    v.rows[0] = { ...v.rows[0], depositCents: 0, dispenseCents: 4550 };
  });
  const app = await openApp(suite, { replies });
  await goTo(app, 'Diagnostica');
  const p = app.page;
  const { host, port } = SAVED.source.connector;
  assert.equal(await p.getByText(`Invia un comando di sola lettura a ${host}:${port}.`).count(), 1);

  await p.getByLabel('Comando').fill('');
  await p.getByRole('button', { name: 'Esegui' }).click();
  const t = FIXTURE.replies.testConnector.value;
  await p.getByText(`Risposta in ${t.durationMs} ms.`).waitFor();
  assert.deepEqual((await app.callsOf('test_connector'))[0].args, { host, port, command: '' });
  await app.set('test_connector', reply('testConnectorRefused'));
  await p.getByRole('button', { name: 'Esegui' }).click();
  await p.getByText('Test non riuscito.').waitFor();
  assert.equal(await p.getByTestId('diag-test').count(), 0);

  await p.getByRole('button', { name: 'Rileva' }).click();
  await p.getByText('Nessun Connector raggiungibile. Controlla il servizio o usa i log.').waitFor();
  assert.equal(await p.getByTestId('diag-discovery').getByText('Non trovato', { exact: true }).count(), 1);
  assert.equal(await p.getByTestId('diag-discovery').getByText('processo assente', { exact: true }).count(), 1);

  await p.getByRole('button', { name: 'Anteprima' }).click();
  const rowsN = FIXTURE.replies.previewLogs.value.rows.length;
  await p.getByText(`8 file, ${rowsN} righe interpretate.`).waitFor();
  const area = p.getByTestId('diag-preview');
  assert.equal(await area.locator('[data-variant="neutral"]').count(), 6);
  assert.deepEqual(await area.locator('tbody tr').first().locator('td').allTextContents().then((c) => c.slice(3)), ['—', '45.50']);
  assert.deepEqual((await app.callsOf('preview_logs'))[0].args.logsConfig, SAVED.source.logs);

  const path = FIXTURE.replies.exportDiagnostics.value;
  const made = 'Pacchetto diagnostico creato. Allegalo alla richiesta di supporto.';
  await p.getByRole('button', { name: 'Esporta' }).click();
  await p.getByText(made).waitFor();
  assert.equal(await p.getByTestId('bundle-path').textContent(), path);
  await app.set('open_path', fail('apertura cartella: x'));
  await p.getByRole('button', { name: 'Apri cartella' }).click();
  await eventually(async () => assert.equal((await app.callsOf('open_path')).length, 1));
  assert.deepEqual((await app.callsOf('open_path'))[0].args, { path: path.slice(0, path.lastIndexOf('/')) });
  assert.equal(await p.getByText(made).count(), 1);
  // A failed export keeps the earlier path and its folder button.
  await app.set('export_diagnostics', fail('diagnostics: x'));
  await p.getByRole('button', { name: 'Esporta' }).click();
  await p.getByText('Esportazione non riuscita.').waitFor();
  assert.equal(await p.getByTestId('bundle-path').textContent(), path);
  assert.equal(await p.getByRole('button', { name: 'Apri cartella' }).count(), 1);
  await app.close();
});

test('diagnostics: recent status with and without a status', async () => {
  const replies = configuredReplies();
  replies.get_status = fail('x');
  const app = await openApp(suite, { replies });
  await goTo(app, 'Diagnostica');
  const box = app.page.getByTestId('diag-status');
  assert.equal(
    await box.textContent(),
    'Sorgente—CollegatonoUltima lettura—Ultimo invio—Coda0 recordCicli0Errore lettura—Errore invio—',
  );
  await app.close();

  const b = await openApp(suite);
  await goTo(b, 'Diagnostica');
  const s = FIXTURE.replies.statusSynced.value;
  assert.match(await b.page.getByTestId('diag-status').textContent(), new RegExp(`^Sorgente${s.source}CollegatosìUltima lettura.+Coda${s.queueLen} recordCicli${s.cycles}`));
  await b.close();
});

test('about: version, data folder and the fixed endpoint', async () => {
  const replies = configuredReplies();
  replies.get_config = reply('configConfigured', (v) => {
    v.config.destination.apiUrl = 'https://altro.example/api/v9';
  });
  const app = await openApp(suite, { replies });
  await goTo(app, 'Informazioni');
  const p = app.page;
  const v = FIXTURE.replies.configConfigured.value;
  assert.equal(await p.getByText(`Agent locale per la macchina del contante. Versione ${v.version}.`).count(), 1);
  assert.equal(await p.getByText(v.dataDir, { exact: true }).count(), 1);
  assert.equal(await p.getByText('/api/v1/agent/cashlogy/ingest', { exact: true }).count(), 1);
  assert.equal(await p.getByText('I dati alimentano le schede Prelievi stacker, Contanti in cassa e Versabile in banca dell’Prospex.').count(), 1);
  await app.close();
});
