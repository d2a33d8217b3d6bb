// Keyboard use of the page: the wizard as a modal dialog, Enter in a field, the focus ring on every
// control that Tab reaches, and the fixed widths of the preview columns.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openApp, eventually, reply, configuredReplies, screenshot, FIXTURE } from '../support/app.mjs';
import { backgroundsOf, contrastOver } from '../support/contrast.mjs';

let suite;
before(async () => (suite = await startSuite()));
after(async () => suite?.close());

const firstRun = () => {
  const replies = configuredReplies();
  replies.get_config = reply('configFresh');
  replies.get_status = reply('statusFresh');
  return replies;
};
const dialogOf = (page) => page.getByRole('dialog', { name: 'Configurazione iniziale' });
const goTo = async (app, label) => {
  await app.page.getByRole('navigation', { name: 'Sezioni' }).getByRole('button', { name: label }).click();
};

// What has the focus: its name as the operator reads it (its own label, the label of its field
// without the hint, or its text), and whether it is inside the wizard.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    const name = el.getAttribute('aria-label') || el.labels?.[0]?.firstElementChild?.textContent || el.textContent || '';
    return { tag: el.tagName, name: name.trim().slice(0, 40), inDialog: !!el.closest('[role="dialog"]') };
  });

// Presses Tab until the first element reached comes round again, and gives each element reached
// on the way with its computed focus styles (the page itself, between rounds, is passed over).
async function tabRound(page, { key = 'Tab', max = 150 } = {}) {
  await page.evaluate(() => void (window.__tabFirst = null));
  const seen = [];
  for (let i = 0; i < max; i++) {
    await page.keyboard.press(key);
    const where = await page.evaluate(() => {
      const el = document.activeElement;
      if (el === document.body) return 'page';
      if (el === window.__tabFirst) return 'again';
      window.__tabFirst ??= el;
      return 'new';
    });
    if (where === 'again') return seen;
    if (where === 'page') continue;
    const { tag, name, inDialog } = await focused(page);
    seen.push(await page.evaluate(`(${readFocusStyles})(${JSON.stringify(`${tag} "${name}"`)}, ${backgroundsOf})`));
    seen.at(-1).inDialog = inDialog;
  }
  throw new Error(`no way round with ${key} after ${max} presses: ${seen.map((s) => s.what).join(', ')}`);
}

// The ring of the style sheet: a 3 px band in --focus-ring, 2 px off the control (the gap in the
// surface colour), standing out at least 3:1 from what is behind the control; the border (when
// there is one) in --accent, and no browser outline instead.
function assertRings(reached) {
  assert.ok(reached.length > 0, 'Tab reached nothing');
  for (const r of reached) {
    assert.ok(r.shadow.includes(`${r.surface} 0px 0px 0px 2px, ${r.ring} 0px 0px 0px 5px`), `${r.what}: box-shadow ${r.shadow}, expected the 3px ring in ${r.ring} 2px off`);
    assert.equal(r.outline, 'none', `${r.what}: outline`);
    if (r.border) assert.equal(r.border, r.accent, `${r.what}: border colour`);
    const ratio = contrastOver(r.ring, r.behind);
    assert.ok(ratio >= 3, `${r.what}: ring ${r.ring} on ${r.behind.join(' / ')} is ${ratio.toFixed(2)}:1`);
  }
}

// Runs in the page on the focused element: its focus styles once the ring's transition is over,
// the tokens as the engine writes colours (read through a probe), and the backgrounds behind it.
async function readFocusStyles(what, backgroundsOf) {
  const el = document.activeElement;
  await Promise.all(el.getAnimations().map((a) => a.finished.catch(() => {})));
  const s = getComputedStyle(el);
  const probe = document.createElement('span');
  probe.style.color = 'var(--focus-ring)';
  probe.style.borderColor = 'var(--accent)';
  probe.style.backgroundColor = 'var(--surface)';
  el.ownerDocument.body.append(probe);
  const p = getComputedStyle(probe);
  const [ring, accent, surface] = [p.color, p.borderTopColor, p.backgroundColor];
  probe.remove();
  return {
    what,
    shadow: s.boxShadow,
    outline: s.outlineStyle,
    border: parseFloat(s.borderTopWidth) > 0 ? s.borderTopColor : null,
    ring,
    accent,
    surface,
    behind: backgroundsOf(el.parentElement),
  };
}

