// The application at rest, its window shown and then hidden to the tray: the CPU its whole process
// tree uses (the agent and the browser engine's helper processes) and the tree's proportional set
// size (PSS), while the agent keeps reading the built-in simulator and pushing to a local stand-in
// of the server. Target while hidden: at most 0.2 % of one core, with the reads and pushes on
// schedule.
//
//   node bench/idle_window.mjs [seconds per state, default 60] [simulator|none]
//
// "simulator" (the default) reads the built-in simulator every 5 s and pushes every 60 s (the
// default push interval); "none" leaves the Connector off, so what remains is the shell at rest
// (the worker still wakes for each read, which finds no source).
//
// Beside each state bare sleep loops are measured over the same span: one small and one holding as
// much memory as the agent's process, each waking every 500 ms, and one of that size waking once
// per read interval, which is as seldom as the worker can wake and keep its reads on schedule: the
// worker's floor on this machine, since a virtual machine may charge each wake in proportion to
// the memory of the process woken. The agent's busiest threads are listed with their CPU and their
// wakes per second (voluntary context switches).
//
// Memory: the tree's PSS, by process and by what holds it (heap, thread arenas, other anonymous
// memory, each mapped file), beside its floor measured first in the same run, alone and over the
// same spans: bench_blank_window, a blank page with a tray and nothing of the agent (MIRVEK_BLANK_WINDOW
// names it; default build/bench/bench_blank_window). Target: within 30 MiB of the floor, shown and
// hidden.
//
// Needs Xvfb, trayer (the tray host that lets the close button hide the window), xwininfo, and the
// end-to-end tests' packages (npm ci in tests/e2e). MIRVEK_APP names the tests' executable
// (default build/tests/e2e/mirvek-cashlogy-agent-e2e), MIRVEK_X11_POKE the x11_poke helper
// (default build/tests/shell/x11_poke). Prints one line per state and a JSON summary.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  APP, appEnv, connectPage, dataDirOf, delay, freePort, launchApp, makeRoot, startXvfb, stopApp, until,
} from '../tests/e2e/support/harness.mjs';
import { startApiServer } from '../tests/e2e/support/api_server.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const POKE = process.env.MIRVEK_X11_POKE ?? path.join(HERE, '../build/tests/shell/x11_poke');
const FLOOR = process.env.MIRVEK_BLANK_WINDOW ?? path.join(HERE, '../build/bench/bench_blank_window');
const SECONDS = Number(process.argv[2] ?? 60);
const SOURCE = process.argv[3] ?? 'simulator';
const READ_SECS = 5;
const PUSH_SECS = 60;
const TICKS_PER_SECOND = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;

// Every process whose parent chain leads to `pid`, `pid` included.
function tree(pid) {
  const parents = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone meanwhile */ }
  }
  const out = [pid];
  for (let i = 0; i < out.length; i++) {
    for (const [child, parent] of parents) if (parent === out[i]) out.push(child);
  }
  return out;
}

// CPU time used so far by each thread of the tree ("pid/tid"), in ticks of TICKS_PER_SECOND: the
// scheduler's own count in nanoseconds (schedstat). The user and system times of /proc/<pid>/stat
// are sampled at the kernel's tick, which charges a whole tick to a thread that merely wakes on a
// timer, and overstates an idle process several times. A thread that ends while measured drops
// out with its time.
function ticks(pids) {
  const out = new Map();
  for (const pid of pids) {
    try {
      for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
        try {
          const ns = Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
          out.set(`${pid}/${tid}`, (ns / 1e9) * TICKS_PER_SECOND);
        } catch { /* ended */ }
      }
    } catch { /* ended */ }
  }
  return out;
}

// CPU time of each thread of one process (as ticks above), by thread id and name.
function threadTicks(pid) {
  const out = new Map();
  try {
    for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
      try {
        const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
        const ns = Number(fs.readFileSync(`/proc/${pid}/task/${tid}/schedstat`, 'utf8').split(' ')[0]);
        out.set(`${tid} ${name}`, (ns / 1e9) * TICKS_PER_SECOND);
      } catch { /* ended */ }
    }
  } catch { /* ended */ }
  return out;
}

