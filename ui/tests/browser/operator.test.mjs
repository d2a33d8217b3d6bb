// What the operator meets beyond the single screens: a log folder of many thousand files, a token
// stored by the wizard, preview times on this computer's clock, and a window hidden to the tray.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openApp, eventually, reply, configuredReplies, screenshot, FIXTURE } from '../support/app.mjs';

let suite;
before(async () => (suite = await startSuite()));
after(async () => suite?.close());

const nav = (app, label) => app.page.getByRole('navigation', { name: 'Sezioni' }).getByRole('button', { name: label }).click();

// The preview of a folder of `n` files, each listed the way the back end lists one (about 150 bytes
// a file, so 20,000 files make a reply of about 3 MB), made inside the page and set as the reply.
const setManyFiles = (page, n) =>
  page.evaluate(
    ([count, base]) => {
      const f = base.files[0];
      const files = Array.from({ length: count }, (_, i) => ({
        ...f,
        name: `cassa-${String(i + 1).padStart(5, '0')}.log`,
        path: `${f.path.slice(0, f.path.lastIndexOf('/'))}/cassa-${String(i + 1).padStart(5, '0')}.log`,
        size: 1000 + i,
      }));
      window.__fake.set('preview_logs', { ok: true, value: { ...base, files } });
    },
    [n, FIXTURE.replies.previewLogs.value],
  );

// The longest task the page has run since `watchLongTasks`, in ms (0 when none went over 50 ms).
const watchLongTasks = (page) =>
  page.evaluate(() => {
    window.__longest = 0;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
    }).observe({ type: 'longtask' });
  });

test('a folder of 20,000 files: the list holds a few dozen lines, scrolls to the last file, and the page keeps answering', async () => {
  const N = 20000;
  const app = await openApp(suite, { viewport: { width: 1366, height: 768 } });
  const p = app.page;
  await app.text('Dettagli').waitFor();
  await nav(app, 'Sorgente');
  await setManyFiles(p, N);
  await watchLongTasks(p);
  await p.getByRole('button', { name: 'Anteprima' }).click();
  const rows = FIXTURE.replies.previewLogs.value.rows.length;
  await p.getByText(`${N} file trovati, ${rows} righe lette.`).waitFor();
  assert.equal(await p.getByText(`File trovati (${N})`).count(), 1);

  const list = p.getByRole('region', { name: 'File trovati' });
  const lines = list.locator('li');
  const counts = async () => ({ lines: await lines.count(), page: await p.evaluate(() => document.getElementsByTagName('*').length) });
  let c = await counts();
  assert.ok(c.lines > 0 && c.lines <= 40, `${c.lines} file lines in the page`);
  assert.ok(c.page < 2500, `${c.page} elements in the page`);
  assert.equal(await lines.first().locator('span').first().textContent(), 'cassa-00001.log');
  assert.equal(await lines.first().getAttribute('aria-setsize'), String(N));

  // Keyboard: Tab reaches the list, End scrolls to its last line, and still only a few lines exist.
  await p.getByRole('button', { name: 'Anteprima' }).focus();
  let reached = false;
  for (let i = 0; i < 40 && !reached; i++) {
    await p.keyboard.press('Tab');
    reached = await list.evaluate((el) => el === document.activeElement);
  }
  assert.ok(reached, 'Tab reaches the file list');
  await p.keyboard.press('End');
  await eventually(async () => assert.equal(await list.locator(`li[aria-posinset="${N}"] span`).first().textContent(), `cassa-${N}.log`));
  c = await counts();
  assert.ok(c.lines <= 40 && c.page < 2500, `after scrolling: ${c.lines} lines, ${c.page} elements`);
  await p.keyboard.press('PageUp');
  await eventually(async () => assert.ok((await list.evaluate((el) => el.scrollTop)) < (await list.evaluate((el) => el.scrollHeight - el.clientHeight))));

  // The page answered throughout: no task came near the ten seconds of building every line.
  const longest = await p.evaluate(() => window.__longest);
  assert.ok(longest < 2000, `longest task ${longest} ms`);
  await p.getByRole('switch', { name: 'Sorveglia in continuo' }).click();
  await eventually(async () => assert.equal(await p.getByRole('switch', { name: 'Sorveglia in continuo' }).getAttribute('aria-checked'), String(!FIXTURE.replies.configConfigured.value.config.source.logs.watch)));
  await list.scrollIntoViewIfNeeded();
  await screenshot(p.getByTestId('source-preview'), 'long-file-list');

  // The diagnostics screen shows six of them as badges, and nothing more of the list.
  await nav(app, 'Diagnostica');
  await p.getByRole('button', { name: 'Anteprima' }).click();
  await p.getByText(`${N} file, ${rows} righe interpretate.`).waitFor();
  assert.equal(await p.getByTestId('diag-preview').locator('[data-variant="neutral"]').count(), 6);
  assert.ok((await p.evaluate(() => document.getElementsByTagName('*').length)) < 2500);
  await app.close();
});

