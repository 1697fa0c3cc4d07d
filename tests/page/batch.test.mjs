// Batches as the shell sends them: data drawn once per animation frame, in
// the order the events arrived relative to state changes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, deferred, level, depthPayload, trade } from './harness.mjs';

const ladder = (bid, ask, count = 1) => depthPayload({
  bids: [level(bid, [['ARCA', 100]])], asks: [level(ask, [['NSDQ', 200]])],
  best_bid: bid, best_ask: ask, spread: ask - bid, update_count: count,
});

// Child-list and text changes under the ladder, the tape and the status
// line, in the order they happened, named by what changed.
function recordChanges(page) {
  const seen = [];
  const name = (node) => {
    for (const [id, label] of [['book-table', 'ladder'], ['tas-body', 'tape'], ['status-text', 'status']]) {
      const el = page.$(id);
      if (node === el || el.contains(node)) return label;
    }
    return null;
  };
  const observer = new page.window.MutationObserver((records) => {
    for (const r of records) {
      const label = name(r.target);
      if (label && seen[seen.length - 1] !== label) seen.push(label);
    }
  });
  observer.observe(page.document.body, { childList: true, subtree: true, characterData: true });
  return () => {
    for (const r of observer.takeRecords()) {
      const label = name(r.target);
      if (label && seen[seen.length - 1] !== label) seen.push(label);
    }
    observer.disconnect();
    return seen;
  };
}

test('a batch of trades and a depth-update is drawn in the next frame, all of it, one insertion each', async () => {
  const page = await loadPage({ state: { symbol: 'AAPL', connected: true, state: 'live' } });
  const records = [];
  const observer = new page.window.MutationObserver((list) => records.push(...list));
  observer.observe(page.$('book-body'), { childList: true });
  observer.observe(page.$('tas-body'), { childList: true });

  page.dispatch([
    ['trade-update', trade(10.0, { time: '10:00:01' })],
    ['depth-update', ladder(9.99, 10.01, 1)],
    ['trade-update', trade(10.01, { time: '10:00:02' })],
    ['depth-update', ladder(10.0, 10.02, 2)],
    ['trade-update', trade(9.98, { time: '10:00:03' })],
  ]);
  // Nothing is drawn while the batch runs.
  assert.equal(page.ladderRows().length, 0);
  assert.equal(page.tapeRows().length, 0);

  await page.nextFrame();
  records.push(...observer.takeRecords());
  observer.disconnect();
  // The newest ladder only, and every trade, newest first, with directions.
  assert.deepEqual(page.ladderRows().map((r) => r.cells[2]), ['10.0000']);
  assert.equal(page.text('update-count'), 'Updates: 2');
  assert.deepEqual(page.tapeRows().map((r) => [r.cells[0], r.cellClasses[1]]),
    [['10:00:03', 'tas-down'], ['10:00:02', 'tas-up'], ['10:00:01', 'tas-flat']]);
  // One insertion into the ladder's body, one into the tape.
  assert.equal(records.filter((r) => r.target === page.$('book-body')).length, 1);
  assert.equal(records.filter((r) => r.target === page.$('tas-body')).length, 1);
});

test('state changes in a batch keep their order relative to the data around them', async () => {
  const page = await loadPage({ state: { symbol: 'AAPL', connected: true, state: 'live' } });
  const changes = recordChanges(page);
  page.dispatch([
    ['depth-update', ladder(9.99, 10.01)],
    ['trade-update', trade(10.0)],
    ['connection-status', { state: 'stale', symbol: 'AAPL', reason: 'market data farm down' }],
    ['trade-update', trade(10.01)],
  ]);
  await page.nextFrame();
  // Data received before the change is in the document before it; the trade
  // after it follows in the frame.
  assert.deepEqual(changes(), ['ladder', 'tape', 'status', 'tape']);
  assert.equal(page.text('status-text'), 'AAPL: market data farm down');
  assert.equal(page.tapeRows().length, 2);
});

test("after the user's connect, events of the old session in a batch are dropped until \"connecting\"", async () => {
  const reply = deferred();
  const page = await loadPage({
    state: { symbol: 'AAPL', connected: true, state: 'live' },
    responders: { connect: () => reply.promise },
  });
  // Pending when the user connects to another symbol: never drawn.
  const added = [];
  const observer = new page.window.MutationObserver((list) => added.push(...list.flatMap((r) => [...r.addedNodes])));
  observer.observe(page.$('tas-body'), { childList: true });
  observer.observe(page.$('book-table'), { childList: true });
  page.dispatch([['depth-update', ladder(150, 150.02)], ['trade-update', trade(150.01)]]);
  await page.typeAndEnter('msft');
  await page.nextFrame();
  added.push(...observer.takeRecords().flatMap((r) => [...r.addedNodes]));
  observer.disconnect();
  assert.equal(added.filter((n) => n.rows && n.rows.length > 0).length, 0);
  assert.equal(added.filter((n) => n.cells).length, 0);

  page.dispatch([
    ['depth-update', ladder(150.01, 150.03)],
    ['trade-update', trade(150.02)],
    ['connection-status', { state: 'connecting', symbol: 'MSFT' }],
    ['depth-update', ladder(400, 400.05)],
    ['trade-update', trade(400.01, { time: '10:00:09' })],
  ]);
  await page.nextFrame();
  assert.deepEqual(page.ladderRows().map((r) => [r.cells[2], r.cells[4]]), [['400.0000', '400.0500']]);
  assert.deepEqual(page.tapeRows().map((r) => r.cells.slice(0, 2)), [['10:00:09', '400.0100']]);
  reply.resolve(null);
});

test('a page without frames keeps only the trades it will draw; the tape shows the newest 200', async () => {
  const page = await loadPage({ state: { symbol: 'AAPL', connected: true, state: 'live' } });
  for (let i = 0; i < 1000; i++) {
    page.dispatch([['trade-update', trade(10 + (i % 3) * 0.01, { time: `t${i}` })]]);
  }
  await page.nextFrame();
  const rows = page.tapeRows();
  assert.equal(rows.length, 200);
  assert.equal(rows[0].cells[0], 't999');
  assert.equal(rows[199].cells[0], 't800');
  // Directions still compare each trade with the one before it.
  assert.equal(rows[199].cellClasses[1], 'tas-up');   // 10.02 after 10.01
  assert.equal(rows[198].cellClasses[1], 'tas-down'); // 10.00 after 10.02
});

test('the tape records how long each trade took from the shell to its row', async () => {
  const page = await loadPage({ state: { symbol: 'AAPL', connected: true, state: 'live' } });
  const queuedAt = Date.now() - 40;
  page.dispatch([['trade-update', trade(1), queuedAt], ['trade-update', trade(2)]]);
  assert.equal(page.window.__DEPTHGLASS_PAGE__.tapeLatency().length, 0);
  await page.nextFrame();
  const samples = page.window.__DEPTHGLASS_PAGE__.tapeLatency();
  assert.equal(samples.length, 1); // the trade without a time is not counted
  assert.ok(samples[0] >= 40 && samples[0] < 5000, String(samples[0]));
});