test('wizard: focus comes in, Tab and Shift+Tab go round inside, and nothing behind is reached', async () => {
  const app = await openApp(suite, { replies: firstRun() });
  const p = app.page;
  await dialogOf(p).waitFor();
  assert.deepEqual(await focused(p), { tag: 'INPUT', name: 'URL API', inDialog: true });

  const forward = await tabRound(p);
  assert.ok(forward.every((r) => r.inDialog), `left the dialog: ${forward.filter((r) => !r.inDialog).map((r) => r.what)}`);
  assert.deepEqual(
    forward.map((r) => r.what),
    ['INPUT "Nome dispositivo"', 'BUTTON "Più tardi"', 'BUTTON "Inizia"', 'BUTTON "Chiudi"', 'INPUT "URL API"'],
  );
  const backward = await tabRound(p, { key: 'Shift+Tab' });
  assert.deepEqual(
    backward.map((r) => r.what),
    ['INPUT "URL API"', 'BUTTON "Chiudi"', 'BUTTON "Inizia"', 'BUTTON "Più tardi"', 'INPUT "Nome dispositivo"'],
  );
  // Even from a click on the dimmed page behind, Tab lands inside the dialog.
  await p.mouse.click(5, 5);
  await p.keyboard.press('Tab');
  assert.equal((await focused(p)).inDialog, true);
  assert.equal(await p.getByRole('button', { name: 'Sincronizza ora' }).evaluate((b) => b.closest('[inert]') !== null), true);
  await app.close();
});

test('wizard: when it closes, the focus goes back to the control that had it', async () => {
  // A token saved from Destinazione with Enter, and the configuration reloaded after it is no longer
  // configured: the wizard opens over the token field that has the focus. It is then run through
  // with the keyboard alone.
  // The reloads: at start, after the token saved on Destinazione, after the token the wizard
  // stores, and after "Fine".
  const replies = configuredReplies();
  replies.get_config = [reply('configConfigured'), reply('configFresh'), reply('configFresh'), reply('configConfigured')];
  const app = await openApp(suite, { replies });
  const p = app.page;
  await goTo(app, 'Destinazione');
  await p.getByLabel('Sostituisci token').fill(FIXTURE.token);
  await p.keyboard.press('Enter');
  const dialog = dialogOf(p);
  await dialog.waitFor();
  assert.deepEqual(await focused(p), { tag: 'INPUT', name: 'URL API', inDialog: true });
  await p.keyboard.press('Enter');
  await dialog.getByLabel('Token').waitFor();
  await p.keyboard.type(FIXTURE.token);
  await p.keyboard.press('Enter');
  await dialog.getByRole('button', { name: 'Rileva Connector' }).waitFor();
  for (const name of ['Priorità sorgente', 'Indietro', 'Continua']) {
    await p.keyboard.press('Tab');
    assert.equal((await focused(p)).name, name);
  }
  await p.keyboard.press('Enter');
  await eventually(async () => assert.deepEqual(await focused(p), { tag: 'BUTTON', name: 'Fine', inDialog: true }));
  await p.keyboard.press('Enter');
  await eventually(async () => assert.equal(await dialogOf(p).count(), 0));
  assert.equal((await app.callsOf('save_config')).at(-1).args.config.configured, true);
  assert.deepEqual(await focused(p), { tag: 'INPUT', name: 'Sostituisci token', inDialog: false });
  await app.close();
});

