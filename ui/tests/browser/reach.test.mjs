// What the operator reaches with keys and eyes: a number typed over a field's fallback is saved as
// typed, a tool tells when it sent another command than the one typed, results and messages come
// into view on a small window (an exported package by its path and its folder button), the focus
// always has somewhere to go on from, and an unusable data folder is the one thing the page asks to
// act on: no control offers what the folder forbids.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openApp, eventually, reply, fail, configuredReplies, FIXTURE } from '../support/app.mjs';

let suite;
before(async () => (suite = await startSuite()));
after(async () => suite?.close());

const SMALL = { width: 1366, height: 711 };
// The dashboard with its alerts, taller than a small window.
const alerting = () => reply('statusNoToken', (s) => void Object.assign(s, { lastReadError: 'timeout lettura: 5000', lastPushError: 'HTTP 503' }));
const goTo = async (app, label) => {
  await app.page.getByRole('navigation', { name: 'Sezioni' }).getByRole('button', { name: label }).click();
  await eventually(async () => assert.equal(await app.page.getByTestId('header-section').textContent(), label));
};
const lastSaved = async (app) => (await app.callsOf('save_config')).at(-1).args.config;

// Clears the field with the keys an operator uses, then types `keys` one by one.
async function retype(page, field, keys) {
  await field.click();
  await page.keyboard.press('Control+a');
  await page.keyboard.press('Backspace');
  const shown = await field.inputValue();
  for (const k of keys) await page.keyboard.press(k);
  return shown;
}

test('a number typed into a cleared field replaces the fallback it shows, and Enter saves it as typed', async () => {
  // [screen, field, fallback shown when cleared, where the value goes]
  const fields = [
    ['Destinazione', 'Intervallo invio (s)', 60, (c) => c.destination.pushIntervalSecs],
    ['Destinazione', 'Dimensione batch', 500, (c) => c.destination.batchSize],
    ['Sorgente', 'Porta TCP', 0, (c) => c.source.connector.port],
    ['Sorgente', 'Timeout connessione (ms)', 3000, (c) => c.source.connector.connectTimeoutMs],
    ['Sorgente', 'Timeout risposta (ms)', 5000, (c) => c.source.connector.responseTimeoutMs],
    ['Sorgente', 'Intervallo lettura (s)', 5, (c) => c.source.connector.pollIntervalSecs],
    ['Sorgente', 'Tentativi per ciclo', 3, (c) => c.source.connector.maxAttempts],
    ['Sorgente', 'Backoff (ms)', 500, (c) => c.source.connector.backoffMs],
    ['Sorgente', 'Indice recycler', 1, (c) => c.source.connector.totalsRecyclerIndex],
    ['Sorgente', 'Indice stacker', 2, (c) => c.source.connector.totalsStackerIndex],
  ];
  const app = await openApp(suite);
  const p = app.page;
  await app.text('Dettagli').waitFor();
  for (const [screen, label, fallback, stored] of fields) {
    if ((await p.getByTestId('header-section').textContent()) !== screen) {
      await goTo(app, screen);
      if (screen === 'Sorgente') await p.getByText('Comandi di sola lettura (whitelist)').click();
    }
    const field = p.getByLabel(label);
    const saves = (await app.callsOf('save_config')).length;
    assert.equal(await retype(p, field, ['1', '0']), String(fallback), `${label}: cleared, it shows its fallback`);
    assert.equal(await field.inputValue(), '10', `${label}: typed over the fallback`);
    await p.keyboard.press('Enter');
    await eventually(async () => assert.equal((await app.callsOf('save_config')).length, saves + 1));
    assert.equal(stored(await lastSaved(app)), 10, `${label}: saved`);
  }

  // A negative number typed key by key is sent as typed (the save then fails, as for a pasted one),
  // and a lone minus sign left in the field shows the fallback, which is what is saved.
  await goTo(app, 'Destinazione');
  const interval = p.getByLabel('Intervallo invio (s)');
  await retype(p, interval, ['-', '5']);
  assert.equal(await interval.inputValue(), '-5');
  await p.keyboard.press('Enter');
  await eventually(async () => assert.equal((await lastSaved(app)).destination.pushIntervalSecs, -5));
  await retype(p, interval, ['-']);
  await p.keyboard.press('Tab');
  assert.equal(await interval.inputValue(), '60');
  await p.getByRole('button', { name: 'Salva', exact: true }).click();
  await p.getByText('Destinazione salvata.').waitFor();
  assert.equal((await lastSaved(app)).destination.pushIntervalSecs, 60);
  await app.close();
});