function pssKiB(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
      if (m) total += Number(m[1]);
    } catch { /* ended */ }
  }
  return total;
}

// What a process of a tree is: "agent" for the tree's root (the application, or the floor), else
// the engine's process type and, for a utility process, what it serves ("utility network").
function processKind(pid, rootPid) {
  if (pid === rootPid) return 'agent';
  try {
    const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    const type = cmd.match(/--type=([a-z-]+)/);
    const sub = cmd.match(/--utility-sub-type=([a-z_]+)/);
    return type ? `${type[1]}${sub ? ` ${sub[1]}` : ''}` : 'other';
  } catch {
    return 'ended';
  }
}

const ARENA_ALIGN = 64n * 1024n * 1024n;

// The PSS of one process by what holds it, in KiB: the main heap ("[heap]"), glibc's thread
// arenas (anonymous areas that start on a 64 MiB boundary, as each arena's reserve does), other
// anonymous memory (the engine's own allocators, the script heap, buffers), thread stacks, and
// each mapped file by its name.
function pssParts(pid) {
  const parts = {};
  let text;
  try {
    text = fs.readFileSync(`/proc/${pid}/smaps`, 'utf8');
  } catch {
    return parts;
  }
  let part = null;
  for (const line of text.split('\n')) {
    const head = line.match(/^([0-9a-f]+)-[0-9a-f]+ (\S+) \S+ \S+ \d+\s*(.*)$/);
    if (head) {
      const name = head[3];
      if (name === '[heap]') part = 'heap (main arena)';
      else if (name === '') part = BigInt(`0x${head[1]}`) % ARENA_ALIGN === 0n ? 'thread arenas' : 'anonymous';
      else if (name.startsWith('[stack')) part = 'stacks';
      else if (name.startsWith('[')) part = name;
      else if (name.startsWith('/memfd:') || name.startsWith('/dev/shm')) part = 'shared memory';
      else part = path.basename(name.replace(/ \(deleted\)$/, ''));
      continue;
    }
    const pss = line.match(/^Pss:\s+(\d+) kB/);
    if (pss && part) parts[part] = (parts[part] ?? 0) + Number(pss[1]);
  }
  return parts;
}

const mib = (kib) => Number((kib / 1024).toFixed(1));

// Web-engine processes outside the tree of `rootPid`: while any run, they share the engine's
// libraries with the tree and its PSS reads lower than it is alone.
function otherEngineProcesses(rootPid) {
  const ours = new Set(tree(rootPid));
  let n = 0;
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || ours.has(Number(name))) continue;
    try {
      if (/QtWebEngineProcess|chromium/.test(fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0')[0])) n++;
    } catch { /* gone meanwhile */ }
  }
  return n;
}

// The tree's PSS: its total, each process's (by kind) and the largest parts of each kind of process
// (pssParts, summed over the processes of that kind), in MiB.
function memoryOf(rootPid) {
  const byProcess = {};
  const parts = {};
  let total = 0;
  for (const pid of tree(rootPid)) {
    const own = pssKiB([pid]);
    if (own === 0) continue;
    const kind = processKind(pid, rootPid);
    total += own;
    byProcess[kind] = (byProcess[kind] ?? 0) + own;
    parts[kind] ??= {};
    for (const [name, kib] of Object.entries(pssParts(pid))) parts[kind][name] = (parts[kind][name] ?? 0) + kib;
  }
  const largest = (obj, n) => Object.fromEntries(Object.entries(obj).sort((a, b) => b[1] - a[1]).slice(0, n)
    .filter(([, kib]) => kib >= 256).map(([k, kib]) => [k, mib(kib)]));
  const others = otherEngineProcesses(rootPid);
  if (others > 0) console.log(`warning: ${others} other web-engine processes ran beside it: its PSS reads low`);
  return {
    pssMiB: mib(total),
    otherEngineProcesses: others,
    pssByProcessMiB: largest(byProcess, 20),
    pssPartsMiB: Object.fromEntries(Object.entries(parts).map(([kind, p]) => [kind, largest(p, 10)])),
  };
}

// A process that does nothing but wake every `everyMs`, holding (and having touched) `mib` MiB.
function startSleeper(mib, everyMs) {
  return spawn(process.execPath, ['-e',
    `const held = Buffer.alloc(${mib} * 1048576 + 1, 1); setInterval(() => { if (held[0] !== 1) throw 0; }, ${everyMs});`],
  { stdio: 'ignore' });
}

