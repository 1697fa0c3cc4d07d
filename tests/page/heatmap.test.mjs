// The heatmap pane on fake surfaces: what is drawn where, that a live tick
// draws only the new column (and ends up as a full redraw would), the Map
// switch, scroll-back with get_history, Live, the volume profile and the
// readout under the cursor.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, settle, deferred } from './harness.mjs';
import { fakeSurface } from './fake_canvas.mjs';

// A 40 x 40 px plot beside the 60 px profile strip and the 58 px axis, over the 16 px time axis.
const PANE = { width: 40 + 60 + 58, height: 40 + 16 };

function column(time_ms, { bids = [[9.99, 500], [9.98, 200]], asks = [[10.01, 400], [10.02, 100]], trades = [], mark = null,
  best_bid = bids.length ? bids[0][0] : null, best_ask = asks.length ? asks[0][0] : null } = {}) {
  return { time_ms, tick: 0.01, best_bid, best_ask, bids, asks, trades, mark };
}

function trade(time_ms, price, size, side) {
  return { time_ms, price, size, side };
}

// A page whose heatmap draws on fake surfaces of the PANE size.
async function mapPage(options = {}) {
  const surfaces = [];
  const page = await loadPage({
    ...options,
    afterScripts(window) {
      window.Depthglass.heatmap.hooks.createSurface = () => {
        const s = fakeSurface();
        surfaces.push(s);
        return s;
      };
      window.Depthglass.heatmap.hooks.measure = () => PANE;
    },
  });
  page.map = () => page.window.__DEPTHGLASS_PAGE__.heatmap;
  // A fixed zoom (3 px a tick): fitting the zoom to the book has its own test.
  if (page.map().view) page.map().view.fit = () => false;
  page.layers = () => ({ book: surfaces[0], trades: surfaces[1], overlay: surfaces[2] });
  return page;
}

function standalone(page, { rowPx = 2 } = {}) {
  const { HeatmapView, ZOOMS } = page.window.Depthglass.heatmapView;
  const layers = { book: fakeSurface(), trades: fakeSurface(), overlay: fakeSurface() };
  const view = new HeatmapView(layers);
  view.setSize(PANE.width, PANE.height);
  view.zoom = ZOOMS.indexOf(rowPx);
  view.centre = 1000;  // 10.00
  // A fixed colour scale: the scale has its own test.
  view.scale.reference = 1000;
  view.scale.reset = () => {};
  return { view, layers };
}