test('"Test comando" says when the command sent is not the one typed, and names it', async () => {
  const replaced = FIXTURE.replies.testConnectorReplaced.value;
  assert.equal(replaced.command, '#T#1#', 'the back end sends its default for a text that is no command');
  const asked = FIXTURE.replies.testConnector.value;
  const app = await openApp(suite);
  const p = app.page;
  await app.text('Dettagli').waitFor();
  await goTo(app, 'Diagnostica');
  const run = async (typed, r) => {
    await app.set('test_connector', r);
    await p.getByLabel('Comando').fill(typed);
    await p.getByRole('button', { name: 'Esegui' }).click();
    await p.getByTestId('diag-test').waitFor();
    await eventually(async () => assert.equal((await app.callsOf('test_connector')).at(-1).args.command, typed));
  };
  const notice = () => p.getByRole('status').filter({ hasText: 'Risposta in' });

  for (const typed of ['hello', '#X#1#', '']) {
    await run(typed, reply('testConnectorReplaced'));
    await eventually(async () =>
      assert.equal(await notice().textContent(), `Risposta in ${replaced.durationMs} ms. Comando non ammesso: inviato #T#1#.`, typed),
    );
    assert.equal(await notice().getAttribute('data-tone'), 'warning');
    assert.equal(await p.getByText('Risposta a #T#1#', { exact: true }).count(), 1, `${typed}: the reply names the command sent`);
  }
  // Sent as typed (blanks around it are not another command): the plain success text, no label.
  for (const typed of ['#T#1#', ' #T#1# ']) {
    await run(typed, reply('testConnector'));
    await eventually(async () => assert.equal(await notice().textContent(), `Risposta in ${asked.durationMs} ms.`, typed));
    assert.equal(await notice().getAttribute('data-tone'), 'success');
    assert.equal(await p.getByText('Risposta a #T#1#', { exact: true }).count(), 0, typed);
  }
  await app.close();
});

// True when the whole element lies inside the visible part of the page's scrolling content.
const inView = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const main = document.querySelector('main').getBoundingClientRect();
    return r.height > 0 && r.top >= Math.max(0, main.top) - 1 && r.bottom <= Math.min(window.innerHeight, main.bottom) + 1;
  });
const scrollToEnd = (page) => page.locator('main').evaluate((m) => (m.scrollTop = m.scrollHeight));
const scrollTop = (page) => page.locator('main').evaluate((m) => m.scrollTop);

test('on a small window each result or message comes into view', async () => {
  const replies = configuredReplies();
  replies.get_status = alerting();
  const app = await openApp(suite, { replies, viewport: SMALL });
  const p = app.page;
  await app.text('Dettagli').waitFor();
  // [screen, button (the last of that name), what must come into view, set before the click]
  const cases = [
    ['Sorgente', 'Anteprima', () => p.getByTestId('source-preview')],
    ['Sorgente', 'Anteprima', () => p.getByText('Anteprima non riuscita.'), ['preview_logs', fail('cartella assente')]],
    ['Sorgente', 'Salva impostazioni', () => p.getByText('Impostazioni della sorgente salvate.')],
    ['Sorgente', 'Prova', () => p.getByTestId('source-test')],
    ['Sorgente', 'Cartella', () => p.getByText('Selezione cartella non riuscita.'), ['pick_folder', fail('dialogo')]],
    ['Diagnostica', 'Anteprima', () => p.getByTestId('diag-preview')],
    ['Diagnostica', 'Esporta', () => p.getByTestId('bundle-path')],
    ['Diagnostica', 'Esporta', () => p.getByRole('button', { name: 'Apri cartella' })],
    ['Diagnostica', 'Esporta', () => p.getByText('Esportazione non riuscita.'), ['export_diagnostics', fail('disco pieno')]],
  ];
  for (const [screen, button, shown, change] of cases) {
    await app.set('preview_logs', replies.preview_logs);
    await goTo(app, screen);
    if (change) await app.set(...change);
    const b = p.getByRole('button', { name: button, exact: true }).last();
    await b.scrollIntoViewIfNeeded();
    const before = await scrollTop(p);
    await b.click();
    await shown().waitFor();
    await eventually(async () => assert.ok(await inView(shown()), `${screen} → ${button}: in view (scrolled ${before} → ${await scrollTop(p)})`));
  }
  await app.close();
});

