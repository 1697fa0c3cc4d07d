// The heatmap pane and the tape's filters in the real window against
// tws-sim: what the canvases show is read back from their pixels.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './webdriver.mjs';
import { useDriver, startSim, launchApp } from './support.mjs';

const driver = useDriver();

async function setup(t) {
  const sim = await startSim(['--trade-rate', '80']);
  t.after(() => sim.stop());
  const app = await launchApp(driver(), { simPort: sim.port });
  t.after(() => app.close());
  return app;
}

// In the page: draws what is pending, then reads the newest column's best
// bid and ask cells on the book canvas and the newest trade's circle on the
// trades canvas: { bid, ask, trade: { side, rgba } } as [r, g, b, a].
const READ_LIVE = `
const page = window.__DEPTHGLASS_PAGE__;
page.flush();
const map = page.heatmap, view = map.view, cols = map.columns;
const px = (id, x, y) => Array.from(document.getElementById(id).getContext('2d').getImageData(Math.round(x), Math.floor(y), 1, 1).data);
const last = cols[cols.length - 1];
const end = last.time_ms + 100;
const row = (price) => view.rowTop(Math.round(price / view.tick));
const out = { bid: px('heatmap', view.plotW - 1, row(last.best_bid)), ask: px('heatmap', view.plotW - 1, row(last.best_ask)) };
for (let i = cols.length - 1; i >= 0 && !out.trade; i--) {
  const ts = cols[i].trades;
  if (ts.length) {
    const t = ts[ts.length - 1];
    out.trade = { side: t.side, rgba: px('heatmap-trades', view.plotW - (end - t.time_ms) / 100, row(t.price) + view.rowPx / 2) };
  }
}
return out;`;

test('the Map: the book, the trades, scroll-back and Live, the point of control', { timeout: 90000 }, async (t) => {
  const app = await setup(t);
  await app.connect('msft', 'MSFT');
  await app.waitUntil('a ladder and a tape', (s) => s.ladder.length > 0 && s.tape.length > 5);
  assert.equal(await app.session.execute("return document.getElementById('heatmap-pane').hidden;"), true);

  await (await app.session.find('#heatmap-checkbox')).click();
  await waitFor('heatmap columns with trades', () => app.session.execute(`
    const m = window.__DEPTHGLASS_PAGE__.heatmap;
    return m.view && m.view.plotW > 100 && m.columns.length > 20 && m.columns.some((c) => c.trades.length > 0);`));
  const seen = await app.session.execute(READ_LIVE);
  const [br, bg] = seen.bid;
  const [ar, ag] = seen.ask;
  assert.ok(bg > br + 40, `best bid cell green: ${seen.bid}`);
  assert.ok(ar > ag + 40, `best ask cell red: ${seen.ask}`);
  const [tr, tg, , ta] = seen.trade.rgba;
  assert.ok(ta > 0, `a circle at the newest trade: ${JSON.stringify(seen.trade)}`);
  if (seen.trade.side === 'buy') assert.ok(tg > tr, JSON.stringify(seen.trade));
  if (seen.trade.side === 'sell') assert.ok(tr > tg, JSON.stringify(seen.trade));

  // Dragging to the left goes back in time; Live returns.
  await app.session.execute(`
    const o = document.getElementById('heatmap-overlay');
    const r = o.getBoundingClientRect();
    const ev = (type, x) => o.dispatchEvent(new PointerEvent(type, { bubbles: true, button: 0, pointerId: 1,
      clientX: r.left + x, clientY: r.top + r.height / 2 }));
    ev('pointerdown', 150); ev('pointermove', 20); ev('pointerup', 20);`);
  const back = await waitFor('the scrolled-back window drawn', () => app.session.execute(`
    const m = window.__DEPTHGLASS_PAGE__.heatmap;
    window.__DEPTHGLASS_PAGE__.flush();
    return !m.live && !document.getElementById('heatmap-live').hidden ? { live: m.live } : false;`));
  assert.equal(back.live, false);
  await (await app.session.find('#heatmap-live')).click();
  assert.deepEqual(await app.session.execute(`
    return [window.__DEPTHGLASS_PAGE__.heatmap.live, document.getElementById('heatmap-live').hidden];`), [true, true]);

  // The point of control: the price with the most volume in the session's
  // history as the native side holds it, marked on the axis. Disconnected,
  // so nothing moves while it is compared.
  await (await app.session.find('#connect-btn')).click();
  await app.waitUntil('disconnected', (s) => s.status.startsWith('Disconnected ('));
  const columns = [];
  let from = 0;
  while (from !== null) {
    const block = await app.invoke('get_history', { from_ms: from, to_ms: Date.now() + 60000 });
    columns.push(...block.columns);
    from = block.next_ms;
  }
  const volume = new Map();
  for (const c of columns) for (const tr of c.trades) volume.set(tr.price.toFixed(2), (volume.get(tr.price.toFixed(2)) || 0) + tr.size);
  const most = Math.max(...volume.values());
  const poc = [...volume.entries()].filter(([, v]) => v === most).map(([p]) => Number(p)).sort((a, b) => a - b)[0];
  const drawn = await app.session.execute(`
    const page = window.__DEPTHGLASS_PAGE__, m = page.heatmap, v = m.view;
    page.flush();
    const y = v.rowTop(Math.round(m.profile.poc / v.tick)) + Math.floor(v.rowPx / 2);
    const d = document.getElementById('heatmap-overlay').getContext('2d').getImageData(v.width - 3, y, 1, 1).data;
    return { poc: m.profile.poc, rgb: [d[0], d[1], d[2]], visible: y >= 0 && y < v.height };`);
  assert.equal(drawn.poc.toFixed(2), poc.toFixed(2));
  if (drawn.visible) assert.deepEqual(drawn.rgb, [240, 192, 64]);
});