test('wizard: Enter in a field runs the step’s main button, only when that button could be clicked', async () => {
  const replies = firstRun();
  replies.test_destination = { ...reply('testDestination'), hold: true };
  const app = await openApp(suite, { replies });
  const p = app.page;
  const dialog = dialogOf(p);
  await dialog.waitFor();

  await dialog.getByLabel('URL API').fill('https://staging.mirvek.it/api/v1');
  await p.keyboard.press('Enter');
  await dialog.getByText('Incolla il token del dispositivo. Lo salviamo cifrato su questo PC.').waitFor();
  assert.deepEqual(await focused(p), { tag: 'INPUT', name: 'Token', inDialog: true });

  // An empty field and Enter: the check's own refusal, nothing sent.
  await p.keyboard.press('Enter');
  await dialog.getByText('Incolla il token generato in Mirvek per continuare.').waitFor();
  assert.equal((await app.callsOf('test_destination')).length, 0);

  // A pasted token and Enter checks it; Enter again while the check runs starts no second one.
  await dialog.getByLabel('Token').fill(` ${FIXTURE.token} `);
  await p.keyboard.press('Enter');
  await eventually(async () => assert.equal((await app.callsOf('test_destination')).length, 1));
  await p.keyboard.press('Enter');
  assert.deepEqual((await app.callsOf('test_destination')).map((c) => c.args), [{ apiUrl: 'https://staging.mirvek.it/api/v1', token: FIXTURE.token }]);
  await app.release('test_destination');
  await dialog.getByRole('button', { name: 'Rileva Connector' }).waitFor();
  assert.deepEqual((await app.callsOf('set_token')).map((c) => c.args), [{ token: FIXTURE.token }]);
  assert.deepEqual(await focused(p), { tag: 'BUTTON', name: 'Rileva Connector', inDialog: true });
  await app.close();
});

test('screens: Enter in a field runs that block’s main action, never “Rimuovi”', async () => {
  const app = await openApp(suite);
  const p = app.page;
  const saves = async () => (await app.callsOf('save_config')).length;

  await goTo(app, 'Sorgente');
  await p.getByLabel('Host / IP').fill('10.0.0.9');
  await p.keyboard.press('Enter');
  await p.getByText('Impostazioni della sorgente salvate.').waitFor();
  assert.equal((await app.callsOf('save_config')).at(-1).args.config.source.connector.host, '10.0.0.9');
  await p.getByText('Comandi di sola lettura (whitelist)').click();
  await p.getByLabel('Totals').fill('#T#2#');
  await p.keyboard.press('Enter');
  await eventually(async () => assert.equal(await saves(), 2));
  assert.equal((await app.callsOf('save_config')).at(-1).args.config.source.connector.commandTotals, '#T#2#');

  await goTo(app, 'Destinazione');
  const token = p.getByLabel('Sostituisci token');
  await token.focus();
  await p.keyboard.press('Enter');
  assert.equal((await app.callsOf('set_token')).length + (await app.callsOf('clear_token')).length, 0, 'an empty token field does nothing');
  await token.fill(`  ${FIXTURE.token}`);
  await p.keyboard.press('Enter');
  await p.getByText('Token salvato e cifrato sul dispositivo.').waitFor();
  assert.deepEqual((await app.callsOf('set_token')).map((c) => c.args), [{ token: FIXTURE.token }]);
  assert.equal((await app.callsOf('clear_token')).length, 0);
  assert.equal(await saves(), 2, 'the token field does not save the destination');
  await p.getByLabel('Nome dispositivo').fill('CASSA-3');
  await p.keyboard.press('Enter');
  await p.getByText('Destinazione salvata.').waitFor();
  assert.equal((await app.callsOf('save_config')).at(-1).args.config.destination.deviceName, 'CASSA-3');

  await goTo(app, 'Diagnostica');
  await p.getByLabel('Comando').fill('#S#1#');
  await p.keyboard.press('Enter');
  await eventually(async () => assert.deepEqual((await app.callsOf('test_connector')).map((c) => c.args.command), ['#S#1#']));
  assert.equal((await app.callsOf('clear_token')).length, 0);
  await app.close();
});