test('each section opens at its top, whatever the last one was scrolled to', async () => {
  const replies = configuredReplies();
  replies.get_status = alerting();
  const app = await openApp(suite, { replies, viewport: SMALL });
  const p = app.page;
  await p.getByText('Token del dispositivo mancante').waitFor();
  for (const [from, to] of [
    ['Sorgente', 'Stato'],
    ['Stato', 'Diagnostica'],
    ['Diagnostica', 'Sorgente'],
  ]) {
    await goTo(app, from);
    await scrollToEnd(p);
    assert.ok((await scrollTop(p)) > 0, `${from} scrolls`);
    await goTo(app, to);
    assert.equal(await scrollTop(p), 0, `${to} opened from a scrolled ${from}`);
  }
  await app.close();
});

test('an unusable data folder is the one thing the page asks to act on: no call for a token, no queue reported sent', async () => {
  const replies = configuredReplies();
  replies.get_config = reply('configConfigured', (v) => void Object.assign(v, { hasToken: false, tokenPreview: null }));
  replies.get_status = reply('statusNoToken');
  const problem = 'cartella dati non utilizzabile: permesso negato';
  const app = await openApp(suite, { replies, dataFolderProblem: problem });
  const p = app.page;
  await p.getByTestId('data-folder-problem').waitFor();
  await app.text('Dettagli').waitFor();
  await eventually(async () => assert.ok((await app.callsOf('get_status')).length > 0));
  assert.equal(FIXTURE.replies.statusNoToken.value.tokenReady, false);
  assert.equal(await p.getByTestId('data-folder-problem').textContent(), problem);
  assert.equal(await p.getByText('Token del dispositivo mancante').count(), 0);
  assert.equal(await p.getByText('Vai in', { exact: false }).count(), 0);
  assert.equal(await p.getByText('Token mancante').count(), 0, 'the header or the page still asks for a token');
  assert.equal(await p.getByTestId('footer-state').textContent(), 'Cartella dati non utilizzabile');
  assert.equal(await p.getByTestId('footer-state').getAttribute('data-tone'), 'danger');
  // Nothing was sent and nothing can be: the queue's card names the folder, not an empty queue.
  assert.equal(FIXTURE.replies.statusNoToken.value.queueLen, 0);
  const queue = p.getByTestId('stat-queue');
  assert.equal(await queue.getAttribute('data-tone'), 'danger');
  assert.equal(await queue.getByText('Tutto inviato').count(), 0);
  assert.equal(await queue.getByText('0', { exact: true }).count(), 0);
  assert.equal(await queue.getByText('Cartella dati non utilizzabile', { exact: true }).count(), 1);
  await app.close();

  // The same status with a usable folder still asks for the token.
  const usable = await openApp(suite, { replies: { ...replies } });
  await usable.text('Dettagli').waitFor();
  assert.equal(await usable.page.getByText('Token del dispositivo mancante').count(), 1);
  assert.equal(await usable.page.getByTestId('footer-state').textContent(), 'Token mancante');
  assert.equal(await usable.page.getByTestId('token-badge').textContent(), 'Token mancante');
  assert.equal(await usable.page.getByTestId('stat-queue').getAttribute('data-tone'), 'success');
  assert.equal(await usable.page.getByTestId('stat-queue').getByText('Tutto inviato').count(), 1);
  await usable.close();
});

// The focused element, as the operator would name it.
const focusedName = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'BODY';
    return `${el.tagName} ${(el.getAttribute('aria-label') || el.textContent || '').trim()}`;
  });
const firstRun = () => ({ ...configuredReplies(), get_config: reply('configFresh'), get_status: reply('statusFresh') });

test('when the wizard opened at start goes away, the focus is on the current section, not the page', async () => {
  const ways = [
    ['Escape', (p) => p.keyboard.press('Escape'), 'Sorgente'],
    ['Più tardi', (p, d) => d.getByRole('button', { name: 'Più tardi' }).click(), 'Sorgente'],
    ['Chiudi', (p, d) => d.getByRole('button', { name: 'Chiudi' }).click(), 'Sorgente'],
    [
      'Fine',
      async (p, d) => {
        await d.getByRole('button', { name: 'Inizia' }).click();
        await d.getByLabel('Token').fill(FIXTURE.token);
        await p.keyboard.press('Enter');
        await d.getByRole('button', { name: 'Continua' }).click();
        await d.getByRole('button', { name: 'Fine' }).click();
      },
      'Stato',
    ],
  ];
  for (const [way, close, section] of ways) {
    const replies = firstRun();
    if (way === 'Fine') replies.get_config = [reply('configFresh'), reply('configFresh'), reply('configConfigured')];
    const app = await openApp(suite, { replies });
    const p = app.page;
    const dialog = p.getByRole('dialog', { name: 'Configurazione iniziale' });
    await dialog.waitFor();
    await close(p, dialog);
    await eventually(async () => assert.equal(await dialog.count(), 0));
    await eventually(async () => assert.equal(await focusedName(p), `BUTTON ${section}`, way));
    // From there the keyboard goes on through the page.
    await p.keyboard.press('Tab');
    assert.notEqual(await focusedName(p), 'BODY', `${way}: Tab`);
    await app.close();
  }
});