test('a live tick moves the image and draws only the new column; the result is a full redraw\'s', async () => {
  const page = await loadPage();
  const columns = [
    column(1000, { trades: [trade(950, 10.0, 300, 'buy')] }),
    column(1100),
    column(1200, { trades: [trade(1150, 9.99, 2500, 'sell'), trade(1190, 10.01, 100, '')] }),
    column(1500, { bids: [[10.0, 900]], asks: [[10.02, 50]] }),  // 300 ms later: the gap holds the column before
    column(1600, { bids: [], asks: [], mark: 'reset' }),
    column(1700, { bids: [[9.97, 5000]], asks: [[10.03, 10]], trades: [trade(1700, 10.03, 40000, 'buy')] }),
  ];
  const inc = standalone(page);
  const { HeatmapView } = page.window.Depthglass.heatmapView;
  inc.view.redraw(columns.slice(0, 1), inc.view.liveEnd(columns[0]));
  const plotW = inc.view.plotW;
  for (let i = 1; i < columns.length; i++) {
    const before = inc.layers.book.ops.length;
    assert.equal(inc.view.append(columns[i], columns[i - 1]), true);
    const shift = Math.round((columns[i].time_ms - columns[i - 1].time_ms) / 100);
    const ops = inc.layers.book.ops.slice(before);
    assert.deepEqual(ops[0], ['shift', -shift]);
    for (const op of ops.slice(1)) {
      assert.equal(op[0], 'fillRect');
      assert.ok(op[1] >= plotW - shift, `column ${i}: drew at x=${op[1]}, outside the new strip`);
    }
  }
  const full = standalone(page);
  full.view.redraw(columns, full.view.liveEnd(columns[columns.length - 1]));
  assert.deepEqual(inc.layers.book.snapshot(), full.layers.book.snapshot());
  assert.deepEqual(inc.layers.trades.snapshot(), full.layers.trades.snapshot());

  // What is where: the newest column at the right edge, its bid in the
  // bid hue at its row, the reset mark a line at its column, the trade a
  // circle of the buy colour centred on its price.
  const { PALETTE } = page.window.Depthglass.heatmapModel;
  const { COLORS } = page.window.Depthglass.heatmapView;
  const rowOf = (price) => inc.view.rowTop(Math.round(price / 0.01));
  const book = full.layers.book;
  assert.ok(PALETTE.bid.includes(book.pixel(plotW - 1, rowOf(9.97))));
  assert.ok(PALETTE.ask.includes(book.pixel(plotW - 1, rowOf(10.03))));
  assert.equal(book.pixel(plotW - 2, 0), COLORS.marks.reset);
  assert.equal(book.pixel(plotW - 1, rowOf(10.03) + 1), COLORS.bestAsk);  // the best ask line (row's middle)
  assert.equal(full.layers.trades.pixel(plotW - 1, rowOf(10.03) + 1), COLORS.trade.buy);
  // The 40,000-share print is the largest circle; the 100-share one the smallest.
  const radii = full.layers.trades.ops.filter((o) => o[0] === 'circle').map((o) => o[3]);
  assert.equal(Math.max(...radii), page.window.Depthglass.heatmapView.MAX_RADIUS);
  assert.equal(Math.min(...radii), page.window.Depthglass.heatmapView.radiusOf(100));
});

test('the zoom fits the prices the book holds into about two thirds of the pane', async () => {
  const page = await loadPage();
  const { view } = standalone(page);
  const cases = [
    // [levels a side around 10.00, pixels a tick]
    [1, 8],   // 9.99 .. 10.01: 3 rows
    [5, 2],   // 9.95 .. 10.05: 11 rows
    [20, 1],  // more rows than pixels: the closest zoom
  ];
  for (const [n, rowPx] of cases) {
    const bids = Array.from({ length: n }, (_, i) => [10 - 0.01 * (i + 1), 100]);
    const asks = Array.from({ length: n }, (_, i) => [10 + 0.01 * (i + 1), 100]);
    view.fit(column(0, { bids, asks }));
    assert.equal(view.rowPx, rowPx, `${n} levels a side`);
  }
});

test('colour scale: logarithmic against a high percentile, one huge order does not wash the rest out', async () => {
  const page = await loadPage();
  const { ColorScale, STEPS } = page.window.Depthglass.heatmapModel;
  const scale = new ColorScale({ window: 10, every: 1 });
  const sizes = [];
  for (let i = 1; i <= 99; i++) sizes.push([10 + i * 0.01, i * 10]);  // 10 .. 990 shares
  scale.observe({ bids: [...sizes, [9, 5000000]], asks: [] });
  assert.ok(scale.reference < 1000, `reference ${scale.reference}`);
  const cases = [
    [0, -1], [null, -1],
    [5000000, STEPS - 1], [990, STEPS - 1],
  ];
  for (const [size, step] of cases) assert.equal(scale.step(size), step, String(size));
  // Ordinary sizes keep apart on the scale.
  assert.ok(scale.step(10) < scale.step(100) && scale.step(100) < scale.step(500));
  assert.ok(scale.step(10) >= 0);
});

