// What the window shows when the session is not simply live: a book that
// came while the page was loading, IB's connectivity messages, a TWS
// restart, a failed reconnect, and a change of symbol under a firehose. The
// real program against tws-sim scenarios, through WebDriver.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDriver, startSim, launchApp, updateCount } from './support.mjs';
import { waitFor } from './webdriver.mjs';

const driver = useDriver();

async function setup(t, { simArgs = [], extra = [] } = {}) {
  const sim = await startSim(simArgs);
  t.after(() => sim.stop());
  const app = await launchApp(driver(), { simPort: sim.port, extra });
  t.after(() => app.close());
  return { app, sim };
}

test('a start symbol on a book that is sent once: the ladder the page missed while loading is drawn', { timeout: 60000 }, async (t) => {
  const { app } = await setup(t, { simArgs: ['--depth-rate', '0', '--trade-rate', '0'], extra: ['AAPL'] });
  const snap = await app.waitUntil('the book sent before the page was ready',
    (s) => s.ladder.length > 0 && updateCount(s) > 0 && s.status === 'AAPL');
  assert.equal(snap.dot, 'connected');
  assert.equal(snap.dimmed, false);
  assert.match(snap.company, /^APPLE INC/);
});

test('IB connectivity lost, then restored with data maintained: amber and dimmed, then green', { timeout: 60000 }, async (t) => {
  const { app } = await setup(t, { simArgs: ['--depth-rate', '50', '--scenario', 'ib-lost=60:2000:1102'] });
  await app.connect('aapl', 'AAPL');
  const stale = await app.waitUntil('the stale state', (s) => s.dot === 'stale', { timeout: 20000 });
  assert.equal(stale.status, 'AAPL: IB connection lost');
  assert.equal(stale.dimmed, true);
  assert.equal(stale.button, 'Disconnect');
  assert.ok(stale.ladder.length > 0, 'the last ladder stays, dimmed');
  const live = await app.waitUntil('live again', (s) => s.dot === 'connected', { timeout: 20000 });
  assert.equal(live.status, 'AAPL');
  assert.equal(live.dimmed, false);
  // Data maintained: the same book goes on counting.
  const before = updateCount(live);
  await app.waitUntil('updates after the restore', (s) => updateCount(s) > before);
});

test('IB restores connectivity with data lost: an empty amber ladder says resubscribing until the fresh depth', { timeout: 60000 }, async (t) => {
  const { app } = await setup(t, { simArgs: ['--depth-rate', '50', '--scenario', 'ib-lost=60:1500:1101'] });
  await app.connect('aapl', 'AAPL');
  await app.waitUntil('a live ladder', (s) => s.ladder.length > 0);
  // Every status text with the ladder's rows and the dot at that moment.
  await app.session.execute(`
    const $ = (id) => document.getElementById(id);
    const seen = window.__seen = [];
    const note = () => {
      const entry = { status: $('status-text').textContent, rows: $('book-body').rows.length, dot: $('status-dot').className };
      const last = seen[seen.length - 1];
      if (!last || last.status !== entry.status || last.rows !== entry.rows) seen.push(entry);
    };
    new MutationObserver(note).observe($('status-text'), { childList: true, characterData: true, subtree: true });
    new MutationObserver(note).observe($('book-table'), { childList: true, subtree: true });`);
  const seen = await waitFor('resubscribing, then live again', async () => {
    const all = await app.session.execute('return window.__seen;');
    const at = all.findIndex((e) => e.status === 'AAPL: resubscribing');
    return at >= 0 && all.slice(at).some((e) => e.status === 'AAPL' && e.rows > 0) ? all : false;
  }, { timeout: 20000 });
  const at = seen.findIndex((e) => e.status === 'AAPL: resubscribing');
  assert.ok(at >= 0, JSON.stringify(seen));
  const empty = seen.slice(at).find((e) => e.status === 'AAPL: resubscribing' && e.rows === 0);
  assert.ok(empty, 'the old book is gone while resubscribing: ' + JSON.stringify(seen));
  assert.equal(empty.dot, 'stale');
  // Green only over rows of the new request.
  const green = seen.slice(at).findIndex((e) => e.status === 'AAPL');
  assert.ok(green > 0, JSON.stringify(seen));
  assert.ok(seen.slice(at, at + green).every((e) => e.status === 'AAPL: resubscribing'), JSON.stringify(seen));
});

test('a TWS that stops answering goes amber within 15 s and is live again once it answers', { timeout: 90000 }, async (t) => {
  // The connection hangs after 100 records (2 s) for 14 s: the socket stays
  // open and nothing comes, not even the answer to the time request.
  const { app, sim } = await setup(t, { simArgs: ['--depth-rate', '50', '--scenario', 'silent=100:14000'] });
  await app.connect('aapl', 'AAPL');
  const live = await app.waitUntil('the round trip', (s) => /^TWS (<1|\d+) ms$/.test(s.latency), { timeout: 15000 });
  assert.equal(live.dot, 'connected');
  const hung = await app.waitUntil('amber while TWS is silent', (s) => s.dot === 'stale', { timeout: 20000 });
  assert.equal(hung.status, 'AAPL: TWS not responding');
  assert.equal(hung.dimmed, true);
  assert.ok(hung.ladder.length > 0, 'the last ladder stays, dimmed');
  const back = await app.waitUntil('live again once TWS answers', (s) => s.dot === 'connected', { timeout: 20000 });
  assert.equal(back.status, 'AAPL');
  assert.equal(back.dimmed, false);
  const before = updateCount(back);
  await app.waitUntil('updates after the hang', (s) => updateCount(s) > before);
  assert.equal(sim.accepted(), 1);
});