// Voluntary context switches of each thread of one process (each is one sleep, so one wake), by
// thread id and name as threadTicks.
function threadWakes(pid) {
  const out = new Map();
  try {
    for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
      try {
        const status = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
        const name = status.match(/^Name:\s+(.*)$/m)[1];
        out.set(`${tid} ${name}`, Number(status.match(/^voluntary_ctxt_switches:\s+(\d+)/m)[1]));
      } catch { /* ended */ }
    }
  } catch { /* ended */ }
  return out;
}

function threadNs(pid) {
  try {
    return Number(fs.readFileSync(`/proc/${pid}/task/${pid}/schedstat`, 'utf8').split(' ')[0]);
  } catch {
    return NaN;
  }
}

function rssMiB(pid) {
  try {
    return Math.round(Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m)[1]) / 1024);
  } catch {
    return 0;
  }
}

function tool(env, name, ...args) {
  const r = spawnSync(name, args, { env, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${name} ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

const APP_WINDOW = /"Mirvek 4 Cashlogy": \("mirvek-cashlogy-agent/;
const FLOOR_WINDOW = /"Blank page floor": \("bench_blank_window/;

// The shown top-level window whose line in the window tree matches `pattern` (the app's by default).
function mainWindow(env, pattern = APP_WINDOW) {
  for (const line of tool(env, 'xwininfo', '-root', '-tree').split('\n')) {
    if (!pattern.test(line)) continue;
    const id = line.trim().split(/\s+/)[0];
    const info = tool(env, 'xwininfo', '-id', id);
    // The tray icon is a small window of the app too.
    if (/Map State: IsViewable/.test(info) && Number(info.match(/Width: (\d+)/)[1]) >= 600) return id;
  }
  return null;
}

// Measures one state. DevTools is let go of while measuring: the engine neither freezes a page it
// is attached to nor idles like a page nobody inspects. `enter` puts the app into the state (after
// the page has been let go of), `leave` ends it (before the page is reached again).
async function measure(run, api, label, { enter, leave } = {}) {
  const status = () => run.cdp.eval("window.__MIRVEK_INTERNALS__.invoke('get_status')");
  const start = { cycles: (await status()).cycles, pushes: api.ingests().length, at: Date.now() };
  run.cdp.close();
  await enter?.();
  const agentMiB = rssMiB(run.app.pid);
  const sleepers = {
    'small, every 500 ms': startSleeper(0, 500),
    [`holding ${agentMiB} MiB, every 500 ms`]: startSleeper(agentMiB, 500),
    [`holding ${agentMiB} MiB, every ${READ_SECS} s`]: startSleeper(agentMiB, READ_SECS * 1000),
  };
  let before;
  let after;
  let sleeperPercent;
  try {
    await delay(10_000);  // settle
    const pids = tree(run.app.pid);
    const sleepersBefore = Object.fromEntries(Object.entries(sleepers).map(([k, c]) => [k, threadNs(c.pid)]));
    before = {
      ticks: ticks(pids), threads: threadTicks(run.app.pid), wakes: threadWakes(run.app.pid), at: process.hrtime.bigint(),
    };
    await delay(SECONDS * 1000);
    after = {
      ticks: ticks(tree(run.app.pid)), threads: threadTicks(run.app.pid), wakes: threadWakes(run.app.pid),
      at: process.hrtime.bigint(),
    };
    const span = Number(after.at - before.at) / 1e9;
    sleeperPercent = Object.fromEntries(Object.entries(sleepers).map(([k, c]) => [k,
      Number((((threadNs(c.pid) - sleepersBefore[k]) / 1e9 / span) * 100).toFixed(3))]));
  } finally {
    for (const c of Object.values(sleepers)) c.kill('SIGTERM');
  }
  const memory = memoryOf(run.app.pid);
  await leave?.();
  run.cdp = await connectPage(run.debugPort);
  const visibility = await run.cdp.eval('document.visibilityState');
  const end = { cycles: (await status()).cycles, pushes: api.ingests().length, at: Date.now() };
  let used = 0;
  const byProcess = {};
  const wall = Number(after.at - before.at) / 1e9;
  const perProcess = new Map();
  for (const [key, t] of after.ticks) {
    const pid = key.split('/')[0];
    perProcess.set(pid, (perProcess.get(pid) ?? 0) + t - (before.ticks.get(key) ?? 0));
  }
  for (const [pid, own] of perProcess) {
    used += own;
    let name = pid;
    try {
      const type = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').match(/--type=([a-z-]+)/);
      name = `${pid} ${type ? type[1] : 'agent'}`;
    } catch { /* ended */ }
    byProcess[name] = Number(((own / TICKS_PER_SECOND / wall) * 100).toFixed(3));
  }
  const span = (end.at - start.at) / 1000;
  // The agent's busiest threads (the browser engine's own threads run in this process too).
  const agentThreads = Object.fromEntries([...after.threads]
    .map(([name, t]) => [name, t - (before.threads.get(name) ?? 0)])
    .filter(([, t]) => t > 0.001).sort((a, b) => b[1] - a[1]).slice(0, 6)
    .map(([name, t]) => [name, Number(((t / TICKS_PER_SECOND / wall) * 100).toFixed(3))]));
  const agentThreadWakesPerSecond = Object.fromEntries(Object.keys(agentThreads).map((name) => [name,
    Number((((after.wakes.get(name) ?? 0) - (before.wakes.get(name) ?? 0)) / wall).toFixed(2))]));
  const result = {
    state: label,
    seconds: Math.round(wall),
    cpuPercentOfOneCore: Number(((used / TICKS_PER_SECOND / wall) * 100).toFixed(3)),
    ...memory,
    processes: perProcess.size,
    byProcess,
    agentThreads,
    agentThreadWakesPerSecond,
    // Over the whole state, settling and reconnecting included.
    scheduleSeconds: Math.round(span),
    reads: end.cycles - start.cycles,
    readsExpected: Math.floor(span / READ_SECS),
    pushes: end.pushes - start.pushes,
    pushesExpected: Math.floor(span / PUSH_SECS),
    visibilityWhenReached: visibility,
    // Bare sleep loops alone, measured over the same span, in % of one core.
    sleepLoops: sleeperPercent,
  };
  console.log(`${label}: ${result.cpuPercentOfOneCore} % of one core over ${result.seconds} s, PSS ${result.pssMiB} MiB ` +
    `over ${result.processes} processes ${JSON.stringify(byProcess)}, agent threads ${JSON.stringify(agentThreads)}, ` +
    `their wakes per second ${JSON.stringify(agentThreadWakesPerSecond)}, ` +
    `bare sleep loops ${JSON.stringify(sleeperPercent)}; in ${result.scheduleSeconds} s ${result.reads} reads ` +
    `(every ${READ_SECS} s: ${result.readsExpected}) and ${result.pushes} pushes (every ${PUSH_SECS} s: ${result.pushesExpected})`);
  return result;
}

// The floor: the blank page with a tray (bench_blank_window), started alone with the app's own
// environment, measured shown and then hidden to the tray over the same spans as the app. Nothing
// else of the engine runs meanwhile, so no library is shared with another process.
async function measureFloor(env) {
  assert(fs.existsSync(FLOOR), `the floor program is not built: ${FLOOR} (set MIRVEK_BLANK_WINDOW)`);
  const floor = spawn(FLOOR, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  floor.stdout.on('data', (d) => { output += d; });
  floor.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => floor.once('exit', resolve));
  const results = [];
  try {
    const window = await until('the floor window', () => {
      if (floor.exitCode !== null) throw new Error(`the floor ended: ${output}`);
      return mainWindow(env, FLOOR_WINDOW);
    }, 60_000);
    for (const state of ['shown', 'hidden']) {
      if (state === 'hidden') {
        tool(env, POKE, 'close', window);
        await until('the floor window hidden to the tray', () => mainWindow(env, FLOOR_WINDOW) === null, 15_000);
      }
      await delay(10_000);  // settle, as the app
      const before = { ticks: ticks(tree(floor.pid)), at: process.hrtime.bigint() };
      await delay(SECONDS * 1000);
      const after = { ticks: ticks(tree(floor.pid)), at: process.hrtime.bigint() };
      let used = 0;
      for (const [key, t] of after.ticks) used += t - (before.ticks.get(key) ?? 0);
      const wall = Number(after.at - before.at) / 1e9;
      assert.equal(floor.exitCode, null, `the floor ended: ${output}`);
      const result = {
        state: `floor ${state}`,
        seconds: Math.round(wall),
        cpuPercentOfOneCore: Number(((used / TICKS_PER_SECOND / wall) * 100).toFixed(3)),
        ...memoryOf(floor.pid),
        processes: tree(floor.pid).length,
      };
      console.log(`${result.state}: ${result.cpuPercentOfOneCore} % of one core over ${result.seconds} s, ` +
        `PSS ${result.pssMiB} MiB over ${result.processes} processes ${JSON.stringify(result.pssByProcessMiB)}`);
      results.push(result);
    }
  } finally {
    if (floor.exitCode === null && floor.signalCode === null) floor.kill('SIGKILL');
    await exited;
  }
  return results;
}

async function main() {
  const token = `mvk_${crypto.randomBytes(24).toString('hex')}`;
  const xvfb = await startXvfb('1366x768');
  const root = makeRoot('mirvek-idle-bench-');
  const simulatorPort = await freePort();
  const env = {
    ...appEnv(root, await freePort()),
    QT_QPA_PLATFORM: 'xcb',
    DISPLAY: xvfb.display,
    MIRVEK_TEST_SIMULATOR_PORT: String(simulatorPort),
  };
  const trayer = spawn('trayer', ['--edge', 'top', '--align', 'right', '--height', '32', '--widthtype', 'request'],
    { env, stdio: 'ignore' });
  const api = await startApiServer({ token });
  fs.mkdirSync(dataDirOf(root), { recursive: true });
  fs.writeFileSync(path.join(dataDirOf(root), 'config.json'), JSON.stringify({
    configured: true,
    source: {
      priority: 'connector_only',
      connector: {
        enabled: SOURCE === 'simulator', host: '127.0.0.1', port: simulatorPort, autoDiscover: false, pollIntervalSecs: READ_SECS,
      },
    },
    destination: { apiUrl: api.baseUrl, pushIntervalSecs: PUSH_SECS },
  }));
  let run;
  const results = [];
  try {
    // The tray host takes its place before the app looks for it.
    await until('the tray host', () => /"panel": \("panel" "trayer"\)/.test(tool(env, 'xwininfo', '-root', '-tree')), 15_000);
    results.push(...await measureFloor(env));
    run = await launchApp(env);
    await run.cdp.eval(`window.__MIRVEK_INTERNALS__.invoke('set_token', { token: ${JSON.stringify(token)} })`);
    if (SOURCE === 'simulator') {
      await run.cdp.eval("window.__MIRVEK_INTERNALS__.invoke('start_simulator')");
      await until('the first push', () => api.ingests().length > 0, 60_000);
    }
    run.debugPort = Number(env.QTWEBENGINE_REMOTE_DEBUGGING.split(':').pop());
    results.push(await measure(run, api, 'shown'));
    results.push(await measure(run, api, 'hidden', {
      enter: async () => {
        tool(env, POKE, 'close', await until('the window', () => mainWindow(env), 15_000));
        await until('the window hidden to the tray', () => mainWindow(env) === null, 15_000);
      },
      // A second launch brings the window back, as the operator's "Apri" does.
      leave: async () => {
        spawnSync(APP, [], { env, timeout: 30_000 });
        await until('the window shown again', () => mainWindow(env) !== null, 15_000);
      },
    }));
  } finally {
    await stopApp(run);
    await api.close();
    trayer.kill('SIGTERM');
    await xvfb.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
  console.log(JSON.stringify(results, null, 2));
  const pss = Object.fromEntries(results.map((r) => [r.state, r.pssMiB]));
  for (const state of ['shown', 'hidden']) {
    const over = pss[state] - pss[`floor ${state}`];
    console.log(`${state}: the app holds ${pss[state]} MiB PSS, the blank page ${pss[`floor ${state}`]} MiB: ` +
      `${over.toFixed(1)} MiB above its floor (target: at most 30)`);
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
