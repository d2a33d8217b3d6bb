// Shared formatters of the screens. Each returns a text and never throws.

const euro = new Intl.NumberFormat('it-IT', {
  style: 'currency',
  currency: 'EUR',
  maximumFractionDigits: 2,
});

const dateTime = new Intl.DateTimeFormat('it-IT', {
  day: '2-digit',
  month: 'short',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
});

export function formatEuro(cents) {
  if (cents === null || cents === undefined) return '—';
  return euro.format(cents / 100);
}

function parseInstant(text) {
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}

export function formatDateTime(text) {
  if (text === null || text === undefined || text === '') return '—';
  const ms = parseInstant(text);
  if (ms === null) return text;
  return dateTime.format(new Date(ms));
}

const UNITS = ['B', 'KB', 'MB', 'GB'];

export function formatBytes(size) {
  if (typeof size !== 'number' || !Number.isFinite(size) || !(size > 0)) return '0 B';
  // A fraction of a byte would give a negative index; sizes are whole counts, so it reads as bytes.
  const index = Math.max(0, Math.min(3, Math.floor(Math.log(size) / Math.log(1024))));
  const value = size / 1024 ** index;
  return `${index === 0 ? value.toFixed(0) : value.toFixed(1)} ${UNITS[index]}`;
}

// Halves go upward; each step rounds the already rounded value of the step before.
const round = (x) => Math.floor(x + 0.5);

export function formatAgo(text, now = Date.now()) {
  if (text === null || text === undefined || text === '') return 'mai';
  const ms = parseInstant(text);
  if (ms === null) return '—';
  const s = Math.max(0, round((now - ms) / 1000));
  if (s < 60) return `${s} s fa`;
  const m = round(s / 60);
  if (m < 60) return `${m} min fa`;
  const h = round(m / 60);
  if (h < 24) return `${h} h fa`;
  return `${round(h / 24)} g fa`;
}

// Cents as a plain decimal with a point, as the preview tables show amounts.
export function centsPlain(cents) {
  const negative = cents < 0;
  const abs = Math.abs(cents);
  const text = `${Math.floor(abs / 100)}.${String(abs % 100).padStart(2, '0')}`;
  return negative ? `-${text}` : text;
}

const pad2 = (n) => String(n).padStart(2, '0');

// An instant as the date and time of this computer's clock, "2026-12-13 09:58:12", the way the
// log lines themselves write it; the preview's times arrive in UTC. A text that does not parse
// is returned unchanged.
export function formatLocalStamp(text) {
  const ms = parseInstant(text);
  if (ms === null) return text;
  const d = new Date(ms);
  const date = `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
  return `${date} ${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}
