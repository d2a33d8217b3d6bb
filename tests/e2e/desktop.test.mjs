// The desktop around the page, on a real X server (Xvfb) under a non-Italian locale: Qt's own
// dialogs speak Italian (the save dialog of "Esporta", the "Apri" dialog of "Importa", the folder
// picker of "Cartella"), the export reports only a written file, and a right click on the page gets
// no browser menu, only the editing items in Italian. Clicks are real X events (x11_poke); the
// dialogs are pictured and answered through the shell's test-only capture folder. Pictures of the
// two dialogs and of the menu in a text field go to MIRVEK_SCREENSHOTS with the other screenshots.
//
// MIRVEK_X11_POKE names the x11_poke helper (tests/shell).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  APP, answerDialog, appEnv, callerPath, dataDirOf, delay, freePort, launchApp, makeRoot, startXvfb, stopApp, takeCapture,
  until,
} from './support/harness.mjs';
import { Ui } from './support/ui.mjs';

const POKE = process.env.MIRVEK_X11_POKE ? callerPath(process.env.MIRVEK_X11_POKE) : null;
const SHOTS = process.env.MIRVEK_SCREENSHOTS
  ? callerPath(process.env.MIRVEK_SCREENSHOTS)
  : path.join(path.dirname(APP), '../../screenshots');
const EXPORT_NAME = 'mirvek-4-cashlogy-config.json';
// Qt's English texts of its file dialogs: none may show once the Italian translations are loaded.
const ENGLISH = ['Cancel', 'Choose', 'Open', 'Save', '&Save', 'Save As', 'Find Directory', 'Look in:',
  'File name:', 'Directory:', 'Files of type:', 'Back', 'Forward', 'Reload', 'View page source', 'Save page'];
const EDIT_ITEMS = ['Taglia', 'Copia', 'Incolla', 'Seleziona tutto'];

let xvfb;
let root;
let env;
let run;
let ui;

