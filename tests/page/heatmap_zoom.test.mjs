// The map's time step and clock on fake surfaces: the steps by key and by
// Shift+wheel and what each shows, the cells of a coarse step (the cell in
// progress redrawn in place), scroll-back at a coarse step, and the time
// axis's round times in the exchange's zone or local time.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, settle, deferred } from './harness.mjs';
import { fakeSurface } from './fake_canvas.mjs';

// A 300 px plot beside the profile strip and the price axis.
const PANE = { width: 300 + 60 + 58, height: 120 + 16 };

function cell(time_ms, res_ms, { bids = [[9.99, 500]], asks = [[10.01, 400]], trades = [], partial = false } = {}) {
  return { time_ms, tick: 0.01, res_ms, partial, best_bid: bids[0][0], best_ask: asks[0][0], bids, asks, trades, mark: null };
}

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
  page.layers = () => ({ book: surfaces[0], trades: surfaces[1], overlay: surfaces[2] });
  return page;
}

const emptyBlock = { first_ms: null, last_ms: null, tick: 0.01, next_ms: null, columns: [] };

test('[ and ] and Shift+wheel step through 100 ms .. 60 s per pixel; each step spans its time; the plain wheel stays the price zoom', async () => {
  const page = await mapPage({ state: { heatmap: true, symbol: 'AAPL', connected: true, state: 'live' },
    responders: { get_history: () => emptyBlock } });
  const map = page.map();
  const key = (k) => page.window.document.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: k, bubbles: true }));
  const spans = [];
  for (let i = 0; i < 9; i++) {
    spans.push([map.stepMs, map.view.spanMs]);
    key(']');
  }
  assert.deepEqual(spans.map(([s]) => s), [100, 250, 500, 1000, 2000, 5000, 10000, 30000, 60000]);
  // At 10 s per pixel the 300 px plot covers 50 minutes.
  assert.deepEqual(spans[6], [10000, 50 * 60 * 1000]);
  assert.equal(map.stepMs, 60000, 'stays at the coarsest');
  // Each change told the native side (and so the settings), once.
  assert.deepEqual(page.sent('set_heatmap').slice(-2).map((c) => c.args), [{ enabled: true, step_ms: 30000 }, { enabled: true, step_ms: 60000 }]);

  const overlay = page.$('heatmap-overlay');
  const wheel = (deltaY, shiftKey) => overlay.dispatchEvent(new page.window.WheelEvent('wheel', { deltaY, shiftKey, bubbles: true, cancelable: true }));
  wheel(-100, true);
  assert.equal(map.stepMs, 30000, 'Shift+wheel up: finer');
  wheel(100, true);
  assert.equal(map.stepMs, 60000);
  const zoom = map.view.zoom;
  wheel(-100, false);
  assert.equal(map.stepMs, 60000, 'the plain wheel leaves the time step');
  assert.notEqual(map.view.zoom, zoom);
  key('[');
  assert.equal(map.stepMs, 30000);
});

test('the step comes from get_state; columns of another step are dropped; the cell in progress is redrawn in place as a full redraw would draw it', async () => {
  const page = await mapPage({ state: { heatmap: true, heatmap_step_ms: 1000, symbol: 'AAPL', connected: true, state: 'live' },
    responders: { get_history: () => emptyBlock } });
  const map = page.map();
  assert.equal(map.stepMs, 1000);
  assert.deepEqual(page.sent('set_heatmap')[0].args, { enabled: true, step_ms: 1000 });
  page.emit('heatmap-column', { ...cell(5000, 1000), res_ms: undefined });  // a 100 ms column, sent before the change
  assert.equal(map.columns.length, 0);

  const t = (time_ms, size, side) => ({ time_ms, price: 10.01, size, side });
  for (let s = 100; s < 130; s++) page.emit('heatmap-column', cell(s * 1000, 1000, { trades: [t(s * 1000 + 10, 400, 'buy')] }));
  await settle();
  page.window.__DEPTHGLASS_PAGE__.flush();
  // The cell in progress twice: a bigger book and a merged trade.
  page.emit('heatmap-column', cell(130000, 1000, { bids: [[9.99, 800]], trades: [t(130010, 300, 'sell')], partial: true }));
  page.window.__DEPTHGLASS_PAGE__.flush();
  page.emit('heatmap-column', cell(130000, 1000, { bids: [[9.99, 2000], [9.98, 900]], trades: [t(130010, 9000, 'sell')], partial: true }));
  page.window.__DEPTHGLASS_PAGE__.flush();
  assert.equal(map.columns.length, 31, 'one column per cell');
  const { book, trades } = page.layers();
  const drawn = { book: book.snapshot(), trades: trades.snapshot() };
  assert.ok(trades.ops.some((op) => op[0] === 'withClip'), 'redrawn in place, not whole');
  // A full redraw of the same columns gives the same pixels.
  map.view.redraw(map.columns, map.view.liveEnd(map.columns[map.columns.length - 1]));
  assert.deepEqual(book.snapshot(), drawn.book);
  assert.deepEqual(trades.snapshot(), drawn.trades);
});