test('TWS restarts: the window reconnects by itself and the ladder is live again', { timeout: 90000 }, async (t) => {
  const { app } = await setup(t, { simArgs: ['--depth-rate', '50', '--scenario', 'restart=60:1500'] });
  await app.connect('aapl', 'AAPL');
  const retrying = await app.waitUntil('reconnecting',
    (s) => s.status.startsWith('Reconnecting... (attempt '), { timeout: 20000 });
  assert.equal(retrying.dot, 'stale');
  assert.equal(retrying.dimmed, true);
  assert.equal(retrying.button, 'Disconnect');
  const tape = retrying.tape.length;
  const live = await app.waitUntil('live again without any user action',
    (s) => s.status === 'AAPL' && s.dot === 'connected', { timeout: 40000 });
  assert.equal(live.dimmed, false);
  assert.ok(live.tape.length >= tape, 'the tape survives a reconnect');
  // A fresh book, filled by the new connection.
  await app.waitUntil('a live ladder', (s) => s.ladder.length > 0 && updateCount(s) > 0);
  assert.equal(await app.session.title(), 'AAPL Depthglass');
});

test('a depth change past the rows keeps the one connection, and waits out a TWS restart', { timeout: 90000 }, async (t) => {
  const { app, sim } = await setup(t, { simArgs: ['--depth-rate', '50', '--scenario', 'restart=150:2500'] });
  await app.connect('aapl', 'AAPL');
  await app.waitUntil('a live ladder', (s) => s.ladder.length > 0 && updateCount(s) > 0);
  // As the slider does above the rows requested: the depth is asked again
  // on the same connection; the tape and the update count go on.
  const before = updateCount(await app.snapshot());
  await app.invoke('set_depth', { depth: 12 });
  await waitForRows(app, sim, [10, 17]);
  const after = await app.waitUntil('the rebuilt ladder', (s) => updateCount(s) > before && s.status === 'AAPL');
  assert.equal(after.dot, 'connected');
  assert.equal(sim.accepted(), 1);
  // TWS goes away; a depth change meanwhile keeps the reconnect going and
  // is asked for once TWS is back.
  await app.waitUntil('reconnecting', (s) => s.status.startsWith('Reconnecting... (attempt '), { timeout: 20000 });
  await app.invoke('set_depth', { depth: 30 });
  const live = await app.waitUntil('live again', (s) => s.status === 'AAPL' && s.dot === 'connected', { timeout: 30000 });
  assert.ok(live.tape.length > 0, 'the tape stays');
  await waitForRows(app, sim, [10, 17, 35]);
  assert.equal(sim.accepted(), 2);
  assert.equal((await app.invoke('get_state')).ibkr_rows, 35);
});

async function waitForRows(app, sim, rows) {
  await app.waitUntil(`depth requests of ${rows.join(', ')} rows`,
    () => JSON.stringify(sim.depthRows()) === JSON.stringify(rows), { timeout: 20000 });
}

test('another symbol: the old ladder and company go at once, no old trade reaches the new tape under a firehose', { timeout: 90000 }, async (t) => {
  // No back-fill: the first MSFT trade of all is then the first row the
  // tape inserts, and its colour shows whether the tick rule began again.
  const { app } = await setup(t, { simArgs: ['--scenario', 'firehose,backfill=0', '--trade-rate', '400'] });
  await app.connect('aapl', 'AAPL');
  await app.waitUntil('AAPL trades and ladder', (s) => s.tape.length > 20 && s.ladder.length > 0);
  // Record everything drawn from the keystroke on: tape prices, the best
  // bid, the company line, and the ladder's size at each change.
  await app.session.execute(`
    const $ = (id) => document.getElementById(id);
    const seen = window.__seen = { tape: [], firstClass: null, bid: [], company: [], ladder: [] };
    const note = () => {
      seen.bid.push($('tob-bid').textContent);
      seen.company.push($('company-info').textContent);
      seen.ladder.push($('book-body').rows.length);
    };
    // Rows of one frame go in together, newest first: the first trade of
    // all is the last row of the first insertion.
    new MutationObserver((records) => {
      for (const r of records) {
        const rows = [...r.addedNodes].filter((n) => n.cells);
        if (seen.firstClass === null && rows.length) seen.firstClass = rows[rows.length - 1].cells[1].className;
        for (const n of rows) seen.tape.push(n.cells[1].textContent);
      }
    }).observe($('tas-body'), { childList: true });
    new MutationObserver(note).observe($('book-table'), { childList: true, subtree: true, characterData: true });
    new MutationObserver(note).observe($('company-info'), { childList: true, characterData: true, subtree: true });
    const input = $('symbol-input');
    input.value = 'msft';
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    note();`);
  await app.waitUntil('MSFT live with its trades', (s) => s.status === 'MSFT' && s.tape.length > 20, { timeout: 30000 });
  const seen = await app.session.execute('return window.__seen;');
  // At once: the first state after the keystroke shows nothing of AAPL.
  assert.equal(seen.ladder[0], 0);
  assert.ok(seen.tape.length > 0);
  for (const price of seen.tape) assert.ok(Number(price) > 300, `an AAPL trade on the MSFT tape: ${price}`);
  for (const bid of seen.bid) assert.ok(bid === '--' || Number(bid) > 300, `an AAPL best bid under MSFT: ${bid}`);
  for (const company of seen.company) assert.ok(!company.startsWith('APPLE'), `AAPL's company under MSFT: ${company}`);
  assert.equal(seen.firstClass, 'tas-flat');  // the first MSFT trade
});
