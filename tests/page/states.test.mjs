// The session states the native side reports (live, stale, reconnecting,
// connecting, disconnected with or without an error), a symbol change that
// clears the old symbol's data at once, and the events of a previous session
// that are still in flight when the user starts a connect.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, deferred, settle, trade, depthPayload, level } from './harness.mjs';

function status(state, extra = {}) {
  const connected = state === 'live' || state === 'stale';
  return { connected, symbol: 'AAPL', ibkr_rows: 10, state, reason: null, attempt: 0, ...extra };
}

const aaplLadder = depthPayload({
  bids: [level(187.25, [['NSDQ', 100]])],
  asks: [level(187.27, [['ARCA', 200]])],
  best_bid: 187.25, best_ask: 187.27, spread: 0.02, update_count: 42,
});

test('each state draws its dot, text, button and ladder dimming', async () => {
  const page = await loadPage();
  const cases = [
    [status('live'), 'connected', 'AAPL', 'Disconnect', false],
    [status('stale', { reason: 'IB connection lost' }), 'stale', 'AAPL: IB connection lost', 'Disconnect', true],
    [status('stale', { reason: 'market data farm broken' }), 'stale', 'AAPL: market data farm broken', 'Disconnect', true],
    [status('reconnecting', { reason: 'connection to TWS lost: closed by TWS', attempt: 3 }), 'stale',
      'Reconnecting... (attempt 3)', 'Disconnect', true],
    [status('connecting'), 'stale', 'Connecting\u2026', 'Disconnect', true],
    [status('disconnected', { reason: 'IBKR connect failed: refused' }), 'disconnected',
      'Error: IBKR connect failed: refused', 'Connect', true],
    [status('disconnected'), 'disconnected', 'Disconnected', 'Connect', true],
    [status('live'), 'connected', 'AAPL', 'Disconnect', false],
  ];
  for (const [payload, dot, text, button, dimmed] of cases) {
    page.emit('connection-status', payload);
    assert.equal(page.$('status-dot').className, dot, payload.state);
    assert.equal(page.text('status-text'), text, payload.state);
    assert.equal(page.text('connect-btn'), button, payload.state);
    assert.equal(page.$('book-container').classList.contains('not-live'), dimmed, payload.state);
  }
  // While reconnecting the button stops the retries.
  page.emit('connection-status', status('reconnecting', { attempt: 1 }));
  await page.click('connect-btn');
  assert.equal(page.sent('disconnect').length, 1);
});

test('what TWS says about the data: a refused tape, missing permissions, delayed data', async () => {
  const page = await loadPage();
  const tape = 'Tape unavailable: Max number of tick-by-tick requests has been reached.';
  const missing = 'Missing market data permissions: Depth: NASDAQ; NYSE';
  const cases = [
    // [payload, status text, dot, dimmed, data-notice, tas-notice]
    [status('live', { data_notice: missing }), 'AAPL', 'connected', false, missing, ''],
    [status('live', { data_notice: missing, delayed: true }), 'AAPL \u00b7 delayed', 'connected', false, missing, ''],
    [status('live', { tape }), 'AAPL \u00b7 no tape', 'connected', false, '', tape],
    [status('stale', { reason: 'IB connection lost', tape, delayed: true }),
      'AAPL: IB connection lost \u00b7 delayed \u00b7 no tape', 'stale', true, '', tape],
    // Gone with the session.
    [status('reconnecting', { reason: 'connection to TWS lost: closed by TWS', attempt: 1 }),
      'Reconnecting... (attempt 1)', 'stale', true, '', ''],
    [status('live'), 'AAPL', 'connected', false, '', ''],
    [status('disconnected', { reason: 'Unknown symbol: ZZ' }), 'Error: Unknown symbol: ZZ', 'disconnected', true, '', ''],
  ];
  for (const [payload, text, dot, dimmed, data, tas] of cases) {
    const what = JSON.stringify(payload);
    page.emit('connection-status', payload);
    assert.equal(page.text('status-text'), text, what);
    assert.equal(page.$('status-dot').className, dot, what);
    assert.equal(page.$('book-container').classList.contains('not-live'), dimmed, what);
    assert.equal(page.text('data-notice'), data, what);
    assert.equal(page.$('data-notice').hidden, data === '', what);
    assert.equal(page.text('tas-notice'), tas, what);
    assert.equal(page.$('tas-notice').hidden, tas === '', what);
  }
});

