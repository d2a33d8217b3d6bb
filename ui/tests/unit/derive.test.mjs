import { test } from 'node:test';
import assert from 'node:assert/strict';
import { footerState, sourceBadge, tokenBadge, headerSubtitle, priorityLabel, folderOf } from '../../src/lib/derive.js';
import { numberOr } from '../../src/lib/numbers.js';

const base = { source: 'connector', connected: false, lastReadError: null, lastPushAt: null, lastPushError: null, tokenReady: true };

test('footer state: first matching rule wins', () => {
  const cases = [
    [null, 'neutral', 'In avvio'],
    [{ ...base, lastReadError: 'connessione rifiutata: 111' }, 'danger', 'Sorgente non raggiungibile'],
    [{ ...base, lastReadError: 'x', tokenReady: false }, 'danger', 'Sorgente non raggiungibile'],
    [{ ...base, connected: true, tokenReady: false }, 'warning', 'Token mancante'],
    [{ ...base, connected: true, lastReadError: 'x', tokenReady: false }, 'warning', 'Token mancante'],
    [{ ...base, connected: true, lastPushError: 'HTTP 500', lastPushAt: '2026-01-01T00:00:00+00:00' }, 'warning', 'Invio in errore'],
    [{ ...base, connected: true, lastPushAt: '2026-01-01T00:00:00+00:00' }, 'success', 'Operativo'],
    [{ ...base, connected: true, lastPushAt: '' }, 'info', 'Collegato'],
    [{ ...base, connected: true }, 'info', 'Collegato'],
    [{ ...base, lastReadError: '' }, 'neutral', 'In attesa'],
    [{ ...base, lastPushError: 'HTTP 500' }, 'neutral', 'In attesa'],
  ];
  for (const [status, tone, label] of cases) {
    assert.deepEqual(footerState(status), { tone, label }, JSON.stringify(status));
  }
  // An unusable data folder is the one thing the footer names, whatever the status says.
  for (const status of [null, { ...base, tokenReady: false }, { ...base, lastReadError: 'x' }, { ...base, connected: true, lastPushAt: '2026-01-01T00:00:00+00:00' }]) {
    assert.deepEqual(footerState(status, true), { tone: 'danger', label: 'Cartella dati non utilizzabile' }, JSON.stringify(status));
  }
});

test('header badges and subtitle', () => {
  assert.deepEqual(sourceBadge(null), { variant: 'neutral', label: 'Sorgente: in attesa' });
  assert.deepEqual(sourceBadge({ connected: false, source: 'logs' }), { variant: 'neutral', label: 'Sorgente: in attesa' });
  assert.deepEqual(sourceBadge({ connected: true, source: 'logs' }), { variant: 'warning', label: 'Sorgente: log' });
  assert.deepEqual(sourceBadge({ connected: true, source: 'connector' }), { variant: 'success', label: 'Sorgente: Connector' });
  assert.deepEqual(tokenBadge({ hasToken: true, tokenPreview: 'abcdef…' }), { variant: 'success', label: 'Token abcdef…' });
  assert.deepEqual(tokenBadge({ hasToken: false, tokenPreview: null }), { variant: 'danger', label: 'Token mancante' });
  assert.equal(tokenBadge({ hasToken: false, tokenPreview: null }, true), null);
  for (const [dest, text] of [
    [{ storeName: '', deviceName: '' }, 'Punto vendita da configurare'],
    [{ storeName: '', deviceName: 'CASSA-BAR' }, 'Punto vendita da configurare · CASSA-BAR'],
    [{ storeName: 'Bar Roma', deviceName: '' }, 'Bar Roma'],
    [{ storeName: 'Bar Roma', deviceName: 'CASSA-1' }, 'Bar Roma · CASSA-1'],
  ]) {
    assert.equal(headerSubtitle({ destination: dest }), text);
  }
});

test('priority labels', () => {
  for (const [p, label] of [
    ['connector_first', 'Connector → Log'],
    ['connector_only', 'Solo Connector'],
    ['logs_only', 'Solo Log'],
    ['qualcosa', 'Solo Log'],
  ]) {
    assert.equal(priorityLabel(p), label);
  }
});

test('folder of a package path', () => {
  for (const [path, folder] of [
    ['C:\\ProgramData\\Mirvek\\Trevalcor\\diagnostics-20261213-101500.json', 'C:\\ProgramData\\Mirvek\\Trevalcor'],
    ['/var/lib/Mirvek/Trevalcor/diagnostics-20261213-101500.json', '/var/lib/Mirvek/Trevalcor'],
    ['C:\\dati/mix\\file.json', 'C:\\dati/mix'],
    ['/var/lib/Mirvek/', '/var/lib/Mirvek/'],
    ['file.json', 'file.json'],
  ]) {
    assert.equal(folderOf(path), folder, path);
  }
});

test('number fields: empty, unfinished or zero writes the fallback', () => {
  for (const [text, fallback, value] of [
    ['', 60, 60],
    ['0', 60, 60],
    ['abc', 500, 500],
    ['0', 0, 0],
    ['8092', 0, 8092],
    ['-5', 60, -5],
    ['2.5', 60, 2.5],
    ['0', 1, 1],
  ]) {
    assert.equal(numberOr(text, fallback), value, `${text} / ${fallback}`);
  }
});
