import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openApp, eventually, reply, ok, fail, configuredReplies, FIXTURE } from '../support/app.mjs';

let suite;
before(async () => (suite = await startSuite()));
after(async () => suite?.close());

const theme = (page) => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
const withTheme = (t) => reply('configConfigured', (v) => void (v.config.system.theme = t));

test('the built page has the files, order and policy the shell serves', async () => {
  const { files, policy } = suite.server;
  const keys = [...files.keys()];
  assert.equal(keys.length, 46);
  assert.equal(keys.filter((k) => /^\/assets\/inter-[a-z-]+-(400|500|600)-normal-[\w-]{8}\.woff2?$/.test(k)).length, 42);
  assert.equal(keys.filter((k) => k.endsWith('.js')).length, 2);
  assert.equal(keys.filter((k) => k.endsWith('.css')).length, 1);
  const html = files.get('/index.html').toString();
  const order = ['<meta charset="UTF-8"', 'name="viewport" content="width=device-width, initial-scale=1.0"', 'name="color-scheme" content="light dark"', '<title>Mirvek 4 Cashlogy</title>', '<script src="/theme-init.js"></script>', '<script type="module"', 'rel="stylesheet"'].map((s) => html.indexOf(s));
  assert.ok(order.every((i, n) => i >= 0 && (n === 0 || i > order[n - 1])), `head order ${order}`);
  assert.match(html, /<html lang="it" data-theme="light">/);
  assert.match(html, /<div id="root"><\/div>/);
  const css = [...files.entries()].find(([k]) => k.endsWith('.css'))[1].toString();
  for (const banned of ['oklch(', 'color-mix(', ':has(', '@container']) assert.ok(!css.includes(banned), banned);
  assert.match(policy, /script-src 'self' 'sha256-[A-Za-z0-9+/]{43}=' 'sha256-[A-Za-z0-9+/]{43}='/);
});

test('theme at boot: stored dark, system dark, following the scheme, and an unknown value', async () => {
  const cases = [
    // stored, system scheme, expected before the configuration applies, configuration theme
    { stored: 'dark', scheme: 'light', first: 'dark', configTheme: 'dark' },
    { stored: null, scheme: 'dark', first: 'dark', configTheme: 'system' },
    { stored: 'light', scheme: 'dark', first: 'light', configTheme: 'light' },
    { stored: 'blu', scheme: 'dark', first: 'light', configTheme: 'blu' },
  ];
  for (const c of cases) {
    const replies = configuredReplies();
    replies.get_config = { ...withTheme(c.configTheme), hold: true };
    const app = await openApp(suite, { replies, colorScheme: c.scheme, storage: c.stored ? { 'mirvek.theme': c.stored } : null });
    // The boot's get_config is held: only theme-init.js has acted so far.
    await app.text('Avvio di Mirvek 4 Cashlogy…').waitFor();
    assert.equal(await theme(app.page), c.first, JSON.stringify(c));
    await app.release('get_config');
    await app.text('Dettagli').waitFor();
    assert.equal(await theme(app.page), c.first, JSON.stringify(c));
    assert.equal(await app.page.evaluate(() => localStorage.getItem('mirvek.theme')), c.configTheme);
    await app.close();
  }

  // "system" follows a change of the system scheme at once; "light" ignores it.
  for (const [configTheme, expectAfter] of [
    ['system', 'dark'],
    ['light', 'light'],
  ]) {
    const replies = configuredReplies();
    replies.get_config = withTheme(configTheme);
    const app = await openApp(suite, { replies, colorScheme: 'light' });
    await app.text('Dettagli').waitFor();
    assert.equal(await theme(app.page), 'light');
    await app.page.emulateMedia({ colorScheme: 'dark' });
    await eventually(async () => assert.equal(await theme(app.page), expectAfter, configTheme));
    await app.close();
  }
});