test('while an action runs, its button keeps the focus and refuses a second start', async () => {
  // [screen, button, command held]
  const cases = [
    ['Sorgente', 'Anteprima', 'preview_logs'],
    ['Diagnostica', 'Esporta', 'export_diagnostics'],
    ['Stato', 'Leggi e invia', 'sync_now'],
    ['Destinazione', 'Verifica collegamento', 'verify_saved'],
  ];
  for (const [screen, name, command] of cases) {
    const replies = configuredReplies();
    replies[command] = { ...replies[command], hold: true };
    const app = await openApp(suite, { replies });
    const p = app.page;
    await app.text('Dettagli').waitFor();
    await goTo(app, screen);
    const button = await p.getByRole('button', { name, exact: true }).last().elementHandle();
    await button.focus();
    await p.keyboard.press('Enter');
    await eventually(async () => assert.equal((await app.callsOf(command)).length, 1));
    await eventually(async () => assert.equal(await button.evaluate((b) => b.getAttribute('aria-disabled') ?? String(b.disabled)), 'true'));
    assert.equal(await button.evaluate((b) => b === document.activeElement), true, `${name}: focus while it runs`);
    await p.keyboard.press('Enter');
    await p.keyboard.press('Space');
    await button.evaluate((b) => b.click());
    assert.equal((await app.callsOf(command)).length, 1, `${name}: started once`);
    await app.release(command);
    await eventually(async () => assert.equal(await button.evaluate((b) => b.getAttribute('aria-disabled') === null && !b.disabled), true));
    assert.equal(await button.evaluate((b) => b === document.activeElement), true, `${name}: focus after it ran`);
    await app.close();
  }
});

// The window's size when the application opens it.
const DEFAULT_WINDOW = { width: 1160, height: 743 };
const BUNDLE_MADE = 'Pacchetto diagnostico creato. Allegalo alla richiesta di supporto.';

test('at the window\'s first size, "Esporta" shows the package it made, and the keyboard goes on from there', async () => {
  const app = await openApp(suite, { viewport: DEFAULT_WINDOW });
  const p = app.page;
  const path = FIXTURE.replies.exportDiagnostics.value;
  await app.text('Dettagli').waitFor();
  await goTo(app, 'Diagnostica');
  const exportButton = p.getByRole('button', { name: 'Esporta', exact: true });
  const openFolder = p.getByRole('button', { name: 'Apri cartella' });
  await exportButton.focus();
  await p.keyboard.press('Enter');
  await p.getByText(BUNDLE_MADE).waitFor();
  assert.equal(await p.getByTestId('bundle-path').textContent(), path);
  // The notice and the package are too far apart for this window: the package is what comes into view.
  const [notice, made] = await Promise.all([p.getByText(BUNDLE_MADE), p.getByTestId('bundle-path')].map((l) => l.boundingBox()));
  assert.ok(made.y + made.height - notice.y > DEFAULT_WINDOW.height - 60, 'notice and package would fit together');
  await eventually(async () => {
    assert.ok(await inView(p.getByTestId('bundle-path')), `the path, scrolled to ${await scrollTop(p)}`);
    assert.ok(await inView(openFolder), '"Apri cartella"');
    assert.ok(await inView(p.locator(':focus')), `the focus (${await focusedName(p)})`);
  });
  assert.equal(await focusedName(p), 'BUTTON Esporta');
  // From the focus, the next key reaches the folder of the package.
  await p.keyboard.press('Tab');
  assert.equal(await focusedName(p), 'BUTTON Apri cartella');
  await p.keyboard.press('Enter');
  await eventually(async () => assert.equal((await app.callsOf('open_path')).at(-1)?.args.path, path.slice(0, path.lastIndexOf('/'))));

  // A failure has only its message to show: that comes into view, and the package made before stays.
  await app.set('export_diagnostics', fail('disco pieno'));
  await exportButton.click();
  await p.getByText('Esportazione non riuscita.').waitFor();
  await eventually(async () => assert.ok(await inView(p.getByText('Esportazione non riuscita.'))));
  assert.equal(await p.getByTestId('bundle-path').textContent(), path);
  await app.close();
});

