// Every state of every control stands out at least 3:1 from what surrounds it, in both themes, read
// from the colours the engine computes for the rendered page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openApp, reply, configuredReplies, fail, screenshot } from '../support/app.mjs';
import { backgroundsOf, contrast, contrastOver, over, parseColor, seenColor } from '../support/contrast.mjs';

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

// Disabled controls, measured in the page: each button that refuses clicks (not the switches, which
// show their state even when fixed) with its fill, its label, the opacity it is drawn with and the
// backgrounds behind it; each field with its outline and what is behind it.
const MEASURE_DISABLED = `(() => {
  const backgroundsOf = ${backgroundsOf};
  const opacity = (el) => {
    let o = 1;
    for (let at = el; at; at = at.parentElement) o *= Number(getComputedStyle(at).opacity);
    return o;
  };
  const shown = (el) => el.getClientRects().length > 0;
  const buttons = [...document.querySelectorAll('button:disabled, button[aria-disabled="true"]')]
    .filter((b) => shown(b) && b.getAttribute('role') !== 'switch')
    .map((b) => ({
      name: b.getAttribute('aria-label') || b.textContent.trim(),
      fill: getComputedStyle(b).backgroundColor,
      label: getComputedStyle(b).color,
      opacity: opacity(b),
      behind: backgroundsOf(b.parentElement),
    }));
  const fields = [...document.querySelectorAll('input:disabled, select:disabled')]
    .filter((f) => shown(f) && f.type !== 'hidden')
    .map((f) => ({ name: f.labels?.[0]?.firstElementChild?.textContent ?? f.name, border: getComputedStyle(f).borderTopColor, opacity: opacity(f), behind: backgroundsOf(f.parentElement) }));
  return { buttons, fields };
})()`;

// A colour drawn with an opacity over an opaque one.
const faded = (color, opacity, under) => {
  const c = parseColor(color);
  return over({ ...c, a: c.a * opacity }, under);
};
// How far a colour is from a grey: the spread of its channels. The palette's greys spread by 30 at
// most (--disabled-text in the dark theme); the accent and the tones, even faded, by 60 and more.
const spread = (c) => Math.max(c.r, c.g, c.b) - Math.min(c.r, c.g, c.b);
const GREY = 40;
// Enabled labels stand out at least 4.5:1 and enabled outlines 3:1: a disabled one stays below.
const ENABLED_LABEL = 4.5;
const ENABLED_OUTLINE = 3;

function looksDisabled({ buttons, fields }, where) {
  const wrong = [];
  for (const b of buttons) {
    const bg = seenColor(b.behind);
    const fill = faded(b.fill, b.opacity, bg);
    const label = faded(b.label, b.opacity, fill);
    if (spread(fill) > GREY) wrong.push(`"${b.name}": fill ${JSON.stringify(fill)} is a colour, not grey`);
    const ratio = contrast(label, fill);
    if (ratio >= ENABLED_LABEL) wrong.push(`"${b.name}": label ${ratio.toFixed(2)}:1, as bright as an enabled one`);
  }
  for (const f of fields) {
    const bg = seenColor(f.behind);
    const ratio = contrast(faded(f.border, f.opacity, bg), bg);
    if (ratio >= ENABLED_OUTLINE) wrong.push(`field "${f.name}": outline ${ratio.toFixed(2)}:1, as marked as an enabled one`);
  }
  assert.deepEqual(wrong, [], `${where}: disabled controls that read as enabled`);
}

const FOLDER_PROBLEM = 'La cartella dati non è utilizzabile: Permesso negato.';

for (const theme of ['light', 'dark']) {
  test(`${theme} theme: disabled buttons and fields read as disabled, and a notice given the focus shows the ring`, async () => {
    const themed = (change) => reply('configConfigured', (v) => void ((v.config.system.theme = theme), change?.(v)));
    // "Salva token" with no token typed; then, with the data folder unusable, every control of the
    // destination and the header's sync; the system screen's fixed "Lingua".
    const replies = configuredReplies();
    replies.get_config = themed();
    let app = await openApp(suite, { replies, viewport: { width: 1366, height: 900 } });
    let p = app.page;
    await p.getByText('Dettagli').waitFor();
    await nav(app, 'Destinazione');
    const saveToken = p.getByRole('button', { name: 'Salva token' });
    assert.equal(await saveToken.isDisabled(), true);
    let measured = await p.evaluate(MEASURE_DISABLED);
    assert.ok(measured.buttons.some((b) => b.name === 'Salva token'), 'Salva token measured');
    looksDisabled(measured, `${theme}, Destinazione`);
    await screenshot(saveToken.locator('xpath=..'), `disabled-save-token-${theme}`);
    await nav(app, 'Sistema');
    measured = await p.evaluate(MEASURE_DISABLED);
    assert.deepEqual(measured.fields.map((f) => f.name), ['Lingua']);
    looksDisabled(measured, `${theme}, Sistema`);

    // A failure's notice that takes the focus after a click with the mouse shows the ring all the
    // same: the operator did not put the focus there, and Tab goes on from it.
    await app.set('export_diagnostics', fail('disco pieno'));
    await nav(app, 'Diagnostica');
    await p.getByRole('button', { name: 'Esporta', exact: true }).click();
    const focused = p.locator(':focus');
    await focused.getByText('Esportazione non riuscita.').waitFor();
    const ring = await focused.evaluate(
      (el, f) => ({ shadow: getComputedStyle(el).boxShadow, behind: new Function(`return ${f}`)()(el.parentElement) }),
      backgroundsOf.toString(),
    );
    const band = /(rgba?\([^)]*\)) 0px 0px 0px (\d+)px$/.exec(ring.shadow);
    assert.ok(band, `no ring around the focused notice: box-shadow ${ring.shadow}`);
    assert.ok(Number(band[2]) >= 3, `ring of ${band[2]} px`);
    const ratio = contrastOver(band[1], ring.behind);
    assert.ok(ratio >= 3, `the ring ${band[1]} stands out ${ratio.toFixed(2)}:1`);
    await screenshot(focused, `focused-notice-${theme}`);
    await app.close();

    const blocked = configuredReplies();
    blocked.get_config = themed((v) => Object.assign(v, { hasToken: false, tokenPreview: null }));
    app = await openApp(suite, { replies: blocked, dataFolderProblem: FOLDER_PROBLEM, viewport: { width: 1366, height: 900 } });
    p = app.page;
    await p.getByText('Dettagli').waitFor();
    await nav(app, 'Destinazione');
    await p.getByLabel('URL API').waitFor();
    measured = await p.evaluate(MEASURE_DISABLED);
    const names = measured.buttons.map((b) => b.name);
    for (const name of ['Sincronizza ora', 'Salva', 'Salva token', 'Rimuovi', 'Verifica collegamento']) assert.ok(names.includes(name), `${name} measured`);
    assert.equal(measured.fields.length, 5, 'the destination\'s five fields measured');
    looksDisabled(measured, `${theme}, Destinazione with the data folder unusable`);
    await app.close();
  });
}
