// Number fields of the settings screens: the text typed becomes a number; an empty or unfinished
// field, 0 or anything that is not a number writes the field's fallback instead.
export function numberOr(text, fallback) {
  const n = text === '' ? NaN : Number(text);
  return Number.isNaN(n) || n === 0 ? fallback : n;
}