// Long names, a long raw line and enough rows that the preview scrolls.
function widePreview() {
  const p = reply('previewLogs').value;
  const row = p.rows[0];
  p.rows = Array.from({ length: 30 }, (_, i) => ({
    ...row,
    line: i + 1,
    file: `movimenti-cassa-principale-bar-centrale-${20261200 + i}.log`,
    raw: `2026-12-13 09:58:12;DEPOSIT;120,00;operatore=Mario Rossi;terminale=CASSA-BAR;nota=${'x'.repeat(80)}`,
  }));
  return { ok: true, value: p };
}

// A test reply of many lines and a preview of many files: every result box scrolls.
function scrollingTools(replies) {
  replies.preview_logs = widePreview();
  replies.preview_logs.value.files = Array.from({ length: 40 }, (_, i) => ({ ...replies.preview_logs.value.files[0], name: `f${i}.log` }));
  replies.test_connector = reply('testConnector', (t) => void (t.response = Array.from({ length: 30 }, (_, i) => `riga ${i}`).join('\n')));
  return replies;
}
const SCROLL_BOXES = {
  Sorgente: ['File trovati', 'Prime righe interpretate', `Risposta a ${FIXTURE.replies.testConnector.value.command}`],
  Diagnostica: ['Anteprima log', 'Risposta'],
};

for (const theme of ['light', 'dark']) {
  test(`focus ring: every control Tab reaches on every screen, the whitelist summary and the result boxes included (${theme})`, async () => {
    const replies = scrollingTools(configuredReplies());
    replies.get_config = reply('configConfigured', (v) => void (v.config.system.theme = theme));
    const app = await openApp(suite, { replies });
    const p = app.page;
    // The two tools whose results scroll: their boxes are reached with Tab too.
    const tools = (run, shown) => async () => {
      for (const name of ['Anteprima', run]) await p.getByRole('button', { name }).click();
      for (const id of shown) await p.getByTestId(id).waitFor();
    };
    const screens = [
      ['Stato', null],
      ['Sorgente', tools('Prova', ['source-test', 'source-preview'])],
      ['Destinazione', null],
      ['Diagnostica', tools('Esegui', ['diag-test', 'diag-preview'])],
      ['Sistema', null],
      ['Informazioni', null],
    ];
    for (const [label, prepare] of screens) {
      await goTo(app, label);
      await prepare?.();
      await p.evaluate(() => document.activeElement?.blur());
      const reached = await tabRound(p);
      assertRings(reached);
      assert.ok(reached.some((r) => r.what.startsWith('BUTTON "Stato"')), `${label}: the sidebar is reached`);
      if (label === 'Sorgente') assert.ok(reached.some((r) => r.what === 'SUMMARY "Comandi di sola lettura (whitelist)"'), 'the whitelist summary is reached');
      for (const box of SCROLL_BOXES[label] ?? []) assert.ok(reached.some((r) => r.what.endsWith(`"${box}"`)), `${label}: Tab reaches "${box}"`);
    }
    // The summary's own ring, read directly.
    await goTo(app, 'Sorgente');
    const summary = p.getByText('Comandi di sola lettura (whitelist)');
    await p.getByRole('switch', { name: 'Leggi chiusura / fondo cassa' }).focus();
    await p.keyboard.press('Tab');
    assert.equal(await summary.evaluate((s) => s === document.activeElement), true);
    await eventually(async () => assert.match(await summary.evaluate((s) => getComputedStyle(s).boxShadow), /0px 0px 0px 5px/));
    await app.close();
  });
}

