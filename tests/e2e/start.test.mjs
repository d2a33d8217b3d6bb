// How the application starts on the machines it meets: the window on common point-of-sale screens
// (under a window manager with a title bar when openbox is installed), a data folder that cannot
// be used, and a root account. Each case is a fresh X server (Xvfb) and a fresh run of the app.
// Pictures of each screen size go to MIRVEK_SCREENSHOTS; the measured window of each is printed.
//
// MIRVEK_X11_POKE names the x11_poke helper (tests/shell); MIRVEK_SHIPPED names the shipped
// executable, which scripts/run.sh starts.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  APP, appEnv, callerPath, captureDirOf, Cdp, connectPage, dataDirOf, delay, freePort, launchApp, makeRoot, START_TIMEOUT_MS, startXvfb,
  stopApp, until, voiceOf,
} from './support/harness.mjs';
import { ppmToPng } from './support/png.mjs';

const POKE = process.env.MIRVEK_X11_POKE ? callerPath(process.env.MIRVEK_X11_POKE) : null;
const SHIPPED = process.env.MIRVEK_SHIPPED ? callerPath(process.env.MIRVEK_SHIPPED) : null;
const SHOTS = process.env.MIRVEK_SCREENSHOTS
  ? callerPath(process.env.MIRVEK_SCREENSHOTS)
  : path.join(path.dirname(APP), '../../screenshots');
const REPO = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const has = (tool) => spawnSync('sh', ['-c', `command -v ${tool}`]).status === 0;
const OPENBOX = has('openbox');
const TRAYER = has('trayer');
const IS_ROOT = process.getuid?.() === 0;

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