test('after a failed "Esporta" the focus is on the failure, in view, away from the earlier package', async () => {
  const failed = 'Esportazione non riuscita.';
  // The window's first size, and the shortest one it is seen at.
  for (const viewport of [DEFAULT_WINDOW, { width: 1160, height: 620 }]) {
    const size = `${viewport.width}x${viewport.height}`;
    const app = await openApp(suite, { viewport });
    const p = app.page;
    await app.text('Dettagli').waitFor();
    await goTo(app, 'Diagnostica');
    const exportButton = p.getByRole('button', { name: 'Esporta', exact: true });
    // A package made first, so that there is an earlier path to leave behind.
    await exportButton.focus();
    await p.keyboard.press('Enter');
    await p.getByTestId('bundle-path').waitFor();

    await app.set('export_diagnostics', fail('disco pieno'));
    await exportButton.focus();
    await p.keyboard.press('Enter');
    await p.getByText(failed).waitFor();
    await eventually(async () => {
      const focused = p.locator(':focus');
      assert.equal(await focused.count(), 1, `${size}: something has the focus (${await focusedName(p)})`);
      assert.equal(await focused.getAttribute('role'), 'alert', `${size}: the focus is on ${await focusedName(p)}`);
      assert.equal(await focused.textContent(), failed, size);
      assert.ok(await inView(focused), `${size}: the focus is out of view, scrolled to ${await scrollTop(p)}`);
    });
    // The earlier package is still there and still offered, but not beside the focus: the failure's
    // message holds neither its path nor its "Apri cartella".
    const focused = p.locator(':focus');
    assert.equal(await focused.getByTestId('bundle-path').count(), 0, `${size}: a path inside the focused failure`);
    assert.equal(await focused.getByRole('button', { name: 'Apri cartella' }).count(), 0, size);
    assert.equal(await p.getByTestId('bundle-path').count(), 1, `${size}: the earlier package is no longer shown`);
    // From the failure the keyboard goes on into the screen, and "Esporta" can be tried again.
    await p.keyboard.press('Tab');
    assert.notEqual(await focusedName(p), 'BODY', `${size}: Tab from the failure`);
    await app.set('export_diagnostics', reply('exportDiagnostics'));
    await exportButton.click();
    await p.getByTestId('bundle-path').waitFor();
    assert.equal(await p.getByText(failed).count(), 0, size);
    await app.close();
  }
});

// The shell's words for a data folder it could not take, as it writes them.
const FOLDER_PROBLEM =
  'La cartella dati /home/cassa/.local/share/Mirvek/Trevalcor non è utilizzabile: Permesso negato. Finché resta così l’agente non legge ' +
  'la cassa, non invia dati e non salva impostazioni. Correggi la cartella, poi esci dall’app e riavviala.';
// The commands the shell refuses while it does not hold the data folder.
const NEED_DATA_FOLDER = ['save_config', 'import_config', 'set_token', 'clear_token', 'sync_now', 'export_diagnostics'];

