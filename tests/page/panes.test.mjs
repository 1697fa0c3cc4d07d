// The borders between the ladder, the map and the tape: the kept widths laid
// out at start, a drag that sets a pane's width inside what leaves the others
// their room and is kept (set_layout), and a double click back to the layout.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, settle } from './harness.mjs';

// jsdom lays nothing out: the panes get the boxes a 1100 px wide main area
// would give them (ladder 0..480, map 480..780, tape 780..1100).
function layOut(page) {
  const box = (left, width) => () => ({ left, right: left + width, width, top: 0, bottom: 500, height: 500 });
  page.$('main-content').getBoundingClientRect = box(0, 1100);
  page.$('book-container').getBoundingClientRect = box(0, 480);
  page.$('tas-panel').getBoundingClientRect = box(780, 320);
}

function drag(page, id, ...xs) {
  const border = page.$(id);
  const at = (type, x) => border.dispatchEvent(new page.window.MouseEvent(type, { bubbles: true, button: 0, clientX: x }));
  at('pointerdown', xs[0]);
  for (const x of xs) at('pointermove', x);
  at('pointerup', xs[xs.length - 1]);
}

test('panes: the kept widths at start, none at a first start', async () => {
  const first = await loadPage();
  const style = (page, name) => page.$('main-content').style.getPropertyValue(name);
  assert.equal(style(first, '--ladder-width'), '');
  assert.equal(style(first, '--tape-width'), '');
  const kept = await loadPage({ settings: { window: { width: 1400, height: 800, maximized: false, ladder_width: 420, tape_width: 260 } } });
  assert.equal(style(kept, '--ladder-width'), '420px');
  assert.equal(style(kept, '--tape-width'), '260px');
  assert.equal(kept.sent('set_layout').length, 0);
  // A width out of range from a hand-edited file is the layout's own.
  const odd = await loadPage({ settings: { window: { ladder_width: 5, tape_width: '300' } } });
  assert.equal(style(odd, '--ladder-width'), '');
  assert.equal(style(odd, '--tape-width'), '');
});

test('panes: dragging a border sets the width, kept inside the other panes\' room, and saves it once', async () => {
  const page = await loadPage();
  // The Map's switch puts the map between them (heatmap.js).
  page.$('main-content').classList.add('with-map');
  layOut(page);
  drag(page, 'tape-border', 780, 700, 640);
  assert.equal(page.$('main-content').style.getPropertyValue('--tape-width'), '460px');
  // The ladder as far right as the tape (320 px as laid out) and the map's
  // 160 px let it.
  drag(page, 'ladder-border', 480, 900);
  assert.equal(page.$('main-content').style.getPropertyValue('--ladder-width'), '620px');
  // The tape never narrower than 200 px.
  drag(page, 'tape-border', 780, 1090);
  await settle();
  assert.deepEqual(page.sent('set_layout').map((c) => c.args), [
    { ladder_width: 0, tape_width: 460 },
    { ladder_width: 620, tape_width: 460 },
    { ladder_width: 620, tape_width: 200 },
  ]);
  // A double click gives the pane back to the layout.
  page.$('ladder-border').dispatchEvent(new page.window.MouseEvent('dblclick', { bubbles: true }));
  await settle();
  assert.equal(page.$('main-content').style.getPropertyValue('--ladder-width'), '');
  assert.deepEqual(page.sent('set_layout').at(-1).args, { ladder_width: 0, tape_width: 200 });
  assert.deepEqual(page.consoleErrors, []);
});
