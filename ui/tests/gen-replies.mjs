// Writes the replies that the browser tests read, from the real back end: runs the C++ command
// harness (MIRVEK_HARNESS = its path) in a temporary data folder, against a local API server on
// 127.0.0.1 and the built-in simulator, and records each reply exactly as the serializers wrote it.
// The file goes to the build folder (see support/replies-file.mjs).
//
//   MIRVEK_HARNESS=/path/to/command_harness [MIRVEK_REPLIES=/path/to/replies.json] node tests/gen-replies.mjs
import { spawn } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import { mkdtemp, mkdir, writeFile, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { REPLIES_FILE as OUT } from './support/replies-file.mjs';

const TOKEN = 'mrv_live_7f3a9c2e41b8d05f';

const harness = process.env.MIRVEK_HARNESS;
if (!harness) {
  console.error('MIRVEK_HARNESS must name the command_harness executable');
  process.exit(2);
}

const VERIFY = {
  deviceId: 'dev_01HZX4',
  deviceName: 'CASSA-BAR',
  companyId: 'cmp_42',
  companyName: 'Trevalcor S.r.l.',
  storeId: 'st_7',
  storeName: 'Bar Centrale',
  source: 'cashlogy',
};

function startApi() {
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      const auth = req.headers.authorization ?? '';
      res.setHeader('Content-Type', 'application/json');
      if (auth !== `Bearer ${TOKEN}`) {
        res.writeHead(401);
        res.end('{"error":"token non valido"}');
      } else if (req.url.endsWith('/agent/cashlogy/verify')) {
        res.end(JSON.stringify(VERIFY));
      } else if (req.url.endsWith('/agent/cashlogy/ingest')) {
        const b = JSON.parse(body);
        res.end(JSON.stringify({ snapshots: b.snapshots.length, events: b.events.length, duplicates: 0 }));
      } else {
        res.writeHead(404);
        res.end('{}');
      }
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const portFree = (port) =>
  new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });

async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// One harness process for the whole session, so each reply sees the state the ones before left.
function startHarness(env) {
  const child = spawn(harness, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (l) => waiting.shift()?.(l));
  return {
    send(name, args) {
      return new Promise((resolve, reject) => {
        waiting.push((line) => {
          if (line.startsWith('OK ')) resolve({ ok: true, value: JSON.parse(line.slice(3)) });
          else if (line.startsWith('ERR ')) resolve({ ok: false, value: JSON.parse(line.slice(4)) });
          else reject(new Error(`unexpected harness line: ${line}`));
        });
        child.stdin.write(`${name} ${JSON.stringify(args ?? {})}\n`);
      });
    },
    close: () =>
      new Promise((resolve) => {
        child.on('exit', resolve);
        child.stdin.end();
      }),
  };
}