function x(tool, ...args) {
  const r = spawnSync(tool, args, { env, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${tool} ${args.join(' ')} failed: ${r.stderr}`);
  return r.stdout;
}

// The X window of "main": the application's top-level window with the product's title.
const mainWindow = () => until('the window "main" on the X server', () => {
  const line = x('xwininfo', '-root', '-tree').split('\n')
    .find((l) => /"Mirvek 4 Cashlogy": \("mirvek-cashlogy-agent(?:-e2e)?" /.test(l) && /\s1160x800\+/.test(l));
  return line && line.trim().split(/\s+/)[0];
}, 30_000);

// Presses and releases the mouse button over the point (CSS pixels of the page, which fills the
// window at scale 1) of the window.
async function clickPage(button, point) {
  x(POKE, 'click', await mainWindow(), String(button), String(Math.round(point.x)), String(Math.round(point.y)));
}

const centreOf = (selector) => run.cdp.eval(`(() => {
  const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);

const fieldSelector = (label) => `input[data-e2e="${label}"]`;

// Marks the input of the field labelled `label`, so that plain selectors reach it.
const markField = (label) => ui.page(`(() => {
  const c = controls(${JSON.stringify(label)}, null)[0];
  c.dataset.e2e = ${JSON.stringify(label)};
  return true; })()`);

const plain = (texts) => texts.map((t) => t.replace(/&/g, ''));

function assertItalian(capture) {
  const shown = [capture.title, ...capture.labels, ...capture.buttons];
  for (const english of ENGLISH) {
    assert.ok(!shown.includes(english) && !plain(shown).includes(english), `English "${english}" in ${JSON.stringify(shown)}`);
  }
  assert.ok(plain(capture.buttons).includes('Annulla'), JSON.stringify(capture.buttons));
}

// Every column header of a dialog's file list is as wide as its text needs: none is cut.
function assertHeadersWhole(capture) {
  assert.ok(capture.headers.length >= 4, JSON.stringify(capture.headers));
  for (const h of capture.headers) assert.ok(h.width >= h.needed, `header "${h.text}" cut: ${JSON.stringify(h)}`);
}

function keepPicture(capture, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  assert.equal(fs.readFileSync(capture.picture).subarray(1, 4).toString('latin1'), 'PNG', capture.picture);
  fs.copyFileSync(capture.picture, path.join(SHOTS, name));
}

before(async () => {
  assert.ok(fs.existsSync(APP), `executable not found: ${APP} (set MIRVEK_APP)`);
  assert.ok(POKE && fs.existsSync(POKE), `x11_poke not found: ${POKE} (set MIRVEK_X11_POKE)`);
  xvfb = await startXvfb();
  root = makeRoot('mirvek-desktop-e2e-');
  fs.mkdirSync(dataDirOf(root), { recursive: true });
  // Past the first-run wizard; the server address is a dead loopback port and no push is due.
  fs.writeFileSync(path.join(dataDirOf(root), 'config.json'), JSON.stringify({
    configured: true,
    destination: { apiUrl: 'http://127.0.0.1:9/api/v1', pushIntervalSecs: 86400 },
  }, null, 2));
  env = {
    ...appEnv(root, await freePort()),
    QT_QPA_PLATFORM: 'xcb',
    DISPLAY: xvfb.display,
    // A machine whose locale is not Italian: the dialogs must speak Italian all the same.
    LANG: 'C.UTF-8',
    // Core X input, so that the synthetic clicks reach Qt like real ones.
    QT_XCB_NO_XI2: '1',
    QT_XCB_NO_XI2_MOUSE: '1',
  };
  run = await launchApp(env);
  ui = new Ui(run.cdp);
  await ui.colorScheme('light');
});

after(async () => {
  await stopApp(run);
  if (xvfb && xvfb.proc.exitCode === null) {
    xvfb.proc.kill('SIGTERM');
    await new Promise((resolve) => xvfb.proc.once('exit', resolve));
  }
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// Records in the page how each download ended, as the shell tells it.
const recordOutcomes = () => run.cdp.eval(`(() => {
  if (!window.__outcomes) {
    window.__outcomes = [];
    window.__MIRVEK_INTERNALS__.onDownload((o) => window.__outcomes.push(o));
  }
  return true; })()`);
const outcomes = () => run.cdp.eval('window.__outcomes');
const EXPORTED = 'Configurazione esportata (senza token).';
const EXPORT_FAILED = 'Esportazione non riuscita: il file non è stato scritto.';
const pageHas = (text) => run.cdp.eval(`document.body.innerText.includes(${JSON.stringify(text)})`);

test('"Esporta" asks where to save, in Italian, offering Downloads and the file name; the notice waits for the written file', async () => {
  await ui.section('Sistema');
  await recordOutcomes();
  const downloads = path.join(env.HOME, 'Downloads');
  // A file the dialog lists, with a known time: the date column speaks Italian under LANG=C.UTF-8.
  fs.mkdirSync(downloads, { recursive: true });
  const older = path.join(downloads, 'vecchia-configurazione.json');
  fs.writeFileSync(older, '{}');
  const when = new Date('2026-12-14T10:00:00Z');
  fs.utimesSync(older, when, when);

  await ui.click('Esporta');
  const dialog = await takeCapture(root, 'save-dialog');
  assert.equal(dialog.title, 'Salva come');
  assert.equal(dialog.directory, downloads);
  assert.ok(dialog.fields.includes(EXPORT_NAME), JSON.stringify(dialog.fields));
  assert.ok(plain(dialog.buttons).includes('Salva'), JSON.stringify(dialog.buttons));
  assertItalian(dialog);
  assertHeadersWhole(dialog);
  const row = dialog.rows.find((r) => r[0] === 'vecchia-configurazione.json');
  assert.ok(row, JSON.stringify(dialog.rows));
  assert.ok(row.includes('14/12/26 10:00'), `date not in Italian: ${JSON.stringify(row)}`);
  assert.ok(!row.some((cell) => /Dec|AM|PM/.test(cell)), JSON.stringify(row));
  keepPicture(dialog, 'dialog-esporta-salva.png');
  fs.rmSync(older);
  // Cancelled (no answer): the page hears it, shows nothing, and nothing is written.
  await until('the cancelled export to reach the page', async () => (await outcomes()).length === 1, 15_000);
  assert.deepEqual(await outcomes(), ['cancelled']);
  assert.equal(await pageHas(EXPORTED), false);
  assert.equal(await pageHas(EXPORT_FAILED), false);
  const files = (dir) => fs.readdirSync(dir, { recursive: true }).filter((f) => f.endsWith('.json'));
  assert.deepEqual(files(env.HOME), []);

  // A place that cannot be written (its folder is a plain file): the failure is shown, not success.
  const blocked = path.join(root, 'non-una-cartella');
  fs.writeFileSync(blocked, 'x');
  answerDialog(root, 'save-dialog', path.join(blocked, 'bar-centrale.json'));
  await ui.click('Esporta');
  await takeCapture(root, 'save-dialog');
  await until('the failed export to reach the page', async () => (await outcomes()).length === 2, 15_000);
  assert.deepEqual(await outcomes(), ['cancelled', 'failed']);
  await ui.waitText(EXPORT_FAILED);
  assert.equal(await pageHas(EXPORTED), false);
  await run.cdp.send('Page.captureScreenshot', { format: 'png' }).then(({ data }) =>
    fs.writeFileSync(path.join(SHOTS, 'esporta-non-riuscita.png'), Buffer.from(data, 'base64')));

  // Saved somewhere else under another name: the notice comes once the file is there, whole.
  const elsewhere = path.join(root, 'chiavetta', 'bar-centrale.json');
  fs.mkdirSync(path.dirname(elsewhere));
  answerDialog(root, 'save-dialog', elsewhere);
  await ui.click('Esporta');
  await takeCapture(root, 'save-dialog');
  await ui.waitText(EXPORTED);
  assert.deepEqual(await outcomes(), ['cancelled', 'failed', 'saved']);
  const exported = JSON.parse(fs.readFileSync(elsewhere, 'utf8'));
  assert.equal(exported.configured, true);
  assert.equal(exported.destination.apiUrl, 'http://127.0.0.1:9/api/v1');
  assert.deepEqual(fs.readdirSync(path.dirname(elsewhere)), ['bar-centrale.json']);
  assert.deepEqual(files(env.HOME), []);
  await run.cdp.send('Page.captureScreenshot', { format: 'png' }).then(({ data }) =>
    fs.writeFileSync(path.join(SHOTS, 'esporta-salvata.png'), Buffer.from(data, 'base64')));
});

test('"Importa" opens an Italian "Apri" dialog whose filters have Italian names; cancelling changes nothing', async () => {
  await ui.section('Sistema');
  const before = fs.readFileSync(path.join(dataDirOf(root), 'config.json'), 'utf8');
  // A file chooser opens only from the operator's own gesture.
  await run.cdp.send('Runtime.evaluate', {
    expression: "document.querySelector('[data-testid=\"import-file\"]').click()", userGesture: true });
  const dialog = await takeCapture(root, 'open-dialog');
  assert.equal(dialog.title, 'Apri');
  assert.deepEqual(dialog.filters, ['File accettati (*.json)', 'Tutti i file (*)']);
  assertItalian(dialog);
  keepPicture(dialog, 'dialog-importa-apri.png');
  // Answered by cancelling right after the picture: no file reaches the page.
  assert.equal(fs.readFileSync(path.join(dataDirOf(root), 'config.json'), 'utf8'), before);
  assert.equal(await pageHas('Import non riuscito.'), false);
  assert.equal(await pageHas('Configurazione importata.'), false);
});

test('the folder picker of "Cartella" is in Italian; cancelling keeps the folder, choosing fills it in', async () => {
  await ui.section('Sorgente');
  const before = await ui.value('Cartella dei log');

  // The picker opens where the last dialog was (Downloads, after "Esporta") or else in the app's
  // working folder (this one, which holds folders): a folder in Downloads gives its list a row.
  fs.mkdirSync(path.join(env.HOME, 'Downloads', 'log-cassa'), { recursive: true });
  await ui.click('Cartella');
  const dialog = await takeCapture(root, 'folder-picker');
  assert.equal(dialog.title, 'Trova cartella');
  assert.ok(dialog.labels.includes('Cerca in:'), JSON.stringify(dialog.labels));
  assertItalian(dialog);
  assertHeadersWhole(dialog);
  // A folder's type is Italian too.
  assert.ok(dialog.rows.length > 0, JSON.stringify(dialog));
  for (const row of dialog.rows) assert.equal(row[2], 'Cartella', JSON.stringify(row));
  keepPicture(dialog, 'dialog-cartella.png');
  await until('"Cartella" to be usable again', async () => (await ui.buttonState('Cartella')) === 'enabled', 15_000);
  assert.equal(await ui.value('Cartella dei log'), before);

  const chosen = path.join(root, 'log-cashlogy');
  fs.mkdirSync(chosen);
  answerDialog(root, 'folder-picker', chosen);
  await ui.click('Cartella');
  await takeCapture(root, 'folder-picker');
  await until('the chosen folder in the field', async () => (await ui.value('Cartella dei log')) === chosen, 15_000);
});

// Right-clicks the field labelled `label` and returns the n-th page menu the shell recorded.
async function menuInField(label, n) {
  await markField(label);
  await clickPage(3, await centreOf(fieldSelector(label)));
  return takeCapture(root, `context-menu-${n}`);
}

// The text the X clipboard holds, as a paste would get it; null while no one holds any.
function clipboardText() {
  const r = spawnSync(POKE, ['clipboard'], { env, encoding: 'utf8' });
  return r.status === 0 ? r.stdout : null;
}

// Clicks the enabled item `text` of a recorded menu.
async function choose(menu, text) {
  const item = menu.items.find((i) => i.text === text);
  assert.equal(item?.enabled, true, `${text} in ${JSON.stringify(menu.items)}`);
  await delay(500);  // a Qt menu ignores the pointer for a moment after it opens
  x(POKE, 'click', menu.window, '1', String(item.x), String(item.y));
}

test('a right click in a text field offers only Taglia, Copia, Incolla, Seleziona tutto, and they act on the field', async () => {
  await ui.section('Sorgente');
  await ui.type('Host / IP', 'cassa-banco.local');
  const menu = await menuInField('Host / IP', 1);
  assert.deepEqual(menu.items.map((i) => i.text), EDIT_ITEMS);
  keepPicture(menu, 'menu-campo-di-testo.png');
  await choose(menu, 'Seleziona tutto');
  await until('the whole field selected', () => ui.page(`(() => {
    const c = controls('Host / IP', null)[0];
    return c.selectionStart === 0 && c.selectionEnd === c.value.length; })()`), 15_000);

  // Copia, then Incolla over the whole text of another field (a fresh X server: the clipboard
  // can only hold what Copia put there). The copied text reaches the X clipboard in its own time:
  // Incolla waits until the clipboard holds it.
  await choose(await menuInField('Host / IP', 2), 'Copia');
  await until('the copied text on the X clipboard', () => clipboardText() === 'cassa-banco.local', 15_000);
  await ui.page(`(() => { const c = controls('Cartella dei log', null)[0]; c.focus(); c.select(); return true; })()`);
  await choose(await menuInField('Cartella dei log', 3), 'Incolla');
  await until('the copied text pasted', async () => (await ui.value('Cartella dei log')) === 'cassa-banco.local', 15_000);
});

test('a right click on the page outside a field shows no menu; over selected text only Copia and Seleziona tutto', async () => {
  await ui.section('Informazioni');
  const heading = '[data-testid="header-section"]';
  await ui.page('(window.getSelection().removeAllRanges(), true)');
  await clickPage(3, await centreOf(heading));
  const none = await takeCapture(root, 'context-menu-4');
  assert.deepEqual(none.items, []);

  await ui.page(`(window.getSelection().selectAllChildren(document.querySelector(${JSON.stringify(heading)})), true)`);
  await clickPage(3, await centreOf(heading));
  const selected = await takeCapture(root, 'context-menu-5');
  assert.deepEqual(selected.items.map((i) => i.text), ['Copia', 'Seleziona tutto']);
  assert.equal(selected.items[0].enabled, true);
});