test('the tape\'s filters: a minimum size, large prints that stand out, every print back when cleared', { timeout: 60000 }, async (t) => {
  const app = await setup(t);
  await app.connect('msft', 'MSFT');
  await app.waitUntil('30 prints', (s) => s.tape.length >= 30);
  const box = await app.session.find('#tas-min-size');
  await box.click();
  await box.sendKeys('300');
  const filtered = await app.snapshot();
  assert.ok(filtered.tape.length > 0);
  assert.ok(filtered.tape.every((r) => Number(r.cells[2]) >= 300), JSON.stringify(filtered.tape.slice(0, 5)));
  const shown = await app.session.execute(`
    const b = document.getElementById('tas-min-size'); b.value = '';
    b.dispatchEvent(new Event('input', { bubbles: true }));
    const l = document.getElementById('tas-large'); l.value = '300';
    l.dispatchEvent(new Event('input', { bubbles: true }));
    return Array.from(document.getElementById('tas-body').rows, (tr) => ({
      size: Number(tr.cells[2].textContent), large: tr.classList.contains('tas-large'),
      weight: getComputedStyle(tr.cells[2]).fontWeight }));`);
  assert.ok(shown.some((r) => r.size < 300), 'small prints are back');
  for (const r of shown) {
    assert.equal(r.large, r.size >= 300, JSON.stringify(r));
    assert.equal(r.weight === '700' || r.weight === 'bold', r.size >= 300, JSON.stringify(r));
  }
});

test('the Map\'s time zoom: ] to 10 s per pixel shows the span of the step with cells of that step, get_history answers at the step, the step is kept', { timeout: 90000 }, async (t) => {
  const app = await setup(t);
  await app.connect('msft', 'MSFT');
  await (await app.session.find('#heatmap-checkbox')).click();
  await waitFor('heatmap columns', () => app.session.execute(`
    const m = window.__DEPTHGLASS_PAGE__.heatmap;
    return m.view && m.view.plotW > 100 && m.columns.length > 5;`));
  const zoomed = await app.session.execute(`
    for (let i = 0; i < 6; i++) document.dispatchEvent(new KeyboardEvent('keydown', { key: ']', bubbles: true }));
    const m = window.__DEPTHGLASS_PAGE__.heatmap;
    return { step: m.stepMs, span: m.view.spanMs, plotW: m.view.plotW };`);
  assert.deepEqual([zoomed.step, zoomed.span], [10000, zoomed.plotW * 10000]);
  // The live cells come at the step, the cell in progress about once a second.
  await waitFor('cells of 10 s', () => app.session.execute(`
    const cols = window.__DEPTHGLASS_PAGE__.heatmap.columns;
    return cols.length > 0 && cols.every((c) => c.res_ms === 10000);`), { timeout: 20000 });
  const block = await app.invoke('get_history', { from_ms: 0, to_ms: Date.now() + 60000, step_ms: 10000 });
  assert.equal(block.step_ms, 10000);
  assert.ok(block.columns.length > 0 && block.columns.every((c) => c.res_ms === 10000 && c.time_ms % 10000 === 0));
  // The step is kept for the next start.
  assert.equal((await app.invoke('get_settings', {})).heatmap_time_step_ms, 10000);
});

// A stock under $1 (the simulator's ZXZZT, market rule 239): the map is
// gridded at $0.0001 from its rule, its sub-penny prices in rows of their
// own, and the hover names prices with four decimals.
test('the Map of a stock under $1 is on its market rule\'s $0.0001 grid', { timeout: 90000 }, async (t) => {
  const app = await setup(t);
  await app.connect('zxzzt', 'ZXZZT');
  await app.waitUntil('a ladder', (s) => s.ladder.length > 0);
  await (await app.session.find('#heatmap-checkbox')).click();
  await waitFor('heatmap columns', () => app.session.execute(`
    const m = window.__DEPTHGLASS_PAGE__.heatmap;
    return m.view && m.view.plotW > 100 && m.columns.length > 5;`));
  const seen = await app.session.execute(`
    const page = window.__DEPTHGLASS_PAGE__, m = page.heatmap, v = m.view;
    page.flush();
    const last = m.columns[m.columns.length - 1];
    const rows = new Set(last.bids.map(([p]) => Math.round(p / v.tick)));
    const y = v.rowTop(Math.round(last.best_bid / v.tick)) + Math.floor(v.rowPx / 2);
    const o = document.getElementById('heatmap-overlay');
    const r = o.getBoundingClientRect();
    o.dispatchEvent(new PointerEvent('pointermove', { bubbles: true, pointerId: 1,
      clientX: r.left + v.plotW - 2, clientY: r.top + y }));
    return { tick: v.tick, bid: last.best_bid, levels: last.bids.length, rows: rows.size,
             hover: document.getElementById('heatmap-hover').textContent };`);
  assert.equal(seen.tick, 0.0001);
  assert.ok(seen.bid > 0 && seen.bid < 1, JSON.stringify(seen));
  assert.equal(seen.rows, seen.levels, `each level a row of its own: ${JSON.stringify(seen)}`);
  assert.match(seen.hover, / 0\.\d{4} /, JSON.stringify(seen));
});