test('theme at boot in the shell: the theme it hands over comes before an earlier run\'s; a reload keeps what the page applied', async () => {
  const cases = [
    // handed over by the shell, stored by an earlier run, system scheme, expected before the configuration applies
    { handed: 'dark', stored: 'light', scheme: 'light', first: 'dark' },
    { handed: 'system', stored: 'dark', scheme: 'light', first: 'light' },
    { handed: 'system', stored: 'light', scheme: 'dark', first: 'dark' },
    { handed: 'light', stored: 'dark', scheme: 'dark', first: 'light' },
  ];
  for (const c of cases) {
    const replies = configuredReplies();
    // Every load's get_config is held, and the configuration is light.
    replies.get_config = { ...withTheme('light'), hold: true };
    const app = await openApp(suite, { replies, colorScheme: c.scheme, storage: { 'mirvek.theme': c.stored }, goto: false });
    await app.page.addInitScript((handed) => void (window.__MIRVEK_THEME__ = handed), c.handed);
    await app.page.goto(suite.server.url);
    await app.text('Avvio di Mirvek 4 Cashlogy…').waitFor();
    assert.equal(await theme(app.page), c.first, JSON.stringify(c));
    await app.release('get_config');
    await app.text('Dettagli').waitFor();
    assert.equal(await theme(app.page), 'light', JSON.stringify(c));
    // A reload (after an import) paints what the page applied last, not the start's theme.
    await app.page.reload();
    await app.text('Avvio di Mirvek 4 Cashlogy…').waitFor();
    assert.equal(await theme(app.page), 'light', `reloaded ${JSON.stringify(c)}`);
    await app.close();
  }
});

test('unreadable storage leaves the light theme until the configuration applies its own', async () => {
  const replies = configuredReplies();
  replies.get_config = { ...reply('configConfigured'), hold: true };
  const app = await openApp(suite, { replies, colorScheme: 'dark', goto: false });
  await app.page.addInitScript(() => {
    Object.defineProperty(window, 'localStorage', {
      get() {
        throw new Error('storage denied');
      },
    });
  });
  await app.page.goto(suite.server.url);
  await app.text('Avvio di Mirvek 4 Cashlogy…').waitFor();
  assert.equal(await theme(app.page), 'light');
  await app.release('get_config');
  await app.text('Dettagli').waitFor();
  // The configuration's "system" is still applied: storage failures never stop the attribute.
  assert.equal(await theme(app.page), 'dark');
  await app.close();
});

test('boot failure shows the card, Riprova boots again', async () => {
  const replies = configuredReplies();
  replies.get_config = [fail('serialize: boom'), reply('configConfigured')];
  const app = await openApp(suite, { replies });
  const card = app.page.getByTestId('boot-card');
  await card.waitFor();
  assert.equal((await card.textContent()).includes('Errore di avvio.'), true);
  assert.equal((await card.textContent()).includes('boom'), false);
  await app.page.getByRole('button', { name: 'Riprova' }).click();
  await app.text('Dettagli').waitFor();
  assert.equal((await app.callsOf('get_config')).length, 2);
  await app.close();
});

test('status failing at boot: running shell, no status, error until a poll fills the status', async () => {
  const replies = configuredReplies();
  replies.get_status = [fail('x'), reply('statusSynced', (s) => void ((s.connected = true), (s.source = 'connector')))];
  const app = await openApp(suite, { replies, clock: new Date('2026-12-13T12:00:00Z') });
  await app.text('Dettagli').waitFor();
  assert.equal(await app.text('Errore di avvio.').count(), 1);
  assert.equal(await app.page.getByTestId('footer-state').textContent(), 'In avvio');
  assert.equal(await app.page.getByTestId('source-badge').textContent(), 'Sorgente: in attesa');
  await app.page.clock.runFor(2000);
  await eventually(async () => assert.equal(await app.page.getByTestId('source-badge').textContent(), 'Sorgente: Connector'));
  await app.close();
});

test('status poll runs every 2000 ms after the configuration, and restarts with a new reply', async () => {
  const replies = configuredReplies();
  const app = await openApp(suite, { replies, clock: new Date('2026-12-13T12:00:00Z') });
  await app.text('Dettagli').waitFor();
  const polls = async () => (await app.callsOf('get_status')).length;
  assert.equal(await polls(), 1);
  await app.page.clock.runFor(1999);
  assert.equal(await polls(), 1);
  await app.page.clock.runFor(1);
  await eventually(async () => assert.equal(await polls(), 2));
  await app.page.clock.runFor(4000);
  await eventually(async () => assert.equal(await polls(), 4));
  // A failed poll keeps the last status.
  await app.set('get_status', fail('poll failed'));
  await app.page.clock.runFor(2000);
  await eventually(async () => assert.equal(await polls(), 5));
  assert.equal(await app.page.getByTestId('token-badge').textContent(), `Token ${FIXTURE.replies.setToken.value.tokenPreview}`);
  // A save replaces the reply: the next poll comes 2000 ms after it.
  await app.set('get_status', reply('statusSynced'));
  await app.page.clock.runFor(1000);
  await app.page.getByRole('button', { name: 'Sistema' }).click();
  await app.page.getByRole('switch', { name: 'Avvia ridotto a icona' }).click();
  await app.text('Impostazioni di sistema salvate.').waitFor();
  const before = await polls();
  await app.page.clock.runFor(1500);
  assert.equal(await polls(), before);
  await app.page.clock.runFor(500);
  await eventually(async () => assert.equal(await polls(), before + 1));
  await app.close();
});

