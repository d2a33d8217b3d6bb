// What the shell's header, footer and the dashboard read from a status and a configuration.

export const isSet = (text) => typeof text === 'string' && text !== '';

// The shell's word that it could not take the data folder; nothing can be read, sent or saved there.
export const DATA_FOLDER_UNUSABLE = 'Cartella dati non utilizzabile';

// `folderProblem`: the data folder cannot be used. That is then the one thing to act on: the footer
// names it instead of a missing token, which could not be saved anyway.
export function footerState(status, folderProblem = false) {
  if (folderProblem) return { tone: 'danger', label: DATA_FOLDER_UNUSABLE };
  if (!status) return { tone: 'neutral', label: 'In avvio' };
  if (isSet(status.lastReadError) && !status.connected) return { tone: 'danger', label: 'Sorgente non raggiungibile' };
  if (!status.tokenReady) return { tone: 'warning', label: 'Token mancante' };
  if (status.connected && isSet(status.lastPushError)) return { tone: 'warning', label: 'Invio in errore' };
  if (status.connected && isSet(status.lastPushAt)) return { tone: 'success', label: 'Operativo' };
  if (status.connected) return { tone: 'info', label: 'Collegato' };
  return { tone: 'neutral', label: 'In attesa' };
}

export function sourceBadge(status) {
  if (status && status.connected === true) {
    return status.source === 'logs'
      ? { variant: 'warning', label: 'Sorgente: log' }
      : { variant: 'success', label: 'Sorgente: Connector' };
  }
  return { variant: 'neutral', label: 'Sorgente: in attesa' };
}

// With an unusable data folder a token could not be saved: the header asks for none (null).
export function tokenBadge(reply, folderProblem = false) {
  if (folderProblem) return null;
  return reply && reply.hasToken
    ? { variant: 'success', label: `Token ${reply.tokenPreview ?? ''}` }
    : { variant: 'danger', label: 'Token mancante' };
}

export function headerSubtitle(config) {
  const d = config?.destination ?? {};
  const store = isSet(d.storeName) ? d.storeName : 'Punto vendita da configurare';
  return isSet(d.deviceName) ? `${store} · ${d.deviceName}` : store;
}

export function priorityLabel(priority) {
  if (priority === 'connector_first') return 'Connector → Log';
  if (priority === 'connector_only') return 'Solo Connector';
  return 'Solo Log';
}

export const PRIORITY_OPTIONS = [
  { value: 'connector_first', label: 'Connector → Log (consigliato)' },
  { value: 'connector_only', label: 'Solo Connector' },
  { value: 'logs_only', label: 'Solo Log' },
];

// The host of the default API base; the destination screen proposes it, the dashboard names it.
export const DEFAULT_API_URL = 'https://api.mirvek.it/api/v1';
export const DEFAULT_API_HOST = new URL(DEFAULT_API_URL).host;

// The folder of a file path: everything before its last slash or backslash. A path that ends in a
// separator, or has none, is the folder itself.
export function folderOf(path) {
  const i = Math.max(path.lastIndexOf('\\'), path.lastIndexOf('/'));
  if (i < 0 || i === path.length - 1) return path;
  return path.slice(0, i);
}

// True when a Connector search answered with a port.
export const hasPort = (d) => Boolean(d) && d.chosenPort !== null && d.chosenPort !== undefined;