test('volume profile: stacked by side, the point of control at the most volume, the lower price on a tie', async () => {
  const page = await loadPage();
  const { VolumeProfile } = page.window.Depthglass.heatmapModel;
  const profile = new VolumeProfile();
  profile.load({ tick: 0.01, levels: [[10.0, 100, 50, 0], [10.01, 0, 150, 0]], poc: 10.0 });
  assert.equal(profile.poc, 10.0);  // 150 each: the lower price
  profile.addTrade(trade(0, 10.01, 1, 'buy'));
  assert.equal(profile.poc.toFixed(2), '10.01');
  profile.addTrade(trade(0, 10.02, 500, ''));
  assert.equal(profile.poc.toFixed(2), '10.02');
  assert.deepEqual({ ...profile.at(1001) }, { buy: 1, sell: 150, other: 0 });
  assert.deepEqual({ ...profile.at(1002) }, { buy: 0, sell: 0, other: 500 });
});

test('the Map switch: box and m key send set_heatmap, show the pane, and hide it again', async () => {
  const page = await mapPage();
  assert.equal(page.$('heatmap-pane').hidden, true);
  assert.equal(page.$('main-content').classList.contains('with-map'), false);
  page.$('heatmap-checkbox').click();
  assert.equal(page.$('heatmap-pane').hidden, false);
  assert.equal(page.$('main-content').classList.contains('with-map'), true);
  page.$('symbol-input').blur();
  page.key('m');
  assert.equal(page.$('heatmap-pane').hidden, true);
  assert.equal(page.$('heatmap-checkbox').checked, false);
  // The symbol box keeps its keys.
  page.$('symbol-input').focus();
  page.key('m', { target: page.$('symbol-input') });
  assert.equal(page.$('heatmap-pane').hidden, true);
  assert.deepEqual(page.sent('set_heatmap').map((c) => c.args), [{ enabled: true, step_ms: 100 }, { enabled: false, step_ms: 100 }]);

  // Remembered on the native side: get_state says on, the page shows it
  // and asks again (which brings it the profile).
  const again = await mapPage({ state: { heatmap: true } });
  assert.equal(again.$('heatmap-pane').hidden, false);
  assert.deepEqual(again.sent('set_heatmap').map((c) => c.args), [{ enabled: true, step_ms: 100 }]);
});

test('live columns are drawn, scroll-back fetches the window in blocks, Live returns', async () => {
  const blocks = [];
  const page = await mapPage({
    state: { heatmap: true, symbol: 'AAPL', connected: true, state: 'live' },
    responders: {
      get_history: (args) => {
        const d = deferred();
        blocks.push({ args, d });
        return d.promise;
      },
    },
  });
  const map = page.map();
  for (let t = 100000; t <= 110000; t += 100) page.emit('heatmap-column', column(t));
  // The first column asked once for the window behind it.
  assert.equal(blocks.length, 1);
  assert.ok(blocks[0].args.to_ms < 100000);
  blocks[0].d.resolve({ from_ms: 0, to_ms: 0, first_ms: 50000, last_ms: 110000, tick: 0.01, next_ms: null, columns: [] });
  await settle();

  const { book } = page.layers();
  const plotW = map.view.plotW;
  const { PALETTE } = page.window.Depthglass.heatmapModel;
  const bidRow = map.view.rowTop(999);
  assert.ok(PALETTE.bid.includes(book.pixel(plotW - 1, bidRow)));

  // Back to 60 s: older than the page keeps, so asked for, in two blocks.
  map.scrollTo(60000);
  page.window.__DEPTHGLASS_PAGE__.flush();
  assert.equal(map.live, false);
  assert.equal(page.$('heatmap-live').hidden, false);
  assert.equal(blocks.length, 2);
  const { from_ms, to_ms } = blocks[1].args;
  assert.ok(from_ms <= 60000 - plotW * 100 && to_ms >= 60000, JSON.stringify(blocks[1].args));
  const old = (t) => column(t, { bids: [[12.0, 800]], asks: [[12.02, 800]] });
  blocks[1].d.resolve({ from_ms, to_ms, first_ms: 50000, last_ms: 110000, tick: 0.01, next_ms: 57000,
    columns: [old(50000), old(56000)] });
  await settle();
  assert.equal(blocks.length, 3);
  assert.equal(blocks[2].args.from_ms, 57000);
  blocks[2].d.resolve({ from_ms: 57000, to_ms, first_ms: 50000, last_ms: 110000, tick: 0.01, next_ms: null,
    columns: [old(58000)] });
  await settle();
  page.window.__DEPTHGLASS_PAGE__.flush();
  // The fetched window is drawn: its 12.00 bid, on an axis that went to it.
  assert.ok(PALETTE.bid.includes(book.pixel(plotW - 1, map.view.rowTop(1200))));

  // New columns while back there are kept, not drawn; Live draws them.
  page.emit('heatmap-column', column(110100, { bids: [[9.95, 700]], asks: [[10.05, 700]] }));
  assert.ok(PALETTE.bid.includes(book.pixel(plotW - 1, map.view.rowTop(1200))));
  page.$('heatmap-live').click();
  page.window.__DEPTHGLASS_PAGE__.flush();
  assert.equal(map.live, true);
  assert.equal(page.$('heatmap-live').hidden, true);
  // (the cell's bottom row: the best bid's jump is a line through the rest)
  assert.ok(PALETTE.bid.includes(book.pixel(plotW - 1, map.view.rowTop(995) + map.view.rowPx - 1)));
});

