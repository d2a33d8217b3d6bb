// Drives the real page over DevTools the way an operator would: buttons found by their visible
// text, fields by their label, typing through the browser's own text input.
import fs from 'node:fs';
import path from 'node:path';
import { delay, until } from './harness.mjs';

const WAIT_MS = 15_000;

// Page-side helpers, put in front of every expression evaluated by this module.
const PAGE_LIB = `
  const norm = (s) => (s ?? '').replace(/\\s+/g, ' ').trim();
  const visible = (el) => el.getClientRects().length > 0;
  const root = (sel) => {
    const r = sel ? document.querySelector(sel) : document;
    if (!r) throw new Error('no element matches ' + sel);
    return r;
  };
  const buttons = (text, sel) =>
    [...root(sel).querySelectorAll('button')].filter((b) => visible(b) && norm(b.textContent) === text);
  const controls = (label, sel) =>
    [...root(sel).querySelectorAll('label')]
      .filter((l) => visible(l) && norm(l.firstElementChild?.textContent) === label)
      .map((l) => l.querySelector('input, select, textarea'))
      .filter(Boolean);
`;

export class Ui {
  constructor(cdp) {
    this.cdp = cdp;
  }

  // Runs `body` (an expression using the page-side helpers) and returns its value.
  page(body) {
    return this.cdp.eval(`(() => { ${PAGE_LIB}; return (${body}); })()`);
  }

  // Waits until a visible, enabled button with exactly this text exists, then clicks the first.
  async click(text, { scope } = {}) {
    const args = `${JSON.stringify(text)}, ${JSON.stringify(scope ?? null)}`;
    await until(`button "${text}" enabled`, () => this.page(`buttons(${args}).some((b) => !b.disabled)`), WAIT_MS);
    await this.page(`buttons(${args}).find((b) => !b.disabled).click()`);
  }

  buttonState(text, { scope } = {}) {
    return this.page(`(() => {
      const b = buttons(${JSON.stringify(text)}, ${JSON.stringify(scope ?? null)})[0];
      return b ? (b.disabled ? 'disabled' : 'enabled') : 'absent'; })()`);
  }

  // Replaces the text of the field labelled `label` by typing `text` into it.
  async type(label, text, { scope } = {}) {
    const args = `${JSON.stringify(label)}, ${JSON.stringify(scope ?? null)}`;
    await until(`field "${label}"`, () => this.page(`controls(${args}).length > 0`), WAIT_MS);
    await this.page(`(() => { const c = controls(${args})[0]; c.focus(); c.select(); return true; })()`);
    await this.cdp.send('Input.insertText', { text });
    const value = await this.value(label, { scope });
    if (value !== text) throw new Error(`field "${label}" holds ${JSON.stringify(value)} after typing ${JSON.stringify(text)}`);
  }

  value(label, { scope } = {}) {
    return this.page(`(() => {
      const c = controls(${JSON.stringify(label)}, ${JSON.stringify(scope ?? null)})[0];
      return c ? c.value : null; })()`);
  }

  // Visible text of the element (or the whole page), with its white space folded.
  text(selector) {
    return this.page(`norm(root(${JSON.stringify(selector ?? null)}).${selector ? 'innerText' : 'body.innerText'})`);
  }

  async waitText(fragment, { selector, timeoutMs = WAIT_MS } = {}) {
    await until(`the text "${fragment}"`, async () => (await this.text(selector)).includes(fragment), timeoutMs);
  }

  exists(selector) {
    return this.page(`document.querySelector(${JSON.stringify(selector)}) !== null`);
  }

  // Selects a section from the sidebar and waits for the header to name it.
  async section(label) {
    await this.click(label, { scope: 'nav[aria-label="Sezioni"]' });
    await until(`section "${label}"`, () => this.page(
      `norm(document.querySelector('[data-testid="header-section"]')?.textContent) === ${JSON.stringify(label)}`), WAIT_MS);
  }

  // Switches the operating system's colour scheme as the page sees it; the page follows it while
  // the theme preference is "system".
  async colorScheme(scheme) {
    await this.cdp.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-color-scheme', value: scheme }] });
    await until(`the ${scheme} theme`, () => this.page(`document.documentElement.dataset.theme === ${JSON.stringify(scheme)}`), WAIT_MS);
  }

  // A PNG of the window; the view is made tall enough to show the whole scrolling content area.
  async screenshot(file) {
    const height = await this.page(`(() => {
      const main = document.querySelector('main');
      const extra = main ? main.scrollHeight - main.clientHeight : 0;
      const dialog = document.querySelector('[role=dialog]');
      const dialogExtra = dialog ? Math.max(0, dialog.getBoundingClientRect().height + 32 - innerHeight) : 0;
      return innerHeight + Math.max(0, extra, dialogExtra); })()`);
    const width = await this.page('innerWidth');
    if (height > (await this.page('innerHeight'))) {
      await this.cdp.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });
    }
    try {
      // Let transitions (theme colours, switch knobs) settle before the picture.
      await delay(250);
      const shot = await this.cdp.send('Page.captureScreenshot', { format: 'png' });
      const bytes = Buffer.from(shot.data, 'base64');
      if (bytes.subarray(1, 4).toString('latin1') !== 'PNG') throw new Error(`screenshot ${file} is not a PNG`);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, bytes);
    } finally {
      await this.cdp.send('Emulation.clearDeviceMetricsOverride');
    }
  }
}
