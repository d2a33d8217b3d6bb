import { test } from 'node:test';
import assert from 'node:assert/strict';
import { contrastOver, parseColor } from '../support/contrast.mjs';

// The measure the browser tests judge contrast by, on pairs whose ratios are known.
test('contrast of computed colours, translucent ones laid over what is behind them', () => {
  for (const [color, layers, ratio] of [
    ['rgb(0, 0, 0)', ['rgb(255, 255, 255)'], 21],
    ['rgb(255, 255, 255)', ['rgb(255, 255, 255)'], 1],
    // The old focus ring on white, and the old off switch on a dark card.
    ['rgba(99, 91, 255, 0.35)', ['rgb(255, 255, 255)'], 1.62],
    ['rgb(28, 34, 48)', ['rgb(24, 29, 40)'], 1.06],
    // A translucent layer between the control and the opaque page.
    ['rgb(0, 0, 0)', ['rgba(0, 0, 0, 0.5)', 'rgb(255, 255, 255)'], 5.28],
  ]) {
    assert.ok(Math.abs(contrastOver(color, layers) - ratio) < 0.01, `${color} on ${layers}: ${contrastOver(color, layers)}`);
  }
  assert.deepEqual(parseColor('transparent'), { r: 0, g: 0, b: 0, a: 0 });
  assert.throws(() => parseColor('color(srgb 1 0 0)'));
});