test('"Quando" in the preview is this computer’s time of day, whatever its zone; the reply stays UTC', async () => {
  const rows = FIXTURE.replies.previewLogs.value.rows;
  const local = (iso, timeZone) =>
    new Intl.DateTimeFormat('sv-SE', { timeZone, year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' })
      .format(new Date(iso))
      .replace('T', ' ');
  for (const timeZone of ['Europe/Rome', 'America/New_York', 'Asia/Tokyo']) {
    const app = await openApp(suite, { timezoneId: timeZone });
    await app.text('Dettagli').waitFor();
    await nav(app, 'Sorgente');
    await app.page.getByRole('button', { name: 'Anteprima' }).click();
    const body = app.page.getByTestId('source-preview').locator('tbody tr');
    await body.first().waitFor();
    const shown = await body.evaluateAll((trs) => trs.map((tr) => tr.children[3].textContent));
    assert.deepEqual(
      shown,
      rows.map((r) => (r.occurredAt === null ? '—' : local(r.occurredAt, timeZone))),
      timeZone,
    );
    if (timeZone === 'Europe/Rome') {
      // The log lines were written in Rome: the column reads what the line itself says.
      const deposit = rows.findIndex((r) => r.raw.startsWith('2026-12-13 09:58:12'));
      assert.ok(rows[deposit].occurredAt.startsWith('2026-12-13T08:58:12'), 'the reply is UTC');
      assert.equal(shown[deposit], '2026-12-13 09:58:12');
    }
    await app.close();
  }
});

test('hidden to the tray the page does not poll; shown again it asks at once, then every 2 s', async () => {
  const app = await openApp(suite, { clock: new Date('2026-12-13T12:00:00Z') });
  const p = app.page;
  await app.text('Dettagli').waitFor();
  const polls = async () => (await app.callsOf('get_status')).length;
  const show = (state) =>
    p.evaluate((s) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => s });
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => s === 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    }, state);

  let n = await polls();
  await p.clock.runFor(4000);
  await eventually(async () => assert.equal(await polls(), n + 2));

  await show('hidden');
  n = await polls();
  await p.clock.runFor(60_000);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await polls(), n, 'no poll while hidden');

  // Changed while hidden: the first answer after showing brings it.
  await app.set('get_status', reply('statusNoToken'));
  await show('visible');
  await eventually(async () => assert.equal(await polls(), n + 1));
  await eventually(async () => assert.equal(await p.getByTestId('footer-state').textContent(), 'Token mancante'));
  await p.clock.runFor(1900);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(await polls(), n + 1);
  await p.clock.runFor(100);
  await eventually(async () => assert.equal(await polls(), n + 2));
  await app.close();
});

// A first start with no token, after the agent has tried a push without one. The token the wizard
// stores is answered the way the back end answers it: from then on the status says what
// get_status said after the same sequence in the real back end.
function firstRunWithoutToken() {
  const replies = configuredReplies();
  const fresh = reply('configFresh');
  const withToken = reply('configFresh', (v) => void Object.assign(v, { hasToken: true, tokenPreview: FIXTURE.replies.setToken.value.tokenPreview }));
  replies.get_config = [fresh, withToken];
  replies.get_status = ok(FIXTURE.replies.syncNowNoToken.value);
  replies.set_token = { ...reply('setTokenAfterNoToken'), hold: true };
  return replies;
}
const ok = (value) => ({ ok: true, value });

async function checkTokenInWizard(app) {
  const p = app.page;
  const dialog = p.getByRole('dialog', { name: 'Configurazione iniziale' });
  await dialog.waitFor();
  assert.equal(await p.getByTestId('token-badge').textContent(), 'Token mancante');
  await dialog.getByRole('button', { name: 'Inizia' }).click();
  await dialog.getByLabel('Token').fill(FIXTURE.token);
  await dialog.getByRole('button', { name: 'Verifica e continua' }).click();
  await eventually(async () => assert.equal((await app.callsOf('set_token')).length, 1));
  await app.set('get_status', reply('statusTokenStored'));
  await app.release('set_token');
  await dialog.getByRole('button', { name: 'Rileva Connector' }).waitFor();
  const preview = FIXTURE.replies.setTokenAfterNoToken.value.tokenPreview;
  await eventually(async () => assert.equal(await p.getByTestId('token-badge').textContent(), `Token ${preview}`));
  return { dialog, preview };
}

test('a token stored by the wizard shows as stored when the wizard is put aside', async () => {
  const app = await openApp(suite, { replies: firstRunWithoutToken() });
  const p = app.page;
  const { dialog, preview } = await checkTokenInWizard(app);
  await eventually(async () => assert.notEqual(await p.getByTestId('footer-state').textContent(), 'Token mancante'), 6000);
  await dialog.getByRole('button', { name: 'Chiudi' }).click();
  await eventually(async () => assert.equal(await dialog.count(), 0));
  await nav(app, 'Destinazione');
  assert.equal(await p.getByText(preview, { exact: true }).count(), 1);
  assert.equal(await p.getByText('Mancante', { exact: true }).count(), 0);
  assert.equal(await p.getByRole('button', { name: 'Rimuovi' }).isDisabled(), false);
  assert.equal(await p.getByLabel('Sostituisci token').count(), 1);
  await app.close();
});

test('after "Fine" the push error of the missing token is gone; other push errors stay', async () => {
  const replies = firstRunWithoutToken();
  replies.get_config.push(reply('configConfigured'));
  const app = await openApp(suite, { replies });
  const p = app.page;
  const { dialog } = await checkTokenInWizard(app);
  await dialog.getByRole('button', { name: 'Continua' }).click();
  await dialog.getByRole('button', { name: 'Fine' }).click();
  await eventually(async () => assert.equal(await dialog.count(), 0));
  await eventually(async () => assert.equal(await p.getByText('Agente operativo').count(), 1), 6000);
  assert.equal(await p.getByText('Invio al server non riuscito').count(), 0);
  assert.equal(await p.getByText('Token del dispositivo mancante').count(), 0);
  assert.equal(await p.getByTestId('footer-state').textContent(), 'Operativo');

  await app.set('get_status', reply('statusTokenStored', (s) => void (s.lastPushError = 'HTTP 500')));
  await eventually(async () => assert.equal(await p.getByText('Invio al server non riuscito').count(), 1), 6000);
  assert.equal(await p.getByText('HTTP 500', { exact: true }).count(), 1);
  await app.close();
});