test('the round trip shows beside the status while connected, for the symbol shown only', async () => {
  const page = await loadPage();
  const cases = [
    // [event, payload, latency text after it]
    ['tws-latency', { symbol: 'AAPL', round_trip_ms: 3.2 }, ''], // not connected yet
    ['connection-status', status('live'), ''],
    ['tws-latency', { symbol: 'AAPL', round_trip_ms: 3.2 }, 'TWS 3 ms'],
    ['tws-latency', { symbol: 'AAPL', round_trip_ms: 0.4 }, 'TWS <1 ms'],
    ['tws-latency', { symbol: 'MSFT', round_trip_ms: 9 }, 'TWS <1 ms'], // another session's
    ['connection-status', status('stale', { reason: 'TWS not responding' }), 'TWS <1 ms'],
    ['tws-latency', { symbol: 'AAPL', round_trip_ms: null }, 'TWS <1 ms'],
    ['connection-status', status('reconnecting', { reason: 'connection to TWS lost: TWS sent nothing for 30 s', attempt: 1 }), ''],
    ['tws-latency', { symbol: 'AAPL', round_trip_ms: 12.6 }, ''],
    ['connection-status', status('live'), ''],
    ['tws-latency', { symbol: 'AAPL', round_trip_ms: 12.6 }, 'TWS 13 ms'],
    ['connection-status', status('disconnected'), ''],
  ];
  for (const [name, payload, shown] of cases) {
    page.emit(name, payload);
    assert.equal(page.text('latency'), shown, JSON.stringify([name, payload]));
  }
});

test('a page loaded mid-session draws the state get_state reports', async () => {
  const page = await loadPage({ state: status('stale', { reason: 'IB connection lost' }) });
  assert.equal(page.$('status-dot').className, 'stale');
  assert.equal(page.text('status-text'), 'AAPL: IB connection lost');
  assert.equal(page.text('connect-btn'), 'Disconnect');
  assert.ok(page.$('book-container').classList.contains('not-live'));
});

test('another symbol clears the ladder, top of book, footer and company at once; the same keeps them', async () => {
  const reply = deferred();
  const page = await loadPage({ responders: { connect: () => reply.promise } });
  page.emit('connection-status', status('live'));
  page.emit('company-info', { long_name: 'APPLE INC', industry: 'Technology', category: 'Computers' });
  page.emit('depth-update', aaplLadder);

  await page.typeAndEnter('aapl');  // the same symbol: a reconnect keeps what is shown
  assert.equal(page.ladderRows().length, 1);
  assert.equal(page.text('company-info'), 'APPLE INC | Technology / Computers');
  assert.equal(page.text('update-count'), 'Updates: 42');
  reply.resolve(null);
  await settle();

  await page.typeAndEnter('msft');
  assert.equal(page.ladderRows().length, 0);
  assert.equal(page.text('tob-bid'), '--');
  assert.equal(page.text('tob-ask'), '--');
  assert.equal(page.text('tob-spread'), '--');
  assert.equal(page.text('update-count'), 'Updates: 0');
  assert.equal(page.text('spread-display'), 'Spread: --');
  assert.equal(page.text('company-info'), '');
});

test('events of the previous session in flight after a connect starts are dropped', async () => {
  const reply = deferred();
  const page = await loadPage({ state: status('live'), responders: { connect: () => reply.promise } });
  page.emit('trade-update', trade(187.25));
  await page.typeAndEnter('msft');

  // Still the old session: not drawn on the fresh tape, not on the ladder.
  page.emit('trade-update', trade(187.30));
  page.emit('depth-update', aaplLadder);
  page.emit('company-info', { long_name: 'APPLE INC', industry: '', category: '' });
  page.emit('connection-status', status('reconnecting', { attempt: 1 }));  // the old one, too
  assert.equal(page.tapeRows().length, 0);
  assert.equal(page.ladderRows().length, 0);
  assert.equal(page.text('company-info'), '');

  // The native side took up the connect: from here on it is MSFT's session.
  page.emit('connection-status', status('connecting', { symbol: 'MSFT' }));
  page.emit('company-info', { long_name: 'MICROSOFT CORP', industry: '', category: '' });
  page.emit('connection-status', status('live', { symbol: 'MSFT' }));
  page.emit('trade-update', trade(415.10));
  page.emit('trade-update', trade(415.20));
  reply.resolve(null);
  await settle();
  assert.equal(page.text('company-info'), 'MICROSOFT CORP');
  const tape = page.tapeRows();
  assert.equal(tape.length, 2);
  assert.deepEqual(tape.map((r) => r.cells[1]), ['415.2000', '415.1000']);
  assert.equal(tape[1].cellClasses[1], 'tas-flat');  // the first trade of the new session
  assert.equal(tape[0].cellClasses[1], 'tas-up');
});

test('a refused connect lets events through again', async () => {
  const page = await loadPage({
    state: status('live'),
    responders: { connect: () => Promise.reject('Symbol contains control characters') },
  });
  await page.typeAndEnter('msft');
  assert.equal(page.text('status-text'), 'Error: Symbol contains control characters');
  page.emit('trade-update', trade(187.30));
  assert.equal(page.tapeRows().length, 1);
});