test('scroll boxes: each is a Tab stop of its own and scrolls with the keys', async () => {
  const app = await openApp(suite, { replies: scrollingTools(configuredReplies()) });
  const p = app.page;
  for (const [label, run, shown] of [
    ['Sorgente', 'Prova', ['source-test', 'source-preview']],
    ['Diagnostica', 'Esegui', ['diag-test', 'diag-preview']],
  ]) {
    await goTo(app, label);
    for (const name of ['Anteprima', run]) await p.getByRole('button', { name }).click();
    for (const id of shown) await p.getByTestId(id).waitFor();
    // Every box that scrolls is focusable by its own attribute (the embedded engine does not make a
    // scrolling box a Tab stop by itself), or holds a control that Tab reaches, from which the keys
    // scroll it.
    const unreachable = await p.evaluate(() => {
      const tabbable = (el) => el.tabIndex >= 0 && !el.disabled && el.getClientRects().length > 0;
      return [...document.querySelectorAll('*')]
        .filter((el) => /(auto|scroll)/.test(getComputedStyle(el).overflowX + getComputedStyle(el).overflowY))
        .filter((el) => el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1)
        .filter((el) => !el.hasAttribute('tabindex') && ![...el.querySelectorAll('*')].some(tabbable))
        .map((el) => `${el.tagName} ${el.getAttribute('aria-label') ?? el.className}`);
    });
    assert.deepEqual(unreachable, [], `${label}: scrolling boxes Tab cannot reach`);
    for (const name of SCROLL_BOXES[label]) {
      const box = p.getByLabel(name, { exact: true });
      assert.equal(await box.getAttribute('tabindex'), '0', name);
      await box.focus();
      const at = () => box.evaluate((el) => ({ top: el.scrollTop, left: el.scrollLeft, wide: el.scrollWidth > el.clientWidth + 1 }));
      assert.equal((await at()).top, 0);
      await p.keyboard.press('End');
      await eventually(async () => assert.ok((await at()).top > 0, `${name}: End scrolls down`));
      if ((await at()).wide) {
        await p.keyboard.press('ArrowRight');
        await eventually(async () => assert.ok((await at()).left > 0, `${name}: ArrowRight scrolls across`));
      }
    }
  }
  await p.getByLabel('Risposta', { exact: true }).focus();
  await eventually(async () => assert.match(await p.getByTestId('diag-test').evaluate((el) => getComputedStyle(el).boxShadow), /0px 0px 0px 5px/));
  await screenshot(p.getByTestId('diag-test').locator('xpath=..'), 'focus-scroll-box');
  await app.close();
});