function tool(env, name, ...args) {
  const r = spawnSync(name, args, { env, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${name} ${args.join(' ')} failed: ${r.stderr}`);
  return r.stdout;
}

// A fresh X server of `size`, with openbox on it when installed and `wm` is wanted, and an
// environment for the app.
async function desktop(size, { wm: withWm = true } = {}) {
  const xvfb = await startXvfb(size);
  const root = makeRoot('mirvek-start-e2e-');
  let wm = null;
  const env = {
    ...appEnv(root, await freePort()),
    QT_QPA_PLATFORM: 'xcb',
    DISPLAY: xvfb.display,
  };
  const stop = async () => {
    if (wm && wm.exitCode === null && wm.signalCode === null) {
      wm.kill('SIGTERM');
      await new Promise((resolve) => wm.once('exit', resolve));
    }
    await xvfb.stop();
    fs.rmSync(root, { recursive: true, force: true });
  };
  if (OPENBOX && withWm) {
    wm = spawn('openbox', ['--sm-disable'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    const voice = voiceOf(wm);
    try {
      await until('openbox to manage the screen', () => {
        if (wm.exitCode !== null) throw new Error('openbox ended');
        return /_NET_SUPPORTING_WM_CHECK\(WINDOW\)/.test(tool(env, 'xprop', '-root', '_NET_SUPPORTING_WM_CHECK'));
      }, 30_000);
    } catch (e) {
      await stop();
      throw new Error(`${e.message}: ${(await voice.lastWords()).trim() || 'it said nothing'}`);
    }
  }
  return { xvfb, root, env, stop };
}

// The viewable window "main" of the app: its inner area on the screen and the frame around it.
function mainWindow(env) {
  const ids = tool(env, 'xwininfo', '-root', '-tree').split('\n')
    .filter((l) => /"Mirvek 4 Cashlogy": \("mirvek-cashlogy-agent/.test(l))
    .map((l) => l.trim().split(/\s+/)[0]);
  // A window listed a moment ago may be gone by the time it is asked about: it is skipped.
  const ask = (...args) => {
    try {
      return tool(env, ...args);
    } catch {
      return null;
    }
  };
  for (const id of ids) {
    const info = ask('xwininfo', '-id', id);
    const props = ask('xprop', '-id', id, '_NET_FRAME_EXTENTS');
    // The tray icon is a small window of the app too.
    if (info === null || props === null || !/Map State: IsViewable/.test(info) ||
      Number(info.match(/Width:\s+(\d+)/)[1]) < 300) continue;
    const num = (label) => Number(info.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
    const extents = props.match(/= (\d+), (\d+), (\d+), (\d+)/);
    const [left, right, top, bottom] = extents ? extents.slice(1).map(Number) : [0, 0, 0, 0];
    return {
      id,
      x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'),
      width: num('Width'), height: num('Height'),
      frame: { left, right, top, bottom, known: Boolean(extents) },
    };
  }
  return null;
}

const CONFIGURED = JSON.stringify({
  configured: true,
  destination: { apiUrl: 'http://127.0.0.1:9/api/v1', pushIntervalSecs: 86400 },
});

test('the window fits 1366x768, 1280x720 and 1024x768 and keeps its size where it fits, never outside the screen', async (t) => {
  assert.ok(POKE && fs.existsSync(POKE), `x11_poke not found: ${POKE} (set MIRVEK_X11_POKE)`);
  if (!OPENBOX) t.diagnostic('openbox is not installed: measured without a window manager, so without a title bar');
  fs.mkdirSync(SHOTS, { recursive: true });
  const figures = [];
  for (const [w, h] of [[1920, 1080], [1366, 768], [1280, 720], [1024, 768]]) {
    const d = await desktop(`${w}x${h}`);
    cleanups.push(d.stop);
    fs.mkdirSync(dataDirOf(d.root), { recursive: true });
    fs.writeFileSync(path.join(dataDirOf(d.root), 'config.json'), CONFIGURED);
    const run = await launchApp(d.env);
    try {
      // The window system adds the frame after the window shows; the app then fits it again.
      let last = null;
      let steadySince = 0;
      const win = await until(`the window settled on ${w}x${h}`, () => {
        const now = mainWindow(d.env);
        const same = now && last && JSON.stringify(now) === JSON.stringify(last);
        last = now;
        if (!same) steadySince = Date.now();
        return now && (!OPENBOX || now.frame.known) && Date.now() - steadySince > 1500 ? now : null;
      }, 30_000);
      const outer = {
        x: win.x - win.frame.left, y: win.y - win.frame.top,
        width: win.width + win.frame.left + win.frame.right, height: win.height + win.frame.top + win.frame.bottom,
      };
      const figure = `${w}x${h}: window ${win.width}x${win.height} at ${win.x},${win.y}; with its frame ` +
        `${outer.width}x${outer.height} at ${outer.x},${outer.y} (title bar ${win.frame.top} px)`;
      figures.push(figure);
      t.diagnostic(figure);
      const shot = path.join(d.root, 'screen.ppm');
      tool(d.env, POKE, 'shot', '0', shot);
      ppmToPng(shot, path.join(SHOTS, `window-${w}x${h}.png`));

      assert.ok(outer.x >= 0 && outer.y >= 0, `${figure}: above or left of the screen`);
      assert.ok(outer.x + outer.width <= w && outer.y + outer.height <= h, `${figure}: past the screen's edge`);
      if (w >= 1160 + win.frame.left + win.frame.right && h >= 800 + win.frame.top + win.frame.bottom) {
        assert.deepEqual([win.width, win.height], [1160, 800], `${figure}: the specified size fits`);
      } else {
        // As large as the screen allows, in the direction that did not fit.
        if (h < 800 + win.frame.top + win.frame.bottom) assert.equal(outer.height, h, figure);
        if (w < 1160 + win.frame.left + win.frame.right) assert.equal(outer.width, w, figure);
      }
      // What the operator must reach is on screen: the sidebar's state and version line.
      const bottom = await run.cdp.eval(`(() => {
        const v = [...document.querySelectorAll('aside div')].find((d) => /^v\\d/.test(d.textContent));
        return { bottom: v.getBoundingClientRect().bottom, inner: window.innerHeight }; })()`);
      assert.ok(bottom.bottom <= bottom.inner && bottom.inner <= win.height, `${figure}: ${JSON.stringify(bottom)}`);
    } finally {
      await stopApp(run);
      await d.stop();
    }
  }
  fs.writeFileSync(path.join(SHOTS, 'window-fit.txt'), `${figures.join('\n')}\n`);
});