// Per screen: the controls that would start a refused command, and tools that need no data folder.
// `own`: also disabled for a reason of its own on this screen (no token typed, or none stored).
const FOLDER_SCREENS = [
  ['Stato', { forbidden: [(p) => p.getByRole('button', { name: 'Leggi e invia' })], free: [] }],
  [
    'Sorgente',
    {
      forbidden: [(p) => p.getByRole('button', { name: 'Salva impostazioni' }).first(), (p) => p.getByRole('button', { name: 'Salva impostazioni' }).last()],
      free: [(p) => p.getByRole('button', { name: 'Rileva' }), (p) => p.getByRole('button', { name: 'Prova' }), (p) => p.getByLabel('Host / IP')],
    },
  ],
  [
    'Destinazione',
    {
      forbidden: [
        (p) => p.getByRole('button', { name: 'Salva', exact: true }),
        (p) => p.getByLabel('URL API'),
        (p) => p.getByLabel('Nome dispositivo'),
        (p) => p.getByLabel('Intervallo invio (s)'),
        (p) => p.getByLabel('Dimensione batch'),
        (p) => p.getByLabel('Incolla token'),
        [(p) => p.getByRole('button', { name: 'Salva token' }), 'own'],
        [(p) => p.getByRole('button', { name: 'Rimuovi' }), 'own'],
        (p) => p.getByRole('button', { name: 'Verifica collegamento' }),
      ],
      free: [],
    },
  ],
  [
    'Diagnostica',
    {
      forbidden: [(p) => p.getByRole('button', { name: 'Esporta', exact: true })],
      free: [(p) => p.getByRole('button', { name: 'Rileva' }), (p) => p.getByRole('button', { name: 'Esegui' }), (p) => p.getByRole('button', { name: 'Anteprima' })],
    },
  ],
  [
    'Sistema',
    {
      forbidden: [
        (p) => p.getByRole('switch', { name: 'Avvia con Windows' }),
        (p) => p.getByRole('switch', { name: 'Avvia ridotto a icona' }),
        (p) => p.getByRole('switch', { name: 'Avvisa quando una sorgente resta non raggiungibile' }),
        (p) => p.getByLabel('Tema'),
        (p) => p.getByLabel('Livello log'),
        (p) => p.getByRole('button', { name: 'Importa' }),
      ],
      free: [(p) => p.getByRole('button', { name: 'Esporta' }), (p) => p.getByRole('button', { name: 'Apri cartella dati' })],
    },
  ],
];
const entry = (c) => (Array.isArray(c) ? { at: c[0], own: true } : { at: c, own: false });
// The text of what describes a control, or null.
const description = (locator) =>
  locator.evaluate((el) => {
    const ids = el.getAttribute('aria-describedby');
    return ids ? ids.split(' ').map((id) => document.getElementById(id)?.textContent ?? '').join(' ') : null;
  });
const isDisabled = (locator) => locator.evaluate((el) => el.disabled === true || el.getAttribute('aria-disabled') === 'true');

test('while the data folder is unusable no screen offers what it forbids, and its notice alone says why', async () => {
  const noToken = () => {
    const replies = configuredReplies();
    replies.get_config = reply('configConfigured', (v) => void Object.assign(v, { hasToken: false, tokenPreview: null, simulatorRunning: false }));
    replies.get_status = reply('statusNoToken');
    replies.discover_connector = reply('discoverConnector', (d) => void Object.assign(d, { chosenPort: 8092, ports: [8092] }));
    return replies;
  };
  const app = await openApp(suite, { replies: noToken(), dataFolderProblem: FOLDER_PROBLEM, viewport: DEFAULT_WINDOW });
  const p = app.page;
  await app.text('Dettagli').waitFor();
  const sync = p.getByRole('button', { name: 'Sincronizza ora' });
  for (const [screen, { forbidden, free }] of FOLDER_SCREENS) {
    await goTo(app, screen);
    // Said once, at the top of the screen the operator opens, in the shell's own words.
    assert.equal(await p.getByText(FOLDER_PROBLEM, { exact: true }).count(), 1, `${screen}: the folder's notice once`);
    assert.ok(await inView(p.getByText(FOLDER_PROBLEM, { exact: true })), `${screen}: the notice in view`);
    assert.equal(await p.getByRole('alert').count(), 1, `${screen}: no other danger notice`);
    for (const c of [(q) => sync, ...forbidden].map(entry)) {
      const control = c.at(p);
      const name = `${screen}: ${await control.evaluate((el) => el.getAttribute('aria-label') || el.textContent || el.id)}`;
      assert.equal(await isDisabled(control), true, `${name} is offered`);
      assert.equal(await description(control), FOLDER_PROBLEM, `${name} does not say why it is not offered`);
    }
    for (const at of free) assert.equal(await isDisabled(at(p)), false, `${screen}: a tool that needs no data folder`);
  }
  // The destination neither says that a token is missing nor shows what would read as one typed.
  await goTo(app, 'Destinazione');
  assert.equal(await p.getByText('Mancante', { exact: true }).count(), 0);
  assert.equal(await p.getByTestId('token-state').count(), 0);
  assert.equal(await p.getByLabel('Incolla token').getAttribute('placeholder'), '');
  // Enter in a source field, which saves there, saves nothing; a search that finds the Connector
  // does not ask for a save either.
  await goTo(app, 'Sorgente');
  await p.getByLabel('Host / IP').press('Enter');
  await p.getByRole('button', { name: 'Rileva' }).click();
  await app.text('Connector trovato sulla porta 8092.').waitFor();
  await p.getByRole('button', { name: 'Avvia', exact: true }).click();
  await app.text(`Simulatore attivo su 127.0.0.1:${FIXTURE.replies.startSimulator.value}.`).waitFor();
  assert.equal(await p.getByText('Salva per', { exact: false }).count(), 0);
  for (const name of NEED_DATA_FOLDER) assert.deepEqual(await app.callsOf(name), [], `${name} was sent`);
  await app.close();

  // With a usable folder the same controls are offered, and nothing points at a notice.
  const usable = await openApp(suite, { replies: noToken(), viewport: DEFAULT_WINDOW });
  const q = usable.page;
  await usable.text('Dettagli').waitFor();
  for (const [screen, { forbidden }] of FOLDER_SCREENS) {
    await goTo(usable, screen);
    for (const c of [() => q.getByRole('button', { name: 'Sincronizza ora' }), ...forbidden].map(entry)) {
      const control = c.at(q);
      if (!c.own) assert.equal(await isDisabled(control), false, `${screen}: offered with a usable folder`);
      assert.equal(await description(control), null);
    }
  }
  await goTo(usable, 'Destinazione');
  assert.equal(await q.getByTestId('token-state').textContent(), 'Mancante');
  await usable.close();
});