test('a button that disables itself while it runs keeps the focus: the next Tab goes on from it', async () => {
  const cases = [
    // [where, button, the control after it]
    ['Sorgente', 'Salva impostazioni', 'Priorità', 'save_config'],
    ['Stato', 'Sincronizza ora', 'Leggi e invia', 'sync_now'],
    ['Diagnostica', 'Rileva', 'Comando', 'discover_connector'],
  ];
  for (const [label, name, next, command] of cases) {
    const replies = configuredReplies();
    replies[command] = { ...replies[command], hold: true };
    const app = await openApp(suite, { replies });
    const p = app.page;
    await goTo(app, label);
    // Held by the element: "Salva impostazioni" reads "Salvo…" while it runs.
    const button = await p.getByRole('button', { name, exact: true }).first().elementHandle();
    await button.focus();
    await p.keyboard.press('Enter');
    await eventually(async () => assert.equal((await app.callsOf(command)).length, 1));
    assert.equal(await button.isDisabled(), true, `${name} is disabled while it runs`);
    await app.release(command);
    await eventually(async () => assert.equal(await button.evaluate((b) => b === document.activeElement), true, `${name} has the focus again`));
    await eventually(async () => assert.match(await button.evaluate((b) => getComputedStyle(b).boxShadow), /0px 0px 0px 5px/));
    if (name === 'Salva impostazioni') await screenshot(p.locator('main'), 'focus-ring-primary-light');
    await p.keyboard.press('Tab');
    assert.equal((await focused(p)).name, next, `Tab after ${name}`);
    await app.close();
  }

  // "Salva token" and "Rimuovi" stay disabled after their success: the focus goes to the token field.
  {
    const replies = configuredReplies();
    const noToken = reply('configConfigured', (v) => void Object.assign(v, { hasToken: false, tokenPreview: null }));
    replies.get_config = [reply('configConfigured'), reply('configConfigured'), noToken];
    replies.set_token = { ...reply('setToken'), hold: true };
    const app = await openApp(suite, { replies });
    const p = app.page;
    await goTo(app, 'Destinazione');
    await p.getByLabel('Sostituisci token').fill(FIXTURE.token);
    await p.getByRole('button', { name: 'Salva token' }).focus();
    await p.keyboard.press('Enter');
    await eventually(async () => assert.equal((await app.callsOf('set_token')).length, 1));
    await app.release('set_token');
    await p.getByText('Token salvato e cifrato sul dispositivo.').waitFor();
    await eventually(async () => assert.deepEqual(await focused(p), { tag: 'INPUT', name: 'Sostituisci token', inDialog: false }));
    await p.getByRole('button', { name: 'Rimuovi' }).focus();
    await p.keyboard.press('Enter');
    await p.getByText('Token rimosso da questo dispositivo.').waitFor();
    await eventually(async () => assert.deepEqual(await focused(p), { tag: 'INPUT', name: 'Incolla token', inDialog: false }));
    assert.equal(await p.getByRole('button', { name: 'Rimuovi' }).isDisabled(), true);
    await app.close();
  }

  // In the wizard the focus stays inside, on "Rileva Connector", and Tab goes on to the priority.
  const replies = firstRun();
  replies.discover_connector = { ...reply('discoverConnector', (d) => void Object.assign(d, { chosenPort: 8092 })), hold: true };
  const app = await openApp(suite, { replies });
  const p = app.page;
  const dialog = dialogOf(p);
  await dialog.getByRole('button', { name: 'Inizia' }).click();
  await dialog.getByLabel('Token').fill(FIXTURE.token);
  await p.keyboard.press('Enter');
  await dialog.getByRole('button', { name: 'Rileva Connector' }).waitFor();
  assert.deepEqual(await focused(p), { tag: 'BUTTON', name: 'Rileva Connector', inDialog: true });
  await p.keyboard.press('Enter');
  await eventually(async () => assert.equal((await app.callsOf('discover_connector')).length, 1));
  await app.release('discover_connector');
  await dialog.getByText('Porta 8092').waitFor();
  await eventually(async () => assert.deepEqual(await focused(p), { tag: 'BUTTON', name: 'Rileva Connector', inDialog: true }));
  await p.keyboard.press('Tab');
  assert.deepEqual(await focused(p), { tag: 'SELECT', name: 'Priorità sorgente', inDialog: true });
  await app.close();
});

test('wizard: Escape does what "Più tardi" does, and waits like it while a check runs', async () => {
  const replies = firstRun();
  replies.test_destination = { ...reply('testDestination'), hold: true };
  const app = await openApp(suite, { replies });
  const p = app.page;
  const dialog = dialogOf(p);
  await dialog.waitFor();
  await dialog.getByRole('button', { name: 'Inizia' }).click();
  await dialog.getByLabel('Token').fill(FIXTURE.token);
  await p.keyboard.press('Enter');
  await eventually(async () => assert.equal((await app.callsOf('test_destination')).length, 1));
  await p.keyboard.press('Escape');
  assert.equal(await dialog.count(), 1, 'still open while the check runs');
  await app.release('test_destination');
  await dialog.getByRole('button', { name: 'Rileva Connector' }).waitFor();
  await p.keyboard.press('Escape');
  await eventually(async () => assert.equal(await dialog.count(), 0));
  assert.equal(await p.getByTestId('header-section').textContent(), 'Sorgente');
  await app.close();

  // On the first step, from a field.
  const b = await openApp(suite, { replies: firstRun() });
  await dialogOf(b.page).waitFor();
  await b.page.keyboard.press('Escape');
  await eventually(async () => assert.equal(await dialogOf(b.page).count(), 0));
  assert.equal(await b.page.getByTestId('header-section').textContent(), 'Sorgente');
  await b.close();
});