test('volume profile in its own strip beside the book, never over a column; the readout under the cursor', async () => {
  const page = await mapPage({ state: { heatmap: true, symbol: 'AAPL', connected: true, state: 'live' },
    responders: { get_history: () => ({ first_ms: null, last_ms: null, tick: 0.01, next_ms: null, columns: [] }) } });
  page.emit('volume-profile', { tick: 0.01, levels: [[9.99, 300, 100, 0], [10.01, 100, 100, 0]], poc: 9.99 });
  page.emit('heatmap-column', column(200000, { bids: [[9.99, 1200]], trades: [trade(200000, 10.01, 300, 'buy')] }));
  await settle();
  page.window.__DEPTHGLASS_PAGE__.flush();
  const map = page.map();
  assert.equal(map.profile.poc.toFixed(2), '10.01');  // 400 + 300 buy, past 9.99's 400
  const { overlay } = page.layers();
  const { COLORS, PROFILE_W } = page.window.Depthglass.heatmapView;
  const plotW = map.view.plotW;
  const mid = (k) => map.view.rowTop(k) + Math.floor(map.view.rowPx / 2);
  assert.equal(overlay.pixel(plotW + 2, mid(1001)), COLORS.poc);
  assert.ok(overlay.texts.some((t) => t.s === '10.01' && t.color !== COLORS.axisText), 'the POC price is labelled');
  // Nothing of the profile over the plot.
  const profileColors = new Set([...Object.values(COLORS.profile), COLORS.poc]);
  for (let y = 0; y < map.view.height; y++) {
    for (let x = 0; x < plotW; x++) assert.ok(!profileColors.has(overlay.pixel(x, y)), `the profile covers the book at ${x},${y}`);
  }
  // Bars stack buy then sell from the strip's left edge, the POC's the longest.
  const w = map.view.profileW;
  const row = (k) => [...Array(PROFILE_W).keys()].map((x) => overlay.pixel(plotW + x, map.view.rowTop(k)));  // under the POC line
  const count = (k, part) => row(k).filter((c) => c === COLORS.profile[part]).length;
  assert.deepEqual([count(1001, 'buy'), count(999, 'buy'), count(999, 'sell')],
    [Math.round((400 / 500) * w), Math.round((300 / 500) * w), Math.round((100 / 500) * w)]);
  assert.equal(overlay.pixel(plotW + 1, mid(999)), COLORS.profile.buy);

  const move = new page.window.MouseEvent('pointermove', { clientX: plotW - 1, clientY: map.view.rowTop(999), bubbles: true });
  page.$('heatmap-overlay').dispatchEvent(move);
  assert.match(page.text('heatmap-hover'), /^\d\d:\d\d:\d\d\.\d {2}9\.99 {2}bid 1,200$/);
});