// A fresh X server with trayer as its tray host; the tray host's own words end up in a failure.
async function desktopWithTray(size) {
  const d = await desktop(size, { wm: false });
  const trayer = spawn('trayer', ['--edge', 'top', '--align', 'right', '--height', '32', '--widthtype', 'request'],
    { env: d.env, stdio: ['ignore', 'pipe', 'pipe'] });
  const voice = voiceOf(trayer);
  const panel = () => /"panel": \("panel" "trayer"\)/.test(tool(d.env, 'xwininfo', '-root', '-tree'));
  try {
    await until('the tray host', () => trayer.exitCode !== null || panel(), 15_000);
  } catch {
    // judged below
  }
  if (trayer.exitCode === null && panel()) {
    cleanups.push(d.stop);
    cleanups.push(() => trayer.kill('SIGTERM'));
    return d;
  }
  trayer.kill('SIGKILL');
  const said = (await voice.lastWords()).trim();
  await d.stop();
  throw new Error(`the tray host did not start: ${said || 'no panel shown'}`);
}

test('hidden to the tray the page is hidden and frozen; shown again it is visible and runs', { skip: !TRAYER && 'needs trayer, a tray host' }, async () => {
  // No window manager, as in the tray test: the tray host alone decides what the close button does.
  const d = await desktopWithTray('1366x768');
  fs.mkdirSync(dataDirOf(d.root), { recursive: true });
  fs.writeFileSync(path.join(dataDirOf(d.root), 'config.json'), CONFIGURED);
  const run = await launchApp(d.env);
  try {
    // A page timer that counts tenths of a second, and what the page hears of its visibility.
    await run.cdp.eval(`(window.__ticks = 0, window.__gap = 0, window.__last = Date.now(), window.__seen = [],
      setInterval(() => {
        window.__ticks++;
        window.__gap = Math.max(window.__gap, Date.now() - window.__last);
        window.__last = Date.now();
      }, 100),
      document.addEventListener('visibilitychange', () => window.__seen.push(document.visibilityState)), true)`);
    const shown = await until('the window', () => mainWindow(d.env), 15_000);
    // The close button hides the window only once the icon sits in the tray.
    await until('the tray icon in the tray', () => {
      const lines = tool(d.env, 'xwininfo', '-root', '-tree').split('\n');
      const panel = lines.findIndex((l) => l.includes('("panel" "trayer")'));
      return panel >= 0 && lines.slice(panel + 1).some((l) => l.includes('("mirvek-cashlogy-agent'));
    }, 15_000);
    // The engine does not freeze a page DevTools is attached to: the test lets go of it meanwhile.
    const debugPort = Number(d.env.QTWEBENGINE_REMOTE_DEBUGGING.split(':').pop());
    await run.cdp.close();
    tool(d.env, POKE, 'close', shown.id);
    await until('the window hidden to the tray', () => !mainWindow(d.env), 15_000);
    const hiddenAt = Date.now();
    await delay(8000);
    assert.equal(run.app.exitCode, null);

    // A second launch shows the window again (as "Apri" does): visible, and the timer runs again.
    spawnSync(APP, [], { env: d.env, timeout: 30_000 });
    await until('the window shown again', () => mainWindow(d.env), 15_000);
    const hiddenMs = Date.now() - hiddenAt;
    run.cdp = await connectPage(debugPort);
    await until('the page visible', async () => (await run.cdp.eval('document.visibilityState')) === 'visible', 15_000);
    // Frozen, the timer stood still while hidden; a page only hidden ticks at least once a second.
    const gap = await run.cdp.eval('window.__gap');
    const refusals = run.output().split('\n').filter((l) => l.includes('setLifecycleState'));
    assert.ok(gap >= 5000, `the longest pause of the page timer was ${gap} ms in ${hiddenMs} ms hidden; ` +
      `the engine said: ${JSON.stringify(refusals)}`);
    const after = await run.cdp.eval('window.__ticks');
    await until('the timer running again', async () => (await run.cdp.eval('window.__ticks')) > after + 5, 15_000);
    assert.deepEqual(await run.cdp.eval('window.__seen'), ['hidden', 'visible']);
  } finally {
    await stopApp(run);
    await d.stop();
  }
});

