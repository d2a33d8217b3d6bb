// Browser-test harness: Debian's chromium through playwright-core, the built page served with its
// policy, and the fake bridge seeded from the generated replies.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { startServer } from './server.mjs';
import { installFakeBridge } from './fake-bridge.js';
import { REPLIES_FILE, SCREENSHOTS_DIR } from './replies-file.mjs';

if (!existsSync(REPLIES_FILE)) {
  throw new Error(`${REPLIES_FILE} is missing: write it first with MIRVEK_HARNESS=<build>/tests/commands/command_harness npm run gen-replies`);
}
export const FIXTURE = JSON.parse(readFileSync(REPLIES_FILE, 'utf8'));

// A fresh copy of one generated reply ({ok, value}); `change` edits the value of a success.
export function reply(key, change) {
  const r = FIXTURE.replies[key];
  if (!r) throw new Error(`no generated reply ${key}`);
  const out = structuredClone(r);
  if (change) out.value = change(out.value) ?? out.value;
  return out;
}
// The generated search result with nothing found, whatever the generating machine had running.
export const nothingFound = () => reply('discoverConnector', (d) => void Object.assign(d, { process: null, pids: [], chosenPort: null }));
export const ok = (value) => ({ ok: true, value });
export const fail = (text) => ({ ok: false, value: text });

// Every command answered the way a configured agent answers; tests replace what they need.
export function configuredReplies() {
  return {
    get_config: reply('configConfigured'),
    get_status: reply('statusSynced'),
    save_config: reply('saveConfig'),
    set_token: reply('setToken'),
    clear_token: reply('clearToken'),
    sync_now: ok(reply('statusSynced').value),
    discover_connector: nothingFound(),
    test_connector: reply('testConnector'),
    preview_logs: reply('previewLogs'),
    test_destination: reply('testDestination'),
    verify_saved: reply('verifySaved'),
    start_simulator: reply('startSimulator'),
    stop_simulator: reply('stopSimulator'),
    export_diagnostics: reply('exportDiagnostics'),
    open_path: ok(null),
    pick_folder: ok(null),
    set_autostart: ok(null),
    autostart_enabled: reply('autostartEnabled'),
    import_config: ok(reply('configConfigured').value.config),
  };
}

export const LAUNCH_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// One browser and one server per test file; playwright gives each launch its own new profile folder.
export async function startSuite() {
  const server = await startServer();
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: LAUNCH_ARGS });
  return {
    server,
    browser,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

export async function openApp(suite, opts = {}) {
  const context = await suite.browser.newContext({
    colorScheme: opts.colorScheme ?? 'light',
    viewport: opts.viewport ?? { width: 1280, height: 900 },
    locale: 'it-IT',
    timezoneId: opts.timezoneId ?? 'Europe/Rome',
    acceptDownloads: true,
  });
  const page = await context.newPage();
  const messages = [];
  page.on("console", (m) => messages.push(m.text()));
  page.on("pageerror", (e) => messages.push(`pageerror: ${e.message}`));
  if (opts.clock) {
    // Time stands still until the test moves it. The installed clock starts running at once, so it
    // starts a minute early: pausing at the wanted time then never lands in its past on a slow machine.
    const start = new Date(opts.clock).getTime();
    await page.clock.install({ time: start - 60_000 });
    await page.clock.pauseAt(start);
  }
  await page.addInitScript(installFakeBridge, {
    replies: opts.replies ?? configuredReplies(),
    storage: opts.storage ?? null,
    noBridge: opts.noBridge ?? false,
    dataFolderProblem: opts.dataFolderProblem ?? null,
  });
  if (opts.goto !== false) await page.goto(suite.server.url);

  const app = {
    page,
    context,
    messages,
    calls: () => page.evaluate(() => window.__fake.calls),
    callsOf: async (name) => (await app.calls()).filter((c) => c.name === name),
    set: (name, r) => page.evaluate(([n, v]) => window.__fake.set(n, v), [name, r]),
    release: (name) => page.evaluate((n) => window.__fake.release(n), name),
    // The shell's word on how the page's download ended; the number of listeners told.
    download: (outcome) => page.evaluate((o) => window.__fake.download(o), outcome),
    text: (t) => page.getByText(t, { exact: true }),
    // Fails on any refused load, script or style, then closes the context.
    async close() {
      const violations = await page.evaluate(() => window.__fake?.violations ?? []).catch(() => []);
      await context.close();
      const refused = messages.filter((m) => m.includes('Refused to'));
      assert.deepEqual(refused, [], 'policy refusals in the console');
      assert.deepEqual(violations, [], 'policy violations');
      const errors = messages.filter((m) => m.startsWith('pageerror'));
      assert.deepEqual(errors, [], 'uncaught page errors');
    },
  };
  return app;
}

// Retries an assertion until it holds or the time is up (the page answers asynchronously).
export async function eventually(check, timeout = 5000) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) throw e;
      await new Promise((r) => setTimeout(r, 50));
    }
  }
}

// Money and date strings as the page's engine writes them.
export const pageEuro = (page, cents) =>
  page.evaluate((c) => new Intl.NumberFormat('it-IT', { style: 'currency', currency: 'EUR', maximumFractionDigits: 2 }).format(c / 100), cents);
export const pageDateTime = (page, text) =>
  page.evaluate(
    (t) =>
      new Intl.DateTimeFormat('it-IT', { day: '2-digit', month: 'short', hour: '2-digit', minute: '2-digit', second: '2-digit' }).format(
        new Date(t),
      ),
    text,
  );

// Writes a picture of the page (or of one element) into the screenshots folder.
export async function screenshot(target, name) {
  mkdirSync(SCREENSHOTS_DIR, { recursive: true });
  await target.screenshot({ path: path.join(SCREENSHOTS_DIR, `${name}.png`), animations: 'disabled' });
}