test('footer and header over a table of statuses', async () => {
  const at = '2026-12-13T11:00:00+00:00';
  const cases = [
    [{ connected: true, source: 'connector', tokenReady: true, lastPushAt: at }, 'success', 'Operativo', 'Sorgente: Connector', 'success'],
    [{ connected: true, source: 'logs', tokenReady: true, lastPushAt: null }, 'info', 'Collegato', 'Sorgente: log', 'warning'],
    [{ connected: true, source: 'connector', tokenReady: false, lastPushAt: at }, 'warning', 'Token mancante', 'Sorgente: Connector', 'success'],
    [{ connected: false, lastReadError: 'connessione rifiutata: 111', tokenReady: false }, 'danger', 'Sorgente non raggiungibile', 'Sorgente: in attesa', 'neutral'],
    [{ connected: true, source: 'connector', tokenReady: true, lastPushAt: at, lastPushError: 'HTTP 500' }, 'warning', 'Invio in errore', 'Sorgente: Connector', 'success'],
    [{ connected: false, tokenReady: true, lastReadError: '' }, 'neutral', 'In attesa', 'Sorgente: in attesa', 'neutral'],
  ];
  const replies = configuredReplies();
  const app = await openApp(suite, { replies, clock: new Date('2026-12-13T12:00:00Z') });
  await app.text('Dettagli').waitFor();
  for (const [fields, tone, label, badge, badgeVariant] of cases) {
    await app.set('get_status', reply('statusFresh', (s) => void Object.assign(s, fields)));
    await app.page.clock.runFor(2000);
    const footer = app.page.getByTestId('footer-state');
    await eventually(async () => assert.equal(await footer.textContent(), label, JSON.stringify(fields)));
    assert.equal(await footer.getAttribute('data-tone'), tone);
    const src = app.page.getByTestId('source-badge');
    assert.equal(await src.textContent(), badge);
    assert.equal(await src.getAttribute('data-variant'), badgeVariant);
  }
  await app.close();
});

test('header subtitle and token badge come from the configuration reply', async () => {
  const cases = [
    [{ storeName: '', deviceName: '' }, true, 'Punto vendita da configurare'],
    [{ storeName: '', deviceName: 'CASSA-BAR' }, false, 'Punto vendita da configurare · CASSA-BAR'],
    [{ storeName: 'Bar Roma', deviceName: 'CASSA-2' }, true, 'Bar Roma · CASSA-2'],
  ];
  for (const [dest, hasToken, subtitle] of cases) {
    const replies = configuredReplies();
    replies.get_config = reply('configConfigured', (v) => {
      Object.assign(v.config.destination, dest);
      v.hasToken = hasToken;
      v.tokenPreview = hasToken ? v.tokenPreview : null;
    });
    const app = await openApp(suite, { replies });
    await app.text('Dettagli').waitFor();
    assert.equal(await app.page.getByTestId('header-subtitle').textContent(), subtitle);
    const badge = app.page.getByTestId('token-badge');
    assert.equal(await badge.textContent(), hasToken ? `Token ${FIXTURE.replies.setToken.value.tokenPreview}` : 'Token mancante');
    assert.equal(await badge.getAttribute('data-variant'), hasToken ? 'success' : 'danger');
    await app.close();
  }
});

test('sync: both buttons disabled and spinning while busy; failure shows the fixed text', async () => {
  const replies = configuredReplies();
  const synced = reply('statusSynced', (s) => void Object.assign(s, { connected: true, source: 'connector', cycles: 7 }));
  replies.sync_now = [{ ...synced, hold: true }, { ...fail('sync: task cancelled'), hold: true }];
  // The polls after the first status are held: a poll answered between the sync and the check
  // would put its own status in place of the sync's (the fake does not count cycles).
  replies.get_status = [replies.get_status, { ...replies.get_status, hold: true }];
  const app = await openApp(suite, { replies });
  await app.text('Dettagli').waitFor();
  const header = app.page.getByRole('button', { name: 'Sincronizza ora' });
  const dash = app.page.getByRole('button', { name: 'Leggi e invia' });
  await header.click();
  await eventually(async () => assert.equal(await header.isDisabled(), true));
  assert.equal(await dash.isDisabled(), true);
  assert.equal(await header.locator('.animate-spin').count(), 1);
  assert.equal(await dash.locator('.animate-spin').count(), 1);
  await app.release('sync_now');
  await eventually(async () => assert.equal(await header.isDisabled(), false));
  assert.equal(await app.page.getByTestId('details').getByText('7', { exact: true }).count(), 1);

  await dash.click();
  await app.release('sync_now');
  await app.text('Sincronizzazione non riuscita.').waitFor();
  assert.equal(await app.page.getByText('task cancelled').count(), 0);
  assert.equal(await header.isDisabled(), false);
  // A good sync clears the shell's error.
  await app.set('sync_now', synced);
  await header.click();
  await eventually(async () => assert.equal(await app.text('Sincronizzazione non riuscita.').count(), 0));
  await app.close();
});

