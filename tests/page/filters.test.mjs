// The tape's filters (minimum size, large prints, merged sweeps) and the
// volume delta in the stats bar.
import test from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, depthPayload } from './harness.mjs';

function print(price, size, { time = '10:00:00', side = 'buy', exchange = 'NSDQ' } = {}) {
  return { time, price, size, exchange, side };
}

function setBox(page, id, value) {
  const box = page.$(id);
  box.value = value;
  box.dispatchEvent(new page.window.Event('input', { bubbles: true }));
}

function sizes(page) {
  return page.tapeRows().map((r) => r.cells[2]);
}

async function live() {
  return loadPage({ state: { symbol: 'AAPL', connected: true, state: 'live' } });
}

test('minimum size hides small prints, large ones stand out; clearing shows every kept print again', async () => {
  const page = await live();
  for (let i = 0; i < 205; i++) page.emit('trade-update', print(10 + (i % 3) * 0.01, i === 204 ? 5000 : 100 + i, { side: '' }));
  assert.equal(page.$('tas-large').value, '5000');
  assert.equal(page.tapeRows().length, 200);
  const rows = page.$('tas-body').rows;
  assert.equal(rows[0].className, 'tas-large');
  assert.equal(rows[1].className, '');

  setBox(page, 'tas-min-size', '300');
  assert.deepEqual(sizes(page), ['5000', '303', '302', '301', '300']);
  // New prints go through the filter as they come.
  page.emit('trade-update', print(10, 299));
  page.emit('trade-update', print(10, 400));
  assert.deepEqual(sizes(page).slice(0, 2), ['400', '5000']);
  // Not a number: no filter.
  setBox(page, 'tas-min-size', '');
  assert.equal(page.tapeRows().length, 200);
  assert.deepEqual(sizes(page).slice(0, 3), ['400', '299', '5000']);

  setBox(page, 'tas-large', '400');
  assert.deepEqual([...rows].slice(0, 3).map((r) => r.className), ['tas-large', '', 'tas-large']);
  setBox(page, 'tas-large', '');
  assert.equal(page.document.querySelectorAll('#tas-body tr.tas-large').length, 0);
});

test('merge: one row per sweep of the same second, side and consecutive prices', async () => {
  const cases = [
    { name: 'a buy sweep up, equal prices included', prints: [[10.0, 100], [10.01, 200], [10.01, 300], [10.02, 400]], rows: [['10.0200', '1000', '\u00d74']] },
    { name: 'a sell sweep down', prints: [[10.0, 100, { side: 'sell' }], [9.99, 100, { side: 'sell' }]], rows: [['9.9900', '200', '\u00d72']] },
    { name: 'another second', prints: [[10.0, 100], [10.01, 100, { time: '10:00:01' }]], rows: [['10.0100', '100', 'NSDQ'], ['10.0000', '100', 'NSDQ']] },
    { name: 'another side', prints: [[10.0, 100], [10.01, 100, { side: 'sell' }]], rows: [['10.0100', '100', 'NSDQ'], ['10.0000', '100', 'NSDQ']] },
    { name: 'a price skipped', prints: [[10.0, 100], [10.02, 100]], rows: [['10.0200', '100', 'NSDQ'], ['10.0000', '100', 'NSDQ']] },
    { name: 'a buy going down', prints: [[10.01, 100], [10.0, 100]], rows: [['10.0000', '100', 'NSDQ'], ['10.0100', '100', 'NSDQ']] },
    { name: 'no side', prints: [[10.0, 100, { side: '' }], [10.0, 100, { side: '' }]], rows: [['10.0000', '100', 'NSDQ'], ['10.0000', '100', 'NSDQ']] },
    { name: 'under a dollar, a tick of 0.0001', prints: [[0.5, 100], [0.5001, 100]], rows: [['0.5001', '200', '\u00d72']] },
  ];
  for (const c of cases) {
    const page = await live();
    page.$('tas-merge').click();
    for (const [price, size, opts] of c.prints) page.emit('trade-update', print(price, size, opts));
    assert.deepEqual(page.tapeRows().map((r) => [r.cells[1], r.cells[2], r.cells[3]]), c.rows, c.name);
  }

  // Merged totals meet the size filters; unmerging restores the prints.
  const page = await live();
  for (const [p, s] of [[10.0, 3000], [10.01, 2500], [10.05, 100]]) page.emit('trade-update', print(p, s));
  page.$('tas-merge').click();
  setBox(page, 'tas-min-size', '1000');
  assert.deepEqual(page.tapeRows().map((r) => r.cells[2]), ['5500']);
  assert.equal(page.$('tas-body').rows[0].className, 'tas-large');
  page.$('tas-merge').click();
  setBox(page, 'tas-min-size', '');
  assert.deepEqual(sizes(page), ['100', '2500', '3000']);
});

test('the filter boxes keep the page-wide keys to themselves', async () => {
  const page = await live();
  const box = page.$('tas-min-size');
  box.focus();
  page.key('-', { target: box });
  page.key('m', { target: box });
  assert.equal(page.sent('set_depth').length, 0);
  assert.equal(page.sent('set_heatmap').length, 0);
});

test('Vol \u0394: buy minus sell volume with its sign and colour', async () => {
  const page = await live();
  const cases = [[1500, '+1500', 'stat-value stat-bull'], [-20, '-20', 'stat-value stat-bear'], [0, '0', 'stat-value'],
    [undefined, '--', 'stat-value']];
  for (const [vol_delta, text, cls] of cases) {
    page.emit('depth-update', depthPayload({ vol_delta }));
    assert.deepEqual([page.text('stat-voldelta'), page.$('stat-voldelta').className], [text, cls], String(vol_delta));
  }
});
