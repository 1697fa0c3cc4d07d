// depth-update (ladder, top of book, footer, statistics) and trade-update (tape).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, level, depthPayload, trade } from './harness.mjs';
import { STAT_CASES } from './stat_cases.mjs';

const SEP = '\u2502';

test('ladder: sub-rows per exchange entry, prices on the first sub-row, "L1"', async () => {
  const page = await loadPage();
  page.emit('depth-update', depthPayload({
    bids: [
      level(100.25, [['ARCA', 300], ['', 200], ['NSDQ', 100]]),
      level(100.2, [['EDGX', 50]]),
    ],
    asks: [
      level(100.3, [['BATS', 400]]),
      level(100.35, [['IEX', 70], ['ARCA', 20]]),
    ],
  }));
  assert.deepEqual(page.ladderRows(), [
    { cls: 'level-even', cells: ['300', 'ARCA', '100.2500', SEP, '100.3000', 'BATS', '400'],
      cellClasses: ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'] },
    { cls: 'level-even', cells: ['200', 'L1', '', SEP, '', '', ''],
      cellClasses: ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'] },
    { cls: 'level-even', cells: ['100', 'NSDQ', '', SEP, '', '', ''],
      cellClasses: ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'] },
    { cls: 'level-odd', cells: ['50', 'EDGX', '100.2000', SEP, '100.3500', 'IEX', '70'],
      cellClasses: ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'] },
    { cls: 'level-odd', cells: ['', '', '', SEP, '', 'ARCA', '20'],
      cellClasses: ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'] },
  ]);
});

test('ladder: 2 bid levels against 5 ask levels draw 5 levels', async () => {
  const page = await loadPage();
  page.emit('depth-update', depthPayload({
    bids: [level(9.99, [['A', 1]]), level(9.98, [['B', 2]])],
    asks: [10.01, 10.02, 10.03, 10.04, 10.05].map((p, i) => level(p, [['C', i + 1]])),
  }));
  const rows = page.ladderRows();
  assert.equal(rows.length, 5);
  assert.deepEqual(rows.map((r) => r.cls),
    ['level-even', 'level-odd', 'level-even', 'level-odd', 'level-even']);
  for (const row of rows.slice(2)) assert.deepEqual(row.cells.slice(0, 3), ['', '', '']);
  assert.deepEqual(rows[4].cells.slice(3), [SEP, '10.0500', 'C', '5']);
});

test('ladder: a level without exchange entries still gets one row', async () => {
  const page = await loadPage();
  page.emit('depth-update', depthPayload({ bids: [level(5, [])], asks: [] }));
  assert.deepEqual(page.ladderRows().map((r) => r.cells), [['', '', '5.0000', SEP, '', '', '']]);
});

test('ladder: rows kept and changed in place, only the cells whose text changed', async () => {
  const page = await loadPage();
  const body = page.$('book-body');
  const observe = () => {
    const records = [];
    const observer = new page.window.MutationObserver((list) => records.push(...list));
    observer.observe(page.$('book-table'), { childList: true, subtree: true, characterData: true, attributes: true });
    return () => {
      records.push(...observer.takeRecords());
      observer.disconnect();
      // The ladder's own changes (the top-of-book row has its own test).
      return records.filter((r) => body.contains(r.target) || [...r.removedNodes].some((n) => n.nodeName === 'TR'));
    };
  };

  // New rows go in with one insertion.
  let stop = observe();
  page.emit('depth-update', depthPayload({
    bids: [level(1, [['A', 1], ['B', 1]]), level(0.99, [['C', 7]])], asks: [level(2, [['C', 1]])],
  }));
  let records = stop();
  assert.equal(records.length, 1);
  assert.equal(records[0].target, body);
  assert.equal(records[0].addedNodes.length, 3);

  // One size and one row shade change: exactly those are written.
  const cells = [...body.rows].map((tr) => [...tr.cells]);
  stop = observe();
  page.emit('depth-update', depthPayload({
    bids: [level(1, [['A', 5]]), level(0.99, [['C', 7]])], asks: [level(2, [['C', 1]])],
  }));
  records = stop();
  assert.equal(page.$('book-body'), body);
  assert.deepEqual(page.ladderRows(), [
    { cls: 'level-even', cells: ['5', 'A', '1.0000', '│', '2.0000', 'C', '1'],
      cellClasses: ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'] },
    { cls: 'level-odd', cells: ['7', 'C', '0.9900', '│', '', '', ''],
      cellClasses: ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'] },
  ]);
  const touched = new Set(records.map((r) => (r.target.nodeType === 3 ? r.target.parentNode : r.target)));
  // Row 0's bid size; row 1 took over the former row 1 (exchange B, now C 7
  // and a price) and its shade; the former third row went.
  assert.ok(touched.has(cells[0][0]));
  for (const c of [1, 2, 3, 4, 5, 6]) assert.ok(!touched.has(cells[0][c]), `cell ${c} of row 0 untouched`);
  assert.ok(!touched.has(cells[1][3]) && !touched.has(cells[1][4]));
  assert.equal(cells[2][0].isConnected, false);

  // An empty book empties the ladder.
  page.emit('depth-update', depthPayload());
  assert.equal(page.$('book-body').rows.length, 0);
  assert.equal(page.document.querySelectorAll('#book-body').length, 1);
});

test('ladder: exchange names are written as text', async () => {
  const page = await loadPage();
  const name = '<img src=x onerror="alert(1)">';
  page.emit('depth-update', depthPayload({ bids: [level(1, [[name, 5]])] }));
  const cell = page.$('book-body').rows[0].cells[1];
  assert.equal(cell.textContent, name);
  assert.equal(cell.children.length, 0);
});

test('top of book and footer', async () => {
  const page = await loadPage();
  const cases = [
    [{ best_bid: 100.25, best_ask: 100.3, spread: 0.04999999999999716, update_count: 1234 },
      ['100.2500', '100.3000', '0.0500', 'Spread: $0.0500', 'Updates: 1234']],
    [{ best_bid: 25, best_ask: null, spread: null, update_count: 0 },
      ['25.0000', '--', '--', 'Spread: --', 'Updates: 0']],
    // A crossed book has a negative spread.
    [{ best_bid: 10.02, best_ask: 10.01, spread: -0.009999999999999787, update_count: 7 },
      ['10.0200', '10.0100', '-0.0100', 'Spread: $-0.0100', 'Updates: 7']],
    [{ best_bid: null, best_ask: null, spread: null, update_count: 18446744073709 },
      ['--', '--', '--', 'Spread: --', 'Updates: 18446744073709']],
  ];
  for (const [fields, expected] of cases) {
    page.emit('depth-update', depthPayload(fields));
    assert.deepEqual(
      ['tob-bid', 'tob-ask', 'tob-spread', 'spread-display', 'update-count'].map(page.text),
      expected, JSON.stringify(fields));
  }
});

test('four decimals: exact binary value, halves away from zero', async () => {
  const page = await loadPage();
  const cases = [
    [1.00005, '1.0001'],       // stored as 1.000050000000000105...: above the half
    [10.00005, '10.0000'],     // stored just below the half
    [0.00005, '0.0001'],       // stored just above the half
    [0.00015, '0.0001'],       // stored just below the half
    [1.03125, '1.0313'],       // exactly representable half: away from zero
    [-1.03125, '-1.0313'],
    [2.5, '2.5000'],
    [123456.789, '123456.7890'],
  ];
  for (const [price, expected] of cases) {
    page.emit('depth-update', depthPayload({ best_bid: price, bids: [level(price, [['A', 1]])] }));
    assert.equal(page.text('tob-bid'), expected, String(price));
    assert.equal(page.ladderRows()[0].cells[2], expected, String(price));
  }
});

test('statistics: texts and classes at the strict thresholds', async () => {
  const page = await loadPage();
  const ids = ['stat-pressure', 'stat-zscore', 'stat-delta', 'stat-ticks'];
  for (const [fields, expected] of STAT_CASES) {
    page.emit('depth-update', depthPayload(fields));
    const shown = ids.map((id) => {
      const el = page.$(id);
      const extra = [...el.classList].filter((c) => c !== 'stat-value');
      assert.ok(el.classList.contains('stat-value'), id);
      assert.ok(extra.length <= 1, `${id}: ${el.className}`);
      return [el.textContent, extra[0] ?? null];
    });
    assert.deepEqual(shown, expected, JSON.stringify(fields));
  }
});

test('tape: colours against the previous trade, newest first', async () => {
  const page = await loadPage();
  const prices = [10, 10.01, 10.01, 9.99, 10.5];
  const colours = ['tas-flat', 'tas-up', 'tas-flat', 'tas-down', 'tas-up'];
  prices.forEach((p, i) => page.emit('trade-update', trade(p, { time: `09:30:0${i}`, size: i + 1 })));
  const rows = page.tapeRows();
  assert.deepEqual(rows.map((r) => r.cellClasses),
    colours.slice().reverse().map((c) => ['', c, c, '']));
  assert.deepEqual(rows[0].cells, ['09:30:04', '10.5000', '5', 'NSDQ']);
  assert.deepEqual(rows[4].cells, ['09:30:00', '10.0000', '1', 'NSDQ']);

  page.emit('trade-update', { time: '09:30:05', price: 10.5, size: 0, exchange: '' });
  assert.deepEqual(page.tapeRows()[0].cells, ['09:30:05', '10.5000', '0', '']);
});

test('tape: capped at 200 rows, the oldest goes first', async () => {
  const page = await loadPage();
  for (let i = 0; i < 200; i++) page.emit('trade-update', trade(10, { size: i }));
  assert.equal(page.$('tas-body').rows.length, 200);
  assert.equal(page.tapeRows()[199].cells[2], '0');
  page.emit('trade-update', trade(10, { size: 200 }));
  const rows = page.tapeRows();
  assert.equal(rows.length, 200);
  assert.equal(rows[0].cells[2], '200');
  assert.equal(rows[199].cells[2], '1');
  for (let i = 201; i < 450; i++) page.emit('trade-update', trade(10, { size: i }));
  assert.equal(page.$('tas-body').rows.length, 200);
  assert.equal(page.tapeRows()[199].cells[2], '250');
});

test('tape: a user connect clears it and the next trade is flat; a native reconnect does not', async () => {
  const page = await loadPage();
  page.emit('trade-update', trade(10));
  page.emit('trade-update', trade(11));

  // A reconnect by the native side (depth change) only reports the status.
  page.emit('connection-status', { connected: false, symbol: 'MSFT', ibkr_rows: 10 });
  page.emit('connection-status', { connected: true, symbol: 'MSFT', ibkr_rows: 17 });
  page.emit('trade-update', trade(12));
  assert.equal(page.$('tas-body').rows.length, 3);
  assert.equal(page.tapeRows()[0].cellClasses[1], 'tas-up');

  await page.typeAndEnter('msft');
  assert.equal(page.$('tas-body').rows.length, 0);
  page.emit('trade-update', trade(13));
  assert.equal(page.tapeRows()[0].cellClasses[1], 'tas-flat');
});