async function main() {
  const tmp = await mkdtemp(path.join(os.tmpdir(), 'mirvek-ui-replies-'));
  const logs = path.join(tmp, 'cashlogy-logs');
  await mkdir(logs);
  await writeFile(
    path.join(logs, 'movimenti-20261213.log'),
    ['2026-12-13 09:58:12;DEPOSIT;120,00', '2026-12-13 10:02:40;Versamento;10,00;operatore=Mario', 'Stacker 0,00', 'Totale cassa 1.250,00', 'riga senza importo', ''].join('\r\n'),
  );
  await writeFile(path.join(logs, 'movimenti-20261212.log'), '2026-12-12 18:30:00;DISPENSE;45,50\r\n');

  const api = await startApi();
  const apiUrl = `http://127.0.0.1:${api.address().port}/api/v1`;
  const env = {
    PATH: process.env.PATH,
    HOME: tmp,
    PROGRAMDATA: path.join(tmp, 'programdata'),
    XDG_DATA_HOME: path.join(tmp, 'xdg-data'),
    XDG_CONFIG_HOME: path.join(tmp, 'xdg-config'),
    TZ: 'Europe/Rome',
  };
  if (!(await portFree(18092))) env.MIRVEK_TEST_SIMULATOR_PORT = String(await freePort());
  const closedPort = await freePort();

  const h = startHarness(env);
  const r = {};
  try {
    r.configFresh = await h.send('get_config');
    r.statusFresh = await h.send('get_status');
    r.autostartEnabled = await h.send('autostart_enabled');
    r.tokenTooShort = await h.send('set_token', { token: '  corto  ' });
    r.verifySavedNoToken = await h.send('verify_saved', { apiUrl });
    r.testDestination = await h.send('test_destination', { apiUrl, token: `  ${TOKEN}  ` });
    r.testDestinationRefused = await h.send('test_destination', { apiUrl, token: 'mrv_live_wrongwrongwrong' });
    r.setToken = await h.send('set_token', { token: TOKEN });
    r.verifySaved = await h.send('verify_saved', { apiUrl });
    r.startSimulator = await h.send('start_simulator');
    const simPort = r.startSimulator.value;
    r.discoverConnector = await h.send('discover_connector');
    r.testConnector = await h.send('test_connector', { host: '127.0.0.1', port: simPort, command: null });
    // A text that is no read-only command: the command sends its default instead and says so.
    r.testConnectorReplaced = await h.send('test_connector', { host: '127.0.0.1', port: simPort, command: 'hello' });
    r.testConnectorRefused = await h.send('test_connector', { host: '127.0.0.1', port: closedPort, command: '#T#1#' });
    const logsConfig = { ...r.configFresh.value.config.source.logs, folder: logs, pattern: '*.log', enabled: true };
    r.previewLogs = await h.send('preview_logs', { logsConfig });
    r.previewLogsNoFolder = await h.send('preview_logs', { logsConfig: { ...logsConfig, folder: '   ' } });

    const fresh = r.configFresh.value.config;
    const configured = {
      ...fresh,
      configured: true,
      source: {
        ...fresh.source,
        priority: 'connector_first',
        connector: { ...fresh.source.connector, host: '127.0.0.1', port: simPort, enabled: true },
        logs: logsConfig,
      },
      destination: {
        ...fresh.destination,
        apiUrl,
        deviceName: VERIFY.deviceName,
        companyId: VERIFY.companyId,
        companyName: VERIFY.companyName,
        storeId: VERIFY.storeId,
        storeName: VERIFY.storeName,
      },
    };
    r.saveConfig = await h.send('save_config', { config: configured });
    r.syncNow = await h.send('sync_now');
    r.statusSynced = await h.send('get_status');
    r.configConfigured = await h.send('get_config');
    r.exportDiagnostics = await h.send('export_diagnostics');
    r.importConfigInvalid = await h.send('import_config', { payload: '{"configured": true} e poi altro' });
    r.stopSimulator = await h.send('stop_simulator');
    r.syncNowSourceDown = await h.send('sync_now');
    r.clearToken = await h.send('clear_token');
    r.statusNoToken = await h.send('get_status');
    // A push without a token leaves its error in the status; storing a token ends it.
    r.syncNowNoToken = await h.send('sync_now');
    r.setTokenAfterNoToken = await h.send('set_token', { token: TOKEN });
    r.statusTokenStored = await h.send('get_status');
    r.unknownCommand = await h.send('get_configs');
  } finally {
    await h.close();
    api.close();
  }

  // Replies whose values depend on this machine and run are kept as produced; the tests read
  // fields, never whole texts, where a value is a path, a port or a time.
  const out = {
    comment: 'Generated by tests/gen-replies.mjs from the command harness; do not edit by hand.',
    apiUrl,
    token: TOKEN,
    replies: r,
  };
  await mkdir(path.dirname(OUT), { recursive: true });
  await writeFile(OUT, `${JSON.stringify(out, null, 2)}\n`);
  await rm(tmp, { recursive: true, force: true });
  const failed = Object.entries(r).filter(([, v]) => !v.ok).map(([k]) => k);
  console.log(`wrote ${OUT}: ${Object.keys(r).length} replies (rejections: ${failed.join(', ')})`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