test('scroll-back at a coarse step asks get_history at that step for the window it shows', async () => {
  const asked = [];
  const page = await mapPage({ state: { heatmap: true, heatmap_step_ms: 60000, symbol: 'AAPL', connected: true, state: 'live' },
    responders: {
      get_history: (args) => {
        const d = deferred();
        asked.push({ args, d });
        return d.promise;
      },
    },
  });
  const map = page.map();
  const hour = 3600000;
  page.emit('heatmap-column', cell(10 * hour, 60000, { partial: true }));
  assert.equal(asked.length, 1);
  assert.equal(asked[0].args.step_ms, 60000);
  // The live window behind the edge: 300 min of 60 s cells.
  assert.ok(asked[0].args.from_ms <= 10 * hour - 300 * 60000, JSON.stringify(asked[0].args));
  asked[0].d.resolve({ ...emptyBlock, first_ms: 4 * hour, step_ms: 60000 });
  await settle();
  map.scrollTo(6 * hour);
  page.window.__DEPTHGLASS_PAGE__.flush();
  assert.equal(asked.length, 2);
  const { from_ms, to_ms, step_ms } = asked[1].args;
  assert.equal(step_ms, 60000);
  assert.ok(from_ms <= 6 * hour - 300 * 60000 && to_ms >= 6 * hour, JSON.stringify(asked[1].args));
  asked[1].d.resolve({ from_ms, to_ms, first_ms: 4 * hour, last_ms: 10 * hour, tick: 0.01, next_ms: null, step_ms: 60000,
    columns: [cell(4 * hour, 60000, { bids: [[12.0, 800]], asks: [[12.02, 800]] })] });
  await settle();
  page.window.__DEPTHGLASS_PAGE__.flush();
  const { PALETTE } = page.window.Depthglass.heatmapModel;
  assert.ok(PALETTE.bid.includes(page.layers().book.pixel(map.view.plotW - 1, map.view.rowTop(1200))));
});

test('time labels fall on round times of the step, in the exchange zone by default or local time', async () => {
  const page = await loadPage();
  const { MapClock } = page.window.Depthglass.heatmapTime;
  const ny = new MapClock('America/New_York');
  // 2024-03-08 14:30 UTC is 09:30 in New York (EST, UTC-5).
  const open = Date.UTC(2024, 2, 8, 14, 30);
  const cases = [
    // step, from, to, first labels
    [100, open + 1500, open + 40000, ['09:30:10', '09:30:20', '09:30:30']],
    [1000, open, open + 5 * 60000, ['09:30', '09:31', '09:32']],
    [10000, open - 60000, open + 50 * 60000, ['09:30', '09:40', '09:50', '10:00']],
    [60000, open, open + 6.5 * 3600000, ['10:00', '11:00', '12:00']],
  ];
  for (const [step, from, to, first] of cases) {
    const labels = ny.labels(from, to, step);
    assert.deepEqual(Array.from(labels.slice(0, first.length), (l) => l.text), first, `step ${step}`);
    // At least 56 px apart, on round multiples of their interval.
    for (let i = 1; i < labels.length; i++) assert.ok((labels[i].time - labels[i - 1].time) / step >= 56);
  }
  // Summer time: 2024-07-08 13:30 UTC is 09:30 EDT.
  assert.equal(ny.label(Date.UTC(2024, 6, 8, 13, 30), false), '09:30');
  // An unknown zone name falls back to New York's; null is the machine's own.
  assert.equal(new MapClock('Not/AZone').zone, 'America/New_York');
  const local = new MapClock(null);
  const d = new Date(open);
  assert.equal(local.label(open, true), [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':'));
});