// A P6 picture of x11_poke: its size and the colour [r, g, b] at a point.
function readPpm(file) {
  const bytes = fs.readFileSync(file);
  const head = bytes.subarray(0, 64).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
  const width = Number(head[1]);
  const at = (x, y) => [...bytes.subarray(head[0].length + (y * width + x) * 3, head[0].length + (y * width + x) * 3 + 3)];
  return { width, height: Number(head[2]), at };
}

// Put in the page before its own scripts: what each of the page's frames showed, from its first
// until the dashboard's, as [data-theme, the page's background] (nulls before the page exists).
const RECORD_FRAMES = `(() => {
  const frames = (window.__TEST_FRAMES__ = []);
  const note = () => {
    const html = document.documentElement;
    frames.push(html ? [html.getAttribute('data-theme'), getComputedStyle(html).backgroundColor] : [null, null]);
    if (!document.querySelector('[data-testid=details]') && frames.length < 10000) requestAnimationFrame(note);
  };
  requestAnimationFrame(note);
})()`;

test('in the dark theme the window is dark before its page loads, the page is dark from its first frame, and so is the corner where two scroll bars meet', async () => {
  assert.ok(POKE && fs.existsSync(POKE), `x11_poke not found: ${POKE} (set MIRVEK_X11_POKE)`);
  const d = await desktop('1280x1024', { wm: false });
  cleanups.push(d.stop);
  fs.mkdirSync(dataDirOf(d.root), { recursive: true });
  fs.writeFileSync(path.join(dataDirOf(d.root), 'config.json'), JSON.stringify({
    ...JSON.parse(CONFIGURED), system: { theme: 'dark' } }));
  // The page's first load waits for the test: what the window shows meanwhile is what the
  // operator sees while the engine starts.
  const env = { ...d.env, MIRVEK_TEST_HOLD_PAGE: '1' };
  fs.mkdirSync(captureDirOf(d.root), { recursive: true });
  const app = spawn(APP, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  app.stdout.on('data', (b) => { output += b; });
  app.stderr.on('data', (b) => { output += b; });
  const shot = path.join(d.root, 'window.ppm');
  const picture = (id) => {
    tool(env, POKE, 'shot', id, shot);
    return readPpm(shot);
  };
  let cdp;
  let recorder;
  try {
    // The app needs about 1.2 s of processor time to map its window; on a machine loaded to 40 and
    // more that took 10 to 18 s, and more than 30 s at 50. It gets the time of any start.
    const shown = await until('the window', () => (app.exitCode !== null || app.signalCode !== null
      ? { ended: true } : mainWindow(env)), START_TIMEOUT_MS);
    assert.ok(!shown.ended, `the app ended before its window showed: ${output}`);
    // Painted once the whole inside is one colour: a window the app has not painted yet holds none
    // (Xvfb shows black). The window is found again for each picture: the one listed first may be
    // replaced while the engine starts.
    const colour = await until('the window painted', () => {
      const now = mainWindow(env);
      if (!now) return null;
      const p = picture(now.id);
      const points = [];
      for (let i = 1; i < 6; i++) for (let j = 1; j < 6; j++) points.push(p.at(Math.floor((p.width * i) / 6), Math.floor((p.height * j) / 6)));
      const first = JSON.stringify(points[0]);
      return points.every((c) => JSON.stringify(c) === first) && first !== '[0,0,0]' ? points[0] : null;
    }, 15_000);
    assert.deepEqual(colour, [0x0f, 0x12, 0x19], 'the dark theme\'s background before the page');
    // The engine's render widget comes a moment later, and a picture can fall between its frames:
    // the colour its first frame was cleared with is told by the app itself.
    const firstFrame = path.join(captureDirOf(d.root), 'render-first-frame.json');
    const frame = await until('the render widget\'s first frame', () => fs.existsSync(firstFrame) && JSON.parse(fs.readFileSync(firstFrame, 'utf8')), 30_000);
    assert.deepEqual(frame.rgb, [0x0f, 0x12, 0x19], 'the first frame of the engine\'s render widget');

    // The held page is the only page target; the recorder goes in before its load is let go.
    const port = Number(env.QTWEBENGINE_REMOTE_DEBUGGING.split(':').pop());
    const held = await until('the held page in DevTools', async () => (
      await (await fetch(`http://127.0.0.1:${port}/json/list`)).json()).find((t) => t.type === 'page'), START_TIMEOUT_MS);
    recorder = await Cdp.connect(held.webSocketDebuggerUrl);
    await recorder.send('Page.enable');
    await recorder.send('Page.addScriptToEvaluateOnNewDocument', { source: RECORD_FRAMES });
    fs.writeFileSync(path.join(captureDirOf(d.root), 'page.go'), '');
    cdp = await connectPage(port);
    assert.equal(await cdp.eval("document.documentElement.getAttribute('data-theme')"), 'dark');
    // Every frame the page drew before its dashboard: the page learns the configuration from the
    // shell only after its first frames, which must already have the dark theme.
    const frames = await until('the dashboard\'s frame', () => cdp.eval(
      "document.querySelector('[data-testid=details]') && window.__TEST_FRAMES__"), START_TIMEOUT_MS);
    const painted = frames.filter(([, bg]) => bg !== null);
    assert.ok(painted.length > 0, `no frame of the page recorded: ${JSON.stringify(frames)}`);
    const light = painted.filter(([theme, bg]) => theme !== 'dark' || bg !== 'rgb(15, 18, 25)');
    assert.deepEqual(light, [], `frames not dark, of ${frames.length}`);
    // A box of the page's own colours that scrolls both ways; its corner must not be white.
    const box = await cdp.eval(`new Promise((resolve) => {
      const box = document.createElement('div');
      box.style.cssText = 'position:fixed;left:100px;top:100px;width:200px;height:200px;overflow:scroll;' +
        'z-index:9999;background:var(--surface)';
      box.innerHTML = '<div style="width:600px;height:600px"></div>';
      document.body.append(box);
      const bg = getComputedStyle(box).backgroundColor.match(/\\d+/g).map(Number);
      requestAnimationFrame(() => requestAnimationFrame(() => resolve({ bg, inner: [box.clientWidth, box.clientHeight] })));
    })`);
    assert.ok(box.inner[0] < 200 && box.inner[1] < 200, `no scroll bars: ${JSON.stringify(box)}`);
    // The corner: below the vertical bar and right of the horizontal one.
    // The window is found again for each picture: one listed earlier may have gone since.
    const cornerColour = () => {
      try {
        const now = mainWindow(env);
        return now ? picture(now.id).at(100 + box.inner[0] + 2, 100 + box.inner[1] + 2) : null;
      } catch {
        return null;
      }
    };
    const corner = await until('the corner painted', () => {
      const c = cornerColour();
      return c && JSON.stringify(c) === JSON.stringify(box.bg) ? c : null;
    }, 10_000).catch(() => cornerColour());
    assert.deepEqual(corner, box.bg, 'the scroll corner shows the box\'s own background');
  } finally {
    recorder?.close();
    cdp?.close();
    app.kill('SIGKILL');
    await d.stop();
  }
});

// Table of data folders that cannot be used: how to make each, and what the page must say.
const BROKEN_FOLDERS = [
  {
    what: 'PROGRAMDATA is a plain file',
    make: (root) => {
      const file = path.join(root, 'programdata-file');
      fs.writeFileSync(file, 'not a folder');
      return { PROGRAMDATA: file };
    },
    reason: (root) => `${path.join(root, 'programdata-file')} non è una cartella`,
  },
  {
    what: 'agent.lock is a folder',
    make: (root) => void fs.mkdirSync(path.join(dataDirOf(root), 'agent.lock')),
    reason: () => 'al posto del file agent.lock c’è una cartella',
  },
  {
    what: 'agent.lock is a FIFO',
    make: (root) => void tool(process.env, 'mkfifo', path.join(dataDirOf(root), 'agent.lock')),
    reason: () => 'al posto del file agent.lock c’è una FIFO',
  },
  {
    what: 'agent.lock is a link',
    make: (root) => {
      fs.writeFileSync(path.join(root, 'elsewhere'), '');
      fs.symlinkSync(path.join(root, 'elsewhere'), path.join(dataDirOf(root), 'agent.lock'));
    },
    reason: () => 'al posto del file agent.lock c’è un collegamento',
  },
];

// A configuration whose worker writes at once: a log folder with one movement to queue.
function configureLogSource(root) {
  const logs = path.join(root, 'logs');
  fs.mkdirSync(logs, { recursive: true });
  const hourAgo = new Date(Date.now() - 3600_000).toISOString().slice(0, 16).replace('T', ' ');
  fs.writeFileSync(path.join(logs, 'cassa.csv'), `Data;Importo;Tipo\r\n${hourAgo};50,00;Versamento\r\n`);
  fs.mkdirSync(dataDirOf(root), { recursive: true });
  fs.writeFileSync(path.join(dataDirOf(root), 'config.json'), JSON.stringify({
    configured: true,
    source: { priority: 'logs_only', logs: { enabled: true, folder: logs, pattern: '*.csv' } },
    destination: { apiUrl: 'http://127.0.0.1:9/api/v1', pushIntervalSecs: 86400 },
  }));
}

const written = (root) => ['queue.jsonl', 'logs-state.json'].filter((f) => fs.existsSync(path.join(dataDirOf(root), f)));

test('a data folder that cannot be used keeps the app up, says why in the page, and no worker writes', async (t) => {
  const d = await desktop('1280x1024');
  cleanups.push(d.stop);
  try {
    for (const c of BROKEN_FOLDERS) {
      const root = makeRoot('mirvek-folder-e2e-');
      cleanups.push(() => fs.rmSync(root, { recursive: true, force: true }));
      configureLogSource(root);
      const env = { ...d.env, ...appEnv(root, await freePort()), QT_QPA_PLATFORM: 'xcb', DISPLAY: d.env.DISPLAY };
      Object.assign(env, c.make(root) ?? {});
      const run = await launchApp(env);
      try {
        const text = await until(`the folder notice (${c.what})`, () => run.cdp.eval(
          "document.querySelector('[data-testid=\"data-folder-problem\"]')?.textContent ?? ''"), 30_000);
        t.diagnostic(`${c.what}: ${text}`);
        assert.ok(text.includes(`La cartella dati ${path.join(env.PROGRAMDATA, 'Mirvek', 'Trevalcor')} non è utilizzabile`), text);
        assert.ok(text.includes(c.reason(root)), `${c.what}: ${text}`);
        // The page offers no sync: the header's button is disabled and points to that notice.
        const offered = await run.cdp.eval(`(() => {
          const b = [...document.querySelectorAll('header button')].find((x) => x.textContent.trim() === 'Sincronizza ora');
          const by = b && document.getElementById(b.getAttribute('aria-describedby'));
          return b ? { disabled: b.disabled, describedBy: by ? by.textContent : null } : null;
        })()`);
        assert.deepEqual(offered, { disabled: true, describedBy: text }, c.what);
        // The window is shown, and no first-run wizard hides the notice.
        assert.ok(mainWindow(env), `${c.what}: no window`);
        assert.equal(await run.cdp.eval("document.querySelector('[role=dialog]') === null"), true);
        // The worker's first pass would have queued the log's movement by now; a sync is refused.
        const sync = await run.cdp.eval("window.__MIRVEK_INTERNALS__.invoke('sync_now').then(() => 'ok', (e) => e)");
        assert.match(sync, /^cartella dati non utilizzabile/, c.what);
        await delay(3000);
        assert.equal(run.app.exitCode, null, `${c.what}: the app ended: ${run.output()}`);
        if (fs.existsSync(dataDirOf(root))) assert.deepEqual(written(root), [], c.what);
      } finally {
        await stopApp(run);
      }
      // The same folder put right: the next start holds it and its worker writes.
      if (c.what.startsWith('agent.lock')) {
        fs.rmSync(path.join(dataDirOf(root), 'agent.lock'), { recursive: true });
        const fixed = await launchApp({ ...env });
        try {
          await until('the worker to queue the movement', () => written(root).length > 0, 30_000);
          assert.equal(await fixed.cdp.eval("document.querySelector('[data-testid=\"data-folder-problem\"]') === null"), true);
        } finally {
          await stopApp(fixed);
        }
      }
    }
  } finally {
    await d.stop();
  }
});

test('a broken config.json is logged once and kept aside once at a start', async () => {
  const d = await desktop('1280x1024', { wm: false });
  cleanups.push(d.stop);
  const broken = '{"configured": true, "system": {"theme": "dark"}';
  const data = dataDirOf(d.root);
  fs.mkdirSync(data, { recursive: true });
  fs.writeFileSync(path.join(data, 'config.json'), broken);
  // A kept-aside copy is written to a temporary file renamed into place: one event per copy.
  let copies = 0;
  const watcher = fs.watch(data, (kind, name) => {
    if (name === 'config.broken.json') copies += 1;
  });
  // The start is over once the page has loaded: every read of the configuration comes before it.
  const run = await launchApp(d.env);
  try {
    const faults = fs.readFileSync(path.join(data, 'agent.log'), 'utf8').split('\n').filter((l) => l.includes('config non valida'));
    assert.equal(faults.length, 1, faults.join('\n'));
    assert.equal(fs.readFileSync(path.join(data, 'config.broken.json'), 'utf8'), broken);
    assert.equal(copies, 1, `config.broken.json written ${copies} times`);
  } finally {
    watcher.close();
    await stopApp(run);
    await d.stop();
  }
});

test('as root the app without the sandbox setting ends with one line saying what to do; scripts/run.sh starts it', { skip: !IS_ROOT && 'needs a root account' }, async (t) => {
  const root = makeRoot('mirvek-root-e2e-');
  cleanups.push(() => fs.rmSync(root, { recursive: true, force: true }));
  const env = appEnv(root, await freePort());
  delete env.QTWEBENGINE_DISABLE_SANDBOX;
  const r = spawnSync(APP, [], { env, encoding: 'utf8', timeout: 60_000 });
  const lines = `${r.stdout}${r.stderr}`.split('\n').filter(Boolean);
  assert.equal(r.status, 101, `${r.status} ${r.signal}: ${lines.join('\n')}`);
  assert.deepEqual(lines, [
    'Mirvek 4 Cashlogy non parte come root con la sandbox della pagina attiva: avvialo da un utente normale, ' +
    'oppure imposta QTWEBENGINE_DISABLE_SANDBOX=1 (scripts/run.sh lo fa da sé per root).',
  ]);

  // scripts/run.sh, told not to build, starts the shipped executable of this build: it says on the
  // terminal that the sandbox is off, and the page comes up.
  if (!SHIPPED) {
    t.diagnostic('MIRVEK_SHIPPED not set: scripts/run.sh not tried');
    return;
  }
  const buildDir = path.resolve(path.dirname(SHIPPED), '../..');
  const run = await launchApp({ ...env, MIRVEK_BUILD_DIR: buildDir }, ['--no-build'],
    { command: path.join(REPO, 'scripts/run.sh') });
  try {
    assert.match(run.output(), /la sandbox della pagina è disattivata \(QTWEBENGINE_DISABLE_SANDBOX=1\)/);
    assert.equal(await run.cdp.eval("document.querySelector('aside') !== null"), true);
  } finally {
    await stopApp(run);
  }
});
