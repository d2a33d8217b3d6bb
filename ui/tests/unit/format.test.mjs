import { test } from 'node:test';
import assert from 'node:assert/strict';

// The page formats in the web view's zone; pin one here so the clock-face checks are stable.
process.env.TZ = 'Europe/Rome';
const { formatEuro, formatDateTime, formatBytes, formatAgo, centsPlain, formatLocalStamp } = await import('../../src/lib/format.js');

// Any kind of blank between the number and the euro sign (engines differ: space, NBSP, NNBSP).
const euroShape = (digits) => new RegExp(`^${digits}\\s€$`, 'u');

test('formatEuro: dash for nothing, it-IT currency form otherwise', () => {
  assert.equal(formatEuro(null), '—');
  assert.equal(formatEuro(undefined), '—');
  for (const [cents, shape] of [
    [0, '0,00'],
    [5, '0,05'],
    [-250, '-2,50'],
    [125000, '1\\.?250,00'],
    [123456789, '1\\.234\\.567,89'],
  ]) {
    assert.match(formatEuro(cents), euroShape(shape), `cents ${cents}`);
  }
});

test('formatDateTime: dash for nothing, unparsable text unchanged, else day month and clock without year', () => {
  for (const empty of [null, undefined, '']) assert.equal(formatDateTime(empty), '—');
  for (const raw of ['ieri sera', '2024-13-45T99:00:00']) assert.equal(formatDateTime(raw), raw);
  // 13:05:09 UTC is 14:05:09 in Rome in winter; the offset of the text is honoured.
  for (const text of ['2026-12-13T13:05:09+00:00', '2026-12-13T14:05:09.123456789+01:00', '2026-12-13T08:05:09-05:00']) {
    const out = formatDateTime(text);
    assert.match(out, /^13 dic\b/, text);
    assert.match(out, /14:05:09$/, text);
    assert.doesNotMatch(out, /2026/, text);
  }
});

test('formatBytes: units, decimals and the cap at GB', () => {
  const cases = [
    [0, '0 B'],
    [-1, '0 B'],
    [NaN, '0 B'],
    [Infinity, '0 B'],
    ['2048', '0 B'],
    [undefined, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1024.0 KB'],
    [1024 * 1024, '1.0 MB'],
    [3.25 * 1024 ** 3, '3.3 GB'],
    [5 * 1024 ** 4, '5120.0 GB'],
  ];
  for (const [size, text] of cases) assert.equal(formatBytes(size), text, `size ${String(size)}`);
});

test('formatAgo: each step rounds the rounded value before it, halves upward', () => {
  const now = Date.parse('2026-12-13T12:00:00Z');
  const ago = (secs) => new Date(now - secs * 1000).toISOString();
  const cases = [
    [null, 'mai'],
    ['', 'mai'],
    ['non una data', '—'],
    [ago(0), '0 s fa'],
    [ago(-300), '0 s fa'],
    [ago(0.4), '0 s fa'],
    [ago(0.5), '1 s fa'],
    [ago(59.4), '59 s fa'],
    [ago(59.5), '1 min fa'],
    [ago(89), '1 min fa'],
    [ago(90), '2 min fa'],
    [ago(59 * 60 + 29), '59 min fa'],
    [ago(59 * 60 + 30), '1 h fa'],
    [ago(89 * 60), '1 h fa'],
    [ago(90 * 60), '2 h fa'],
    // 89.5 min rounds to 90 min first, and 90 min to 2 h: rounding 5370 s straight to hours gives 1.
    [ago(89 * 60 + 30), '2 h fa'],
    [ago(23 * 3600 + 29 * 60), '23 h fa'],
    [ago(23 * 3600 + 30 * 60), '1 g fa'],
    [ago(36 * 3600), '2 g fa'],
    [ago(10 * 86400), '10 g fa'],
  ];
  for (const [text, out] of cases) assert.equal(formatAgo(text, now), out, String(text));
});

test('centsPlain: two decimals with a point, minus for negatives', () => {
  for (const [cents, text] of [
    [0, '0.00'],
    [5, '0.05'],
    [1250, '12.50'],
    [-5, '-0.05'],
    [-123456, '-1234.56'],
  ]) {
    assert.equal(centsPlain(cents), text);
  }
});

test('formatLocalStamp: the instant on this computer\'s clock, across offsets, summer time and midnight', () => {
  for (const [text, local] of [
    ['2026-12-13T08:58:12+00:00', '2026-12-13 09:58:12'],
    ['2026-07-01T08:58:12+00:00', '2026-07-01 10:58:12'],
    ['2026-12-31T23:30:00+00:00', '2027-01-01 00:30:00'],
    ['2026-12-13T03:58:12.123456789-05:00', '2026-12-13 09:58:12'],
  ]) {
    assert.equal(formatLocalStamp(text), local, text);
  }
  for (const raw of ['ieri sera', '2024-13-45T99:00:00']) assert.equal(formatLocalStamp(raw), raw);
});
