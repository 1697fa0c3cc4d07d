// The real program in WebKitGTK under Xvfb, driven through WebKitWebDriver,
// against tws-sim on loopback: what a user sees and does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Keys, freePort, waitFor } from './webdriver.mjs';
import { STAT_CASES } from '../page/stat_cases.mjs';
import { simLadder } from '../../scripts/sim-ladder.mjs';
import {
  useDriver, startSim, launchApp, appArgs, ladderLevels, updateCount,
  GUI_BIN, RECORD_EXIT,
} from './support.mjs';

const PRICE = /^\d+\.\d{4}$/;
// Trades per second for the tape tests; the default rate would need minutes for 200 rows.
const FAST_TRADES = (process.env.DG_E2E_FAST_TRADES || '--trade-rate 80').split(' ').filter(Boolean);

const driver = useDriver();

// A fresh simulator and program for one test, both ended when the test ends.
async function setup(t, { simArgs = [], extra = [], noSim = false } = {}) {
  let simPort;
  if (noSim) {
    simPort = await freePort(); // nothing listens there
  } else {
    const sim = await startSim(simArgs);
    t.after(() => sim.stop());
    simPort = sim.port;
  }
  const app = await launchApp(driver(), { simPort, extra });
  t.after(() => app.close());
  return app;
}

test('starts from get_state: disconnected, defaults, symbol box focused, 1100 x 600', { timeout: 60000 }, async (t) => {
  const app = await setup(t);
  const snap = await app.waitUntil('the symbol box to have the focus', (s) => s.active === 'symbol-input');
  assert.equal(await app.session.title(), 'Depthglass');
  assert.match(snap.status, /^Disconnected \(127\.0\.0\.1:\d+\)$/);
  assert.equal(snap.dot, 'disconnected');
  assert.equal(snap.button, 'Connect');
  assert.equal(snap.symbol, '');
  assert.equal(snap.depthText, '7');
  assert.equal(snap.slider, '7');
  assert.equal(snap.company, '');
  assert.equal(snap.ladder.length, 0);
  const state = await app.invoke('get_state');
  assert.match(state.endpoint, /^127\.0\.0\.1:\d+$/);
  delete state.endpoint;
  assert.deepEqual(state,
    { symbol: null, connected: false, depth: 7, ibkr_rows: 10, company_info: null,
      state: 'disconnected', reason: null, attempt: 0, tape: null, data_notice: null,
      delayed: false, heatmap: false, heatmap_step_ms: 100, time_zone: 'exchange',
      link: { group: 0, groups: null, lead: false, notice: null } });
  assert.deepEqual(await app.session.execute('return [window.innerWidth, window.innerHeight];'), [1100, 600]);
});

test('a display depth of 60 from the command line: slider at 50, text 60', { timeout: 60000 }, async (t) => {
  const app = await setup(t, { extra: ['--depth', '60'] });
  const snap = await app.waitUntil('the depth from get_state', (s) => s.depthText === '60');
  assert.equal(snap.slider, '50');
});