// The page's size in the window as the application opens it on a 1366×768 desktop, and at the
// window's smallest size.
const WINDOW_SIZES = [DEFAULT_WINDOW, { width: 900, height: 620 }];

// What an action shows: a notice (a failure's is in the danger tone) or a result of its own.
const failure = (text) => ({ text, failed: true });
const notice = (text) => ({ text, failed: false });
const result = (testid) => ({ testid, failed: false });
const button = (name) => (p) => p.getByRole('button', { name, exact: true }).last();
const verified = FIXTURE.replies.verifySaved.value;

// Every action of every screen that ends in something to read. [screen, control, what it shows,
// replies set first, how it is started (a click unless given), what the test does after it]
const ACTIONS = [
  ['Stato', button('Leggi e invia'), failure('Sincronizzazione non riuscita.'), { sync_now: fail('rete') }],
  ['Stato', button('Sincronizza ora'), failure('Sincronizzazione non riuscita.'), { sync_now: fail('rete') }],
  ['Sorgente', button('Salva impostazioni'), notice('Impostazioni della sorgente salvate.')],
  ['Sorgente', button('Salva impostazioni'), failure('Salvataggio non riuscito.'), { save_config: fail('disco') }],
  ['Sorgente', button('Rileva'), result('source-discovery')],
  ['Sorgente', button('Rileva'), failure('Ricerca non riuscita.'), { discover_connector: fail('proc') }],
  ['Sorgente', button('Prova'), result('source-test')],
  ['Sorgente', button('Prova'), failure('Connessione non riuscita.'), { test_connector: fail('timeout') }],
  ['Sorgente', button('Ferma'), notice('Simulatore in pausa.')],
  ['Sorgente', button('Ferma'), failure('Simulatore non disponibile.'), { stop_simulator: fail('porta') }],
  ['Sorgente', button('Cartella'), failure('Selezione cartella non riuscita.'), { pick_folder: fail('dialogo') }],
  ['Sorgente', button('Anteprima'), result('source-preview')],
  ['Sorgente', button('Anteprima'), failure('Anteprima non riuscita.'), { preview_logs: fail('cartella assente') }],
  ['Destinazione', button('Salva'), notice('Destinazione salvata.')],
  ['Destinazione', button('Salva'), failure('Salvataggio non riuscito.'), { save_config: fail('disco') }],
  ['Destinazione', button('Salva token'), notice('Token salvato e cifrato sul dispositivo.'), {}, (p, c) => typeToken(p).then(() => c.click())],
  ['Destinazione', button('Salva token'), failure('Token non valido.'), { set_token: fail('corto') }, (p, c) => typeToken(p).then(() => c.click())],
  ['Destinazione', button('Rimuovi'), notice('Token rimosso da questo dispositivo.')],
  ['Destinazione', button('Rimuovi'), failure('Rimozione non riuscita.'), { clear_token: fail('disco') }],
  [
    'Destinazione',
    button('Verifica collegamento'),
    notice(`Collegato a ${verified.companyName} · ${verified.storeName} (${verified.deviceName}).`),
  ],
  ['Destinazione', button('Verifica collegamento'), failure('Verifica non riuscita.'), { verify_saved: fail('HTTP 401') }],
  ['Diagnostica', button('Rileva'), result('diag-discovery')],
  ['Diagnostica', button('Rileva'), failure('Ricerca non riuscita.'), { discover_connector: fail('proc') }],
  ['Diagnostica', button('Esegui'), result('diag-test')],
  ['Diagnostica', button('Esegui'), failure('Test non riuscito.'), { test_connector: fail('timeout') }],
  ['Diagnostica', button('Anteprima'), result('diag-preview')],
  ['Diagnostica', button('Anteprima'), failure('Anteprima non riuscita.'), { preview_logs: fail('cartella assente') }],
  ['Diagnostica', button('Esporta'), result('bundle-path')],
  ['Diagnostica', button('Esporta'), failure('Esportazione non riuscita.'), { export_diagnostics: fail('disco pieno') }],
  ['Sistema', button('Esporta'), notice('Configurazione esportata (senza token).'), {}, undefined, (app) => downloadEnds(app, 'saved')],
  ['Sistema', button('Esporta'), failure('Esportazione non riuscita: il file non è stato scritto.'), {}, undefined, (app) => downloadEnds(app, 'failed')],
  ['Sistema', button('Importa'), failure('Import non riuscito.'), { import_config: fail('non valida') }, (p) => chooseImport(p)],
  ['Sistema', (p) => p.getByRole('switch', { name: 'Avvia con Windows' }), failure('Avvio automatico non modificabile.'), { set_autostart: fail('xdg') }],
  ['Sistema', (p) => p.getByRole('switch', { name: 'Avvisa quando una sorgente resta non raggiungibile' }), notice('Impostazioni di sistema salvate.')],
  [
    'Sistema',
    (p) => p.getByRole('switch', { name: 'Avvisa quando una sorgente resta non raggiungibile' }),
    failure('Salvataggio non riuscito.'),
    { save_config: fail('disco') },
  ],
  ['Sistema', (p) => p.getByLabel('Livello log'), notice('Impostazioni di sistema salvate.'), {}, (p, c) => c.selectOption('debug')],
];
const typeToken = (p) => p.getByLabel('Sostituisci token').fill(FIXTURE.token);
const chooseImport = (p) =>
  p.getByTestId('import-file').setInputFiles({ name: 'mirvek-4-cashlogy-config.json', mimeType: 'application/json', buffer: Buffer.from('{') });