test('focus ring: every step of the wizard, in the light and the dark theme', async () => {
  for (const theme of ['light', 'dark']) {
    const replies = firstRun();
    replies.get_config = reply('configFresh', (v) => void (v.config.system.theme = theme));
    replies.discover_connector = reply('discoverConnector', (d) => void Object.assign(d, { chosenPort: 8092, ports: [8092] }));
    const app = await openApp(suite, { replies });
    const p = app.page;
    const dialog = dialogOf(p);
    await dialog.waitFor();
    const steps = [
      () => dialog.getByRole('button', { name: 'Inizia' }).click(),
      async () => {
        await dialog.getByLabel('Token').fill(FIXTURE.token);
        await dialog.getByRole('button', { name: 'Verifica e continua' }).click();
        await dialog.getByRole('button', { name: 'Rileva Connector' }).click();
        await dialog.getByText('Porta 8092').waitFor();
      },
      () => dialog.getByRole('button', { name: 'Continua' }).click(),
    ];
    for (let i = 0; i <= steps.length; i++) {
      const reached = await tabRound(p);
      assert.ok(reached.every((r) => r.inDialog), `${theme}, step ${i}: left the dialog`);
      assertRings(reached);
      if (i < steps.length) await steps[i]();
    }
    await app.close();
  }
});

test('preview columns: "File" holds 160 px and "Contenuto" 260 px, cut with an ellipsis, at any window width', async () => {
  for (const width of [900, 1280, 1900]) {
    const replies = configuredReplies();
    replies.preview_logs = widePreview();
    const app = await openApp(suite, { replies, viewport: { width, height: 900 } });
    const p = app.page;
    const measure = (testId, header) =>
      p.getByTestId(testId).evaluate((box, h) => {
        const table = box.querySelector('table');
        const col = [...table.querySelectorAll('th')].findIndex((th) => th.textContent === h);
        const cells = [...table.querySelectorAll('tbody tr')].map((tr) => tr.children[col]);
        const inner = cells.map((td) => td.firstElementChild ?? td);
        return {
          header: table.querySelectorAll('th')[col].getBoundingClientRect().width,
          widths: cells.map((td) => td.getBoundingClientRect().width),
          ellipsis: inner.every((el) => getComputedStyle(el).textOverflow === 'ellipsis' && getComputedStyle(el).whiteSpace === 'nowrap'),
          cut: inner.every((el) => el.scrollWidth > el.clientWidth && el.getBoundingClientRect().width <= cells[0].getBoundingClientRect().width),
          table: table.getBoundingClientRect().width,
        };
      }, header);
    for (const [label, testId, header, px] of [
      ['Sorgente', 'source-preview', 'File', 160],
      ['Diagnostica', 'diag-preview', 'Contenuto', 260],
    ]) {
      await goTo(app, label);
      await p.getByRole('button', { name: 'Anteprima' }).click();
      await p.getByTestId(testId).waitFor();
      const m = await measure(testId, header);
      assert.ok(m.table > px * 2, `${width}px window, ${label}: the table is ${m.table}px wide`);
      assert.equal(Math.round(m.header), px, `${width}px window, ${label}: "${header}" header width`);
      for (const w of m.widths) assert.equal(Math.round(w), px, `${width}px window, ${label}: "${header}" cell width`);
      assert.ok(m.ellipsis, `${label}: "${header}" ends in an ellipsis`);
      assert.ok(m.cut, `${label}: the long text is cut inside its cell`);
    }
    await app.close();
  }
});