test('the time axis is drawn under the plot in the zone the settings choose, and the hover text uses it', async () => {
  const page = await mapPage({ state: { heatmap: true, heatmap_step_ms: 10000, time_zone: 'exchange', symbol: 'AAPL', connected: true, state: 'live' },
    responders: { get_history: () => emptyBlock } });
  const open = Date.UTC(2024, 2, 8, 14, 30);
  page.emit('company-info', { long_name: 'APPLE INC', industry: '', category: '', time_zone: 'America/Chicago' });
  page.emit('heatmap-column', cell(open, 10000));
  await settle();
  page.window.__DEPTHGLASS_PAGE__.flush();
  const { overlay } = page.layers();
  const map = page.map();
  const labels = overlay.texts.filter((t) => t.y > map.view.height).map((t) => t.s);
  // The 50 minutes up to 08:30 Chicago time, every 10 minutes.
  assert.deepEqual(labels, ['07:50', '08:00', '08:10', '08:20', '08:30']);
  map.setZoneMode('local');
  page.window.__DEPTHGLASS_PAGE__.flush();
  const move = new page.window.MouseEvent('pointermove', { clientX: map.view.plotW - 1, clientY: 5, bubbles: true });
  page.$('heatmap-overlay').dispatchEvent(move);
  const d = new Date(open);
  assert.ok(page.text('heatmap-hover').startsWith(String(d.getHours()).padStart(2, '0') + ':'), page.text('heatmap-hover'));
});

test('back-filled trades show before the book, and a mark says where the book begins', async () => {
  const asked = [];
  const page = await mapPage({ state: { heatmap: true, heatmap_step_ms: 10000, time_zone: 'exchange', symbol: 'AAPL', connected: true, state: 'live' },
    responders: {
      get_history: (args) => {
        asked.push(args);
        return { from_ms: args.from_ms, to_ms: args.to_ms, first_ms: start, last_ms: connect, book_from_ms: connect, tick: 0.01, next_ms: null, step_ms: 10000,
          columns: [{ time_ms: start, res_ms: 10000, best_bid: null, best_ask: null, bids: [], asks: [], mark: null,
            trades: [{ time_ms: start, price: 10.0, size: 5000, side: 'buy', backfill: true }] }] };
      },
    },
  });
  const map = page.map();
  // 09:20 New York: the back-fill begins ten minutes before the connect.
  const connect = Date.UTC(2024, 2, 8, 14, 30, 15);
  const start = connect - 10 * 60000;
  page.emit('company-info', { long_name: 'APPLE INC', industry: '', category: '', time_zone: 'America/New_York' });
  page.emit('heatmap-column', cell(connect, 10000));
  await settle();
  page.window.__DEPTHGLASS_PAGE__.flush();
  assert.equal(asked.length, 1);
  const { overlay, trades } = page.layers();
  const x = map.view.xAt(connect, connect + 10000);
  const mark = overlay.texts.find((t) => t.s.startsWith('book from'));
  assert.ok(mark, JSON.stringify(overlay.texts));
  assert.equal(mark.s, 'book from 09:30:15');
  assert.ok(Math.abs(mark.x - (x + 4)) <= 1 || Math.abs(mark.x - (x - 4)) <= 1, `mark at ${mark.x}, book at ${x}`);
  // The back-filled print is a circle at its own time, left of the mark.
  const circles = trades.ops.filter((op) => op[0] === 'circle');
  assert.ok(circles.some((op) => op[1] < x - 50), JSON.stringify(circles));
});