// The shell tells the page how the download it started ended.
const downloadEnds = (app, outcome) => eventually(async () => assert.equal(await app.download(outcome), 1));

test('every action of every screen shows its outcome in view, a failure with the focus on it, at both window sizes', async () => {
  for (const viewport of WINDOW_SIZES) {
    const size = `${viewport.width}x${viewport.height}`;
    const replies = configuredReplies();
    // The dashboard with its alerts, the tallest it gets.
    replies.get_status = alerting();
    const app = await openApp(suite, { replies, viewport });
    const p = app.page;
    await app.text('Dettagli').waitFor();
    for (const [screen, control, shows, change = {}, start = (q, c) => c.click(), after] of ACTIONS) {
      // Each case starts from a fresh screen and the usual replies.
      for (const [command, r] of Object.entries(replies)) await app.set(command, r);
      for (const [command, r] of Object.entries(change)) await app.set(command, r);
      await goTo(app, 'Informazioni');
      await goTo(app, screen);
      const label = await control(p).evaluate((el) => el.getAttribute('aria-label') || el.labels?.[0]?.firstElementChild?.textContent || el.textContent.trim());
      const name = `${size} ${screen} → ${label}: ${shows.text ?? shows.testid}`;
      // The operator has scrolled down to the control, as far as the screen goes.
      await scrollToEnd(p);
      const c = control(p);
      await c.scrollIntoViewIfNeeded();
      await start(p, c);
      await after?.(app);
      const shown = shows.text ? p.getByText(shows.text, { exact: true }) : p.getByTestId(shows.testid);
      await shown.waitFor();
      await eventually(async () => {
        assert.ok(await inView(shown), `${name}: not in view (scrolled to ${await scrollTop(p)})`);
        const focus = p.locator(':focus');
        assert.equal(await focus.count(), 1, `${name}: nothing has the focus`);
        assert.ok(await inView(focus), `${name}: the focus (${await focusedName(p)}) is out of view`);
        if (shows.failed) {
          assert.equal(await focus.getAttribute('role'), 'alert', `${name}: the focus is on ${await focusedName(p)}`);
          assert.equal(await focus.textContent(), shows.text, name);
        }
      });
    }
    await app.close();
  }
});
