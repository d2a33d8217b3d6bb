// Every state of every control stands out at least 3:1 from what surrounds it, in both themes, read
// from the colours the engine computes for the rendered page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openApp, reply, configuredReplies, screenshot } from '../support/app.mjs';
import { backgroundsOf, contrastOver } from '../support/contrast.mjs';

let suite;
before(async () => (suite = await startSuite()));
after(async () => suite?.close());

const MIN = 3;

// Measures, in the page, every enabled switch, text input, select and primary button in view: the
// colours that identify it and the backgrounds behind them. Transitions are let finish first.
const MEASURE = `(async () => {
  const backgroundsOf = ${backgroundsOf};
  await Promise.all(document.getAnimations().map((a) => a.finished.catch(() => {})));
  const out = [];
  for (const sw of document.querySelectorAll('[role="switch"]:not(:disabled)')) {
    const knob = sw.firstElementChild;
    out.push({
      kind: 'switch ' + (sw.getAttribute('aria-checked') === 'true' ? 'on' : 'off'),
      name: sw.getAttribute('aria-label'),
      pairs: [
        ['track', getComputedStyle(sw).backgroundColor, backgroundsOf(sw.parentElement)],
        ['knob', getComputedStyle(knob).backgroundColor, backgroundsOf(sw)],
      ],
    });
  }
  for (const el of document.querySelectorAll('input:not([type="hidden"]):not(:disabled), select:not(:disabled)')) {
    if (el.getClientRects().length === 0) continue;
    out.push({
      kind: el.tagName.toLowerCase(),
      name: el.labels?.[0]?.firstElementChild?.textContent ?? el.name,
      pairs: [['border', getComputedStyle(el).borderTopColor, backgroundsOf(el.parentElement)]],
    });
  }
  for (const el of document.querySelectorAll('button.bg-accent:not([role="switch"]):not(:disabled)')) {
    out.push({ kind: 'primary button', name: el.textContent.trim(), pairs: [['fill', getComputedStyle(el).backgroundColor, backgroundsOf(el.parentElement)]] });
  }
  return out;
})()`;

function assertContrast(measured, where) {
  const low = [];
  for (const m of measured) {
    for (const [part, color, layers] of m.pairs) {
      const ratio = contrastOver(color, layers);
      if (ratio < MIN) low.push(`${m.kind} "${m.name}" ${part} ${color} on ${layers.join(' / ')}: ${ratio.toFixed(2)}:1`);
    }
  }
  assert.deepEqual(low, [], `${where}: below ${MIN}:1`);
}

const nav = (app, label) => app.page.getByRole('navigation', { name: 'Sezioni' }).getByRole('button', { name: label }).click();

for (const theme of ['light', 'dark']) {
  test(`${theme} theme: switches on and off, under the pointer too, inputs, selects and primary buttons`, async () => {
    const replies = configuredReplies();
    replies.get_config = reply('configConfigured', (v) => {
      v.config.system.theme = theme;
      // Both states on the source screen, whatever the generated configuration holds.
      Object.assign(v.config.source.connector, { readTotals: true, readStatus: false });
    });
    const app = await openApp(suite, { replies, viewport: { width: 1366, height: 900 } });
    const p = app.page;
    await p.getByText('Dettagli').waitFor();
    assert.equal(await p.evaluate(() => document.documentElement.dataset.theme), theme);
    const kinds = new Set();
    for (const label of ['Stato', 'Sorgente', 'Destinazione', 'Diagnostica', 'Sistema']) {
      await nav(app, label);
      await p.getByTestId('header-section').getByText(label, { exact: true }).waitFor();
      const measured = await p.evaluate(MEASURE);
      for (const m of measured) kinds.add(m.kind);
      assertContrast(measured, `${theme}, ${label}`);
    }
    for (const kind of ['switch on', 'switch off', 'input', 'select', 'primary button']) assert.ok(kinds.has(kind), `no ${kind} measured`);

    // Under the pointer the switch row turns to the hover surface: both states again.
    await nav(app, 'Sorgente');
    for (const name of ['Leggi totali recycler / stacker', 'Leggi stato macchina']) {
      const sw = p.getByRole('switch', { name });
      await sw.hover();
      const one = (await p.evaluate(MEASURE)).filter((m) => m.name === name);
      assert.equal(one.length, 1);
      assertContrast(one, `${theme}, ${name} under the pointer`);
    }
    await p.mouse.move(0, 0);
    const card = p.getByRole('switch', { name: 'Leggi totali recycler / stacker' }).locator('xpath=ancestor::div[contains(@class, "grid")][1]');
    await screenshot(card, `switches-${theme}`);
    await app.close();
  });
}