test('outside the desktop: the web-version card, no command, Riprova keeps it', async () => {
  const app = await openApp(suite, { noBridge: true });
  const card = app.page.getByTestId('boot-card');
  await card.waitFor();
  const text = 'Questa è la versione web dell’interfaccia. Apri l’applicazione desktop per collegare Cashlogy.';
  assert.equal(await app.text(text).count(), 1);
  await app.page.getByRole('button', { name: 'Riprova' }).click();
  assert.equal(await app.text(text).count(), 1);
  assert.deepEqual(await app.calls(), []);
  await app.close();
});

test('sections: navigation marks the current one and the header names it', async () => {
  const app = await openApp(suite);
  await app.text('Dettagli').waitFor();
  const nav = app.page.getByRole('navigation', { name: 'Sezioni' });
  for (const label of ['Sorgente', 'Destinazione', 'Diagnostica', 'Sistema', 'Informazioni', 'Stato']) {
    await nav.getByRole('button', { name: label }).click();
    assert.equal(await nav.locator('[aria-current="page"]').textContent(), label);
    assert.equal(await app.page.getByTestId('header-section').textContent(), label);
  }
  // Fonts come from the embedded files; only the faces in use are fetched, woff2 first.
  await app.page.evaluate(() => document.fonts.ready);
  const fonts = suite.server.requested.filter((p) => p.includes('/assets/inter-'));
  assert.ok(fonts.some((p) => /inter-latin-(400|500|600)-normal-.*\.woff2$/.test(p)), fonts.join());
  assert.ok(!fonts.some((p) => p.includes('cyrillic')), fonts.join());
  await app.close();
});

test('styles: dark tokens, focus ring on keyboard focus only, reduced motion stops the spinner', async () => {
  const replies = configuredReplies();
  replies.get_config = withTheme('dark');
  const app = await openApp(suite, { replies });
  await app.text('Dettagli').waitFor();
  const p = app.page;
  const token = (name, el = 'html') => p.evaluate(([n, s]) => getComputedStyle(document.querySelector(s)).getPropertyValue(n).trim(), [name, el]);
  assert.equal(await token('--accent'), '#918aff');
  assert.equal(await token('--radius-card'), '12px');
  await p.evaluate(() => document.documentElement.removeAttribute('data-theme'));
  assert.equal(await token('--accent'), '#635bff');

  const button = p.getByRole('button', { name: 'Leggi e invia' });
  const shadow = () => button.evaluate((b) => getComputedStyle(b).boxShadow);
  await button.click();
  assert.ok(!(await shadow()).includes('5px'), `after a click: ${await shadow()}`);
  await p.keyboard.press('Tab');
  await p.keyboard.press('Shift+Tab');
  // The 3 px ring in --focus-ring, 2 px off the button.
  await eventually(async () => assert.equal(await shadow(), 'rgb(255, 255, 255) 0px 0px 0px 2px, rgb(99, 91, 255) 0px 0px 0px 5px'));
  await app.close();

  const slow = configuredReplies();
  slow.get_config = { ...reply('configConfigured'), hold: true };
  const still = await openApp(suite, { replies: slow, goto: false });
  await still.page.emulateMedia({ reducedMotion: 'reduce' });
  await still.page.goto(suite.server.url);
  await still.text('Avvio di Mirvek 4 Cashlogy…').waitFor();
  const spin = await still.page.locator('.animate-spin').evaluate((el) => {
    const s = getComputedStyle(el);
    return [parseFloat(s.animationDuration), s.animationIterationCount];
  });
  assert.ok(spin[0] < 0.001, `duration ${spin[0]}s`);
  assert.equal(spin[1], '1');
  await still.release('get_config');
  await still.close();
});
