// Contrast of what the page draws, from the engine's computed colours: relative luminance and the
// contrast ratio of WCAG, and the colour a control is actually seen against (the backgrounds of its
// ancestors, the translucent ones laid over the first opaque one).

// "rgb(1, 2, 3)" or "rgba(1, 2, 3, 0.5)" as {r, g, b, a}; "transparent" has a = 0.
export function parseColor(text) {
  if (text === 'transparent') return { r: 0, g: 0, b: 0, a: 0 };
  const m = /^rgba?\(([^)]+)\)$/.exec(text.trim());
  if (!m) throw new Error(`not a computed colour: ${text}`);
  const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
  return { r, g, b, a };
}

// `top` laid over the opaque `bottom`.
export function over(top, bottom) {
  const mix = (t, u) => t * top.a + u * (1 - top.a);
  return { r: mix(top.r, bottom.r), g: mix(top.g, bottom.g), b: mix(top.b, bottom.b), a: 1 };
}

const channel = (v) => {
  const c = v / 255;
  return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
};
const luminance = (c) => 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);

export function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The backgrounds from the nearest one up to the first opaque one, as computed-colour texts. Runs
// in the page: pass it to evaluate, or call it from code that does.
export function backgroundsOf(el) {
  const out = [];
  for (let at = el; at; at = at.parentElement) {
    const bg = getComputedStyle(at).backgroundColor;
    const alpha = bg.startsWith('rgba') ? Number(bg.slice(5, -1).split(',')[3]) : bg === 'transparent' ? 0 : 1;
    if (alpha > 0) out.push(bg);
    if (alpha >= 1) break;
  }
  if (out.length === 0) out.push('rgb(255, 255, 255)');
  return out;
}

// The one colour that a list from backgroundsOf makes.
export function seenColor(layers) {
  let c = parseColor(layers[layers.length - 1]);
  if (c.a < 1) c = over(c, { r: 255, g: 255, b: 255, a: 1 });
  for (let i = layers.length - 2; i >= 0; i--) c = over(parseColor(layers[i]), c);
  return c;
}

// The contrast of a colour drawn over the given background layers.
export const contrastOver = (color, layers) => {
  const bg = seenColor(layers);
  const fg = parseColor(color);
  return contrast(fg.a < 1 ? over(fg, bg) : fg, bg);
};
