// The command client: every screen reaches the back end through these methods.

export const DESKTOP_ONLY = 'Questa operazione è disponibile solo nell’app desktop.';

// The shell's bridge: the one global it defines in the page before any page script runs
// (src/shell/bridge_bootstrap.js); undefined outside the desktop app.
const shellBridge = () => globalThis.__MIRVEK_INTERNALS__;

export function isDesktop() {
  return typeof shellBridge() !== 'undefined';
}

// Resolves with the command's reply; a failed command rejects with its error text as a plain
// string, passed on untouched. Only the page's own problems (no desktop) reject with an Error.
export function invokeDesktop(name, args = {}) {
  if (!isDesktop()) return Promise.reject(new Error(DESKTOP_ONLY));
  const bridge = shellBridge();
  try {
    return Promise.resolve(bridge.invoke(name, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

export const commandApi = {
  getConfig: () => invokeDesktop('get_config'),
  saveConfig: (config) => invokeDesktop('save_config', { config }),
  setToken: (token) => invokeDesktop('set_token', { token }),
  clearToken: () => invokeDesktop('clear_token'),
  getStatus: () => invokeDesktop('get_status'),
  syncNow: () => invokeDesktop('sync_now'),
  discover: () => invokeDesktop('discover_connector'),
  testConnector: (host, port, command) =>
    invokeDesktop('test_connector', { host, port, command: command === undefined ? null : command }),
  previewLogs: (logsConfig) => invokeDesktop('preview_logs', { logsConfig }),
  testDestination: (apiUrl, token) => invokeDesktop('test_destination', { apiUrl, token }),
  verifySaved: (apiUrl) => invokeDesktop('verify_saved', { apiUrl }),
  startSimulator: () => invokeDesktop('start_simulator'),
  stopSimulator: () => invokeDesktop('stop_simulator'),
  exportDiagnostics: () => invokeDesktop('export_diagnostics'),
  openPath: (path) => invokeDesktop('open_path', { path }),
  pickFolder: () => invokeDesktop('pick_folder'),
  setAutostart: (enabled) => invokeDesktop('set_autostart', { enabled }),
  autostartEnabled: () => invokeDesktop('autostart_enabled'),
  importConfig: (payload) => invokeDesktop('import_config', { payload }),
};

// How the next download of the page ends, as the shell tells it: 'saved' once the file is written,
// 'cancelled' when no file was chosen, 'failed' when it could not be written. Ask before starting
// the download.
export function nextDownloadOutcome() {
  const bridge = shellBridge();
  if (!bridge?.onDownload) return Promise.resolve('failed');
  return new Promise((resolve) => {
    const stop = bridge.onDownload((outcome) => {
      stop();
      resolve(outcome);
    });
  });
}

// Why the shell could not take the data folder at start, or null when it did.
export function dataFolderProblem() {
  const bridge = shellBridge();
  if (!bridge?.dataFolderProblem) return Promise.resolve(null);
  return Promise.resolve(bridge.dataFolderProblem()).catch(() => null);
}

// The error convention: an Error's own message (the page's problems), else the screen's fixed text.
export function failureText(reason, fallback) {
  return reason instanceof Error ? reason.message : fallback;
}

// The one way a screen calls the back end: run `body`; when it fails, first `undo` what the failure
// resets, then `show` the failure text (see failureText). Resolves true when the body finished and
// false when it failed, so a caller can stop there; it never rejects.
export async function attempt(body, show, fallback, undo) {
  try {
    await body();
    return true;
  } catch (e) {
    undo?.();
    show(failureText(e, fallback));
    return false;
  }
}

// The screens' notice for a failure: the text in the danger tone.
export const dangerNotice = (setNotice) => (text) => setNotice({ tone: 'danger', text });