test('connect by Enter: status, button, company line, title, ladder and tape', { timeout: 60000 }, async (t) => {
  const app = await setup(t);
  await app.typeSymbol(' msft ');
  let snap = await app.waitUntil('connected to MSFT', (s) => s.status === 'MSFT');
  assert.equal(snap.symbol, 'MSFT');
  assert.equal(snap.dot, 'connected');
  assert.equal(snap.button, 'Disconnect');
  assert.equal(snap.buttonClass, 'connected');
  assert.equal(snap.buttonDisabled, false);
  assert.equal(snap.company, 'MICROSOFT CORP | Technology / Software');
  assert.equal(await app.session.title(), 'MSFT Depthglass');

  // The ladder: at most the display depth of levels, sub-rows per market maker.
  snap = await app.waitUntil('a ladder with several market makers on a level',
    (s) => ladderLevels(s.ladder).some((level) => level.length > 1) && s.tape.length > 0);
  const levels = ladderLevels(snap.ladder);
  assert.ok(levels.length >= 1 && levels.length <= 7, `levels: ${levels.length}`);
  levels.forEach((rows, i) => {
    for (const row of rows) {
      assert.equal(row.cls, i % 2 === 0 ? 'level-even' : 'level-odd');
      assert.deepEqual(row.classes, ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size']);
      assert.equal(row.cells[3], '\u2502');
    }
    const [first, ...rest] = rows;
    for (const p of [first.cells[2], first.cells[4]]) assert.ok(p === '' || PRICE.test(p), p);
    for (const row of rest) assert.deepEqual([row.cells[2], row.cells[4]], ['', '']);
    for (const row of rows) {
      for (const [size, exch] of [[row.cells[0], row.cells[1]], [row.cells[6], row.cells[5]]]) {
        if (size === '') assert.equal(exch, '');
        else assert.ok(/^-?\d+$/.test(size) && exch !== '', `${size} ${exch}`);
      }
    }
  });
  // Bids fall and asks rise down the ladder.
  const bids = levels.map((rows) => rows[0].cells[2]).filter((p) => p !== '').map(Number);
  const asks = levels.map((rows) => rows[0].cells[4]).filter((p) => p !== '').map(Number);
  assert.deepEqual(bids, [...bids].sort((a, b) => b - a));
  assert.deepEqual(asks, [...asks].sort((a, b) => a - b));
  assert.equal(snap.tob[0], bids[0].toFixed(4));
  assert.equal(snap.tob[2], asks[0].toFixed(4));
  assert.match(snap.spread, /^Spread: \$-?\d+\.\d{4}$/);
  assert.ok(updateCount(snap) > 0);
  assert.match(snap.stats[0][0], /^\d+\.\d{2}$/);
  assert.match(snap.stats[3][0], /^\u2191\d+ \u2193\d+$/);

  for (const row of snap.tape) {
    assert.match(row.cells[0], /^\d\d:\d\d:\d\d$/);
    assert.match(row.cells[1], PRICE);
    assert.ok(['tas-up', 'tas-down', 'tas-flat'].includes(row.cls), row.cls);
  }
  // Each print's colour is its move from the one before it (the row below;
  // the oldest row's is from a print the tape no longer holds, the
  // back-fill's 1,000 being more than its rows).
  for (let i = 0; i + 1 < snap.tape.length; i++) {
    const [now, before] = [Number(snap.tape[i].cells[1]), Number(snap.tape[i + 1].cells[1])];
    const want = now > before ? 'tas-up' : now < before ? 'tas-down' : 'tas-flat';
    assert.equal(snap.tape[i].cls, want, `row ${i}: ${now} after ${before}`);
  }
});

// The simulator's book as the ladder shows it: market makers with their size
// as text, "L1" for an empty name.
function expectedLevels(rows, descending, depth) {
  return simLadder(rows, descending, depth).map((l) => ({
    price: l.price,
    makers: l.exchanges.map(([mm, size]) => [mm === '' ? 'L1' : mm, String(size)]),
  }));
}
const sortedPairs = (pairs) => pairs.map((p) => p.join(' ')).sort();

test('a still book: the ladder is the simulator\'s book, level by level', { timeout: 60000 }, async (t) => {
  const stateFile = path.join(mkdtempSync(path.join(tmpdir(), 'dg-e2e-')), 'sim-state.json');
  const sim = await startSim(['--depth-rate', '0', '--trade-rate', '0', '--state-file', stateFile]);
  t.after(() => sim.stop());
  const app = await launchApp(driver(), { simPort: sim.port });
  t.after(() => app.close());
  await app.connect('msft', 'MSFT');
  // Only the initial rows are sent, so the first ladder is the final one.
  const snap = await app.waitUntil('the ladder', (s) => s.ladder.length > 0);
  await sim.stop();  // writes the simulator's final state
  const state = JSON.parse(readFileSync(stateFile, 'utf8'));
  assert.equal(state.depth.length, 1);
  assert.equal(updateCount(snap), state.depth[0].records_sent);
  const bids = expectedLevels(state.depth[0].bids, true, 7);
  const asks = expectedLevels(state.depth[0].asks, false, 7);
  const shown = ladderLevels(snap.ladder);
  assert.equal(shown.length, Math.max(bids.length, asks.length));
  shown.forEach((rows, i) => {
    const [bid, ask] = [bids[i], asks[i]];
    assert.equal(rows[0].cells[2], bid ? bid.price.toFixed(4) : '');
    assert.equal(rows[0].cells[4], ask ? ask.price.toFixed(4) : '');
    assert.equal(rows.length, Math.max(bid ? bid.makers.length : 0, ask ? ask.makers.length : 0, 1));
    // Market makers of equal size may come in either order.
    const shownBids = rows.filter((r) => r.cells[0] !== '').map((r) => [r.cells[1], r.cells[0]]);
    const shownAsks = rows.filter((r) => r.cells[6] !== '').map((r) => [r.cells[5], r.cells[6]]);
    assert.deepEqual(sortedPairs(shownBids), sortedPairs(bid ? bid.makers : []), `bid level ${i}`);
    assert.deepEqual(sortedPairs(shownAsks), sortedPairs(ask ? ask.makers : []), `ask level ${i}`);
    for (const r of rows) assert.equal(r.cls, i % 2 === 0 ? 'level-even' : 'level-odd');
  });
});

test('statistics: texts and classes at the strict thresholds, in the real engine', { timeout: 60000 }, async (t) => {
  const app = await setup(t, { noSim: true });
  const ids = ['stat-pressure', 'stat-zscore', 'stat-delta', 'stat-ticks'];
  for (const [fields, expected] of STAT_CASES) {
    const payload = { bids: [], asks: [], spread: null, best_bid: null, best_ask: null, update_count: 1,
      pressure: 1, pressure_z: null, cumulative_delta: 0, upticks: 0, downticks: 0, ...fields };
    // Drawn at once rather than at the next frame, so the next read sees it.
    await app.session.execute(`window.__DEPTHGLASS_DISPATCH__([["depth-update", arguments[0]]]);
      window.__DEPTHGLASS_PAGE__.flush(); return true;`, [payload]);
    const shown = await app.session.execute(`return arguments[0].map((id) => {
      const el = document.getElementById(id);
      const extra = [...el.classList].filter((c) => c !== 'stat-value');
      return [el.textContent, extra.length ? extra.join(' ') : null];
    });`, [ids]);
    assert.deepEqual(shown, expected, JSON.stringify(fields));
  }
});

test('the tape keeps at most 200 trades, newest first', { timeout: 90000 }, async (t) => {
  const app = await setup(t, { simArgs: FAST_TRADES });
  // Count every row the page adds, to know when more than 200 trades arrived.
  await app.session.execute(`
    window.__e2eTrades = 0;
    new MutationObserver((records) => {
      for (const r of records) window.__e2eTrades += r.addedNodes.length;
    }).observe(document.getElementById('tas-body'), { childList: true });`);
  await app.connect('msft', 'MSFT');
  await waitFor('240 trades on the tape', async () =>
    (await app.session.execute('return window.__e2eTrades;')) >= 240, { timeout: 60000 });
  const snap = await app.snapshot();
  assert.equal(snap.tape.length, 200);
  const times = snap.tape.map((r) => r.cells[0]);
  assert.deepEqual(times, [...times].sort().reverse());
});

test('+ and - stop at the slider ends and reach the native depth', { timeout: 90000 }, async (t) => {
  // [initial depth, keys, slider and text after, depth held natively]
  const cases = [
    ['50', ['+'], '50', 50],
    ['50', ['-'], '49', 49],
    ['1', ['-'], '1', 1],
    ['1', ['+', '='], '3', 3],
  ];
  for (const [depth, keys, shown, native] of cases) {
    await t.test(`${depth} ${keys.join(' ')}`, async (st) => {
      const app = await setup(st, { extra: ['--depth', depth] });
      await app.waitUntil('the depth from get_state', (s) => s.depthText === depth);
      await app.focusPage();
      for (const key of keys) await app.press(key);
      const snap = await app.waitUntil(`depth ${shown}`, (s) => s.slider === shown && s.depthText === shown);
      assert.match(snap.status, /^Disconnected \(/);
      await waitFor(`the native depth ${native}`, async () => (await app.invoke('get_state')).depth === native);
    });
  }
});

test('a depth above the requested rows asks TWS again on the same connection; updates go on', { timeout: 90000 }, async (t) => {
  const sim = await startSim(FAST_TRADES);
  t.after(() => sim.stop());
  const app = await launchApp(driver(), { simPort: sim.port });
  t.after(() => app.close());
  await app.connect('msft', 'MSFT');
  const before = await app.waitUntil('a ladder and a tape', (s) => s.ladder.length > 0 && s.tape.length > 2);
  // Count ladder redraws: each depth-update drawn rewrites the footer's counter.
  await app.session.execute(`
    window.__e2eLadders = 0;
    new MutationObserver(() => { window.__e2eLadders += 1; })
      .observe(document.getElementById('update-count'), { childList: true });`);
  await app.focusPage();
  for (let i = 0; i < 4; i++) await app.press('+'); // 7 -> 11, above the 10 rows requested
  await app.waitUntil('depth 11', (s) => s.depthText === '11');
  // 11 rows shown plus 5 rows of headroom, asked for on the same connection.
  await waitFor('the new request with 16 rows', async () => {
    const state = await app.invoke('get_state');
    return state.connected && state.ibkr_rows === 16 && state.depth === 11;
  }, { timeout: 30000 });
  const redraws = await app.session.execute('return window.__e2eLadders;');
  await waitFor('depth updates after the new request', async () =>
    (await app.session.execute('return window.__e2eLadders;')) >= redraws + 3, { timeout: 30000 });
  const after = await app.snapshot();
  assert.equal(after.status, 'MSFT');
  assert.equal(after.button, 'Disconnect');
  assert.equal(await app.session.title(), 'MSFT Depthglass');
  assert.ok(ladderLevels(after.ladder).length <= 11);
  // The tape and the update counter go on, and the simulator saw one connection throughout.
  assert.ok(after.tape.length >= before.tape.length);
  assert.ok(updateCount(after) > updateCount(before));
  assert.equal(sim.accepted(), 1);
});

test('a failed connect shows the error and leaves the page usable', { timeout: 60000 }, async (t) => {
  const app = await setup(t, { noSim: true });
  await app.typeSymbol('msft');
  const snap = await app.waitUntil('the connect error', (s) => s.status.startsWith('Error: '), { timeout: 30000 });
  assert.match(snap.status, /^Error: IBKR connect failed: ./);
  assert.equal(snap.button, 'Connect');
  assert.equal(snap.buttonDisabled, false);
  assert.equal(snap.dot, 'disconnected');
  assert.equal(await app.session.title(), 'Depthglass');
  const state = await app.invoke('get_state');
  assert.equal(state.symbol, 'MSFT');
  assert.equal(state.connected, false);
});

test('disconnect restores the title and keeps the last ladder', { timeout: 60000 }, async (t) => {
  const app = await setup(t);
  await app.connect('aapl', 'AAPL');
  assert.equal(await app.session.title(), 'AAPL Depthglass');
  await app.waitUntil('a ladder', (s) => s.ladder.length > 0);
  await (await app.session.find('#connect-btn')).click();
  const snap = await app.waitUntil('disconnected', (s) => s.status.startsWith('Disconnected ('));
  assert.equal(snap.button, 'Connect');
  assert.equal(snap.buttonClass, '');
  assert.equal(snap.dot, 'disconnected');
  assert.ok(snap.ladder.length > 0);
  assert.equal(await app.session.title(), 'Depthglass');
  assert.equal((await app.invoke('get_state')).connected, false);
});

test('Ctrl+W ends the program with status 0, but not from the symbol box', { timeout: 60000 }, async (t) => {
  const sim = await startSim();
  t.after(() => sim.stop());
  const statusFile = path.join(mkdtempSync(path.join(tmpdir(), 'dg-e2e-')), 'status');
  const app = await launchApp(driver(), {
    binary: RECORD_EXIT,
    args: [statusFile, GUI_BIN, ...appArgs(sim.port)],
  });
  t.after(() => app.close());
  await app.connect('msft', 'MSFT');

  // Keys typed into the focused symbol box belong to the box.
  await (await app.session.find('#symbol-input')).click();
  await app.press(Keys.CONTROL, 'w');
  // A round trip through the native side, then the program must still be there.
  assert.equal((await app.invoke('get_state')).connected, true);
  assert.equal((await app.snapshot()).status, 'MSFT');
  assert.equal(existsSync(statusFile), false);

  await app.focusPage();
  // The window goes away while the driver is still performing the key
  // action, so the driver may answer it with an error; the exit status below
  // is what counts.
  await app.press(Keys.CONTROL, 'w').catch(() => {});
  const status = await waitFor('the program to end', () =>
    existsSync(statusFile) && readFileSync(statusFile, 'utf8').trim(), { timeout: 20000 });
  assert.equal(status, '0');
});

test('the window cannot be made smaller than 700 x 300', { timeout: 60000 }, async (t) => {
  const app = await setup(t);
  await app.session.setWindowRect({ width: 400, height: 200 });
  const [w, h, tape, scrollWidth] = await waitFor('the resize to settle', async () => {
    const r = await app.session.execute(`return [window.innerWidth, window.innerHeight,
      document.getElementById('tas-panel').getBoundingClientRect().width,
      document.documentElement.scrollWidth];`);
    return r[0] < 1100 ? r : false;
  });
  assert.ok(w >= 700 && h >= 300, `inner size ${w} x ${h}`);
  assert.equal(tape, 320);
  assert.ok(scrollWidth <= w, `scroll width ${scrollWidth} > ${w}`);
  const rect = await app.session.windowRect();
  assert.ok(rect.width >= 700 && rect.height >= 300, JSON.stringify(rect));
});
