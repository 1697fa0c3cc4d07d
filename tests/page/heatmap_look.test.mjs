// The Map pane looks as the pictures of a recording do: its colours, palette,
// size scale and bubble radii are those of tests/support/heatmap_look.json,
// which the picture's own test (picture_test, HeatmapLook) holds its look to.
// A change to one side's look fails here or there until both agree.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { loadPage } from './harness.mjs';

const look = JSON.parse(readFileSync(new URL('../support/heatmap_look.json', import.meta.url), 'utf8'));

test('heatmap look: the pane draws with the colours, scale and radii the pictures use', async () => {
  const page = await loadPage();
  const { PALETTE, STEPS, ColorScale } = page.window.Depthglass.heatmapModel;
  const { COLORS, radiusOf } = page.window.Depthglass.heatmapView;
  // Copied out of the page's realm, so that deepEqual compares plain values.
  assert.deepEqual(JSON.parse(JSON.stringify(COLORS)), look.colors);
  assert.deepEqual(JSON.parse(JSON.stringify(PALETTE)), look.palette);
  assert.equal(STEPS, look.palette.bid.length);

  const scale = new ColorScale();
  assert.equal(scale.percentile, look.scale_percentile);
  for (const [size, ref, step] of look.steps) {
    scale.reference = ref;
    assert.equal(scale.step(size), step, `step of ${size} against ${ref}`);
  }
  for (const [sizes, reference] of look.percentiles) {
    const fresh = new ColorScale();
    fresh.reset([{ bids: sizes.map((s, i) => [i, s]), asks: [] }]);
    assert.equal(fresh.reference, reference, `reference of [${sizes}]`);
  }
  for (const [size, radius] of look.radii) {
    assert.ok(Math.abs(radiusOf(size) - radius) < 1e-9, `radius of ${size}: ${radiusOf(size)}`);
  }
});
