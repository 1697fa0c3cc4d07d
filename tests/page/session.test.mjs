// Start-up from get_state, connect and disconnect, connection-status and the
// company line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, deferred, settle, trade, depthPayload } from './harness.mjs';

test('start: get_state first, the events registered, symbol box focused', async () => {
  const page = await loadPage();
  assert.deepEqual(page.calls, [{ name: 'get_state', args: {} }, { name: 'get_settings', args: {} }]);
  assert.deepEqual([...page.listeners.keys()].sort(),
    ['alert', 'company-info', 'connection-status', 'depth-update', 'halt', 'heatmap-column', 'link-group', 'trade-update', 'tws-latency', 'volume-profile']);
  assert.equal(page.document.activeElement, page.$('symbol-input'));
  assert.equal(page.$('symbol-input').value, '');
  assert.equal(page.$('depth-slider').value, '7');
  assert.equal(page.text('depth-value'), '7');
  assert.equal(page.text('status-text'), 'Disconnected');
  assert.equal(page.$('status-dot').className, 'disconnected');
  assert.equal(page.text('connect-btn'), 'Connect');
});

test('start: a connected state is shown and the symbol box is not focused', async () => {
  const page = await loadPage({
    state: {
      symbol: 'MSFT', connected: true, depth: 12,
      company_info: { long_name: 'MICROSOFT CORP', industry: 'Technology', category: 'Software' },
    },
  });
  assert.equal(page.$('symbol-input').value, 'MSFT');
  assert.equal(page.$('depth-slider').value, '12');
  assert.equal(page.text('status-text'), 'MSFT');
  assert.equal(page.$('status-dot').className, 'connected');
  assert.equal(page.text('connect-btn'), 'Disconnect');
  assert.ok(page.$('connect-btn').classList.contains('connected'));
  assert.equal(page.text('company-info'), 'MICROSOFT CORP | Technology / Software');
  assert.notEqual(page.document.activeElement, page.$('symbol-input'));

  // The button now disconnects.
  await page.click('connect-btn');
  assert.equal(page.sent('disconnect').length, 1);
});

test('start: depth 60 puts the slider at its maximum, the text keeps 60', async () => {
  const page = await loadPage({ state: { depth: 60 } });
  assert.equal(page.$('depth-slider').value, '50');
  assert.equal(page.text('depth-value'), '60');
});

test('start: connected without a symbol shows "Connected"', async () => {
  const page = await loadPage({ state: { connected: true, symbol: null } });
  assert.equal(page.text('status-text'), 'Connected');
  assert.equal(page.$('symbol-input').value, '');
});

test('start: a failing get_state is logged and the page starts disconnected', async () => {
  const page = await loadPage({
    responders: { get_state: () => { throw 'bridge down'; } },
  });
  assert.equal(page.consoleErrors.length, 1);
  assert.deepEqual(page.consoleErrors[0], ['init failed:', 'bridge down']);
  assert.equal(page.text('status-text'), 'Disconnected');
  assert.equal(page.document.activeElement, page.$('symbol-input'));
});

test('connect: the symbol is trimmed and upper-cased, sent and written back', async () => {
  const reply = deferred();
  const page = await loadPage({ responders: { connect: () => reply.promise } });
  // Leftovers of an earlier session, which the connect must clear.
  page.emit('trade-update', trade(10));
  page.emit('depth-update', depthPayload({ pressure: 2, pressure_z: 1.5, upticks: 9 }));
  assert.equal(page.$('stat-pressure').className, 'stat-value stat-bull');

  await page.typeAndEnter('  msft ');
  assert.deepEqual(page.sent('connect'), [{ name: 'connect', args: { symbol: 'MSFT' } }]);
  assert.equal(page.$('symbol-input').value, 'MSFT');
  assert.equal(page.text('status-text'), 'Connecting\u2026');
  assert.equal(page.$('connect-btn').disabled, true);
  assert.equal(page.$('tas-body').rows.length, 0);
  for (const id of ['stat-pressure', 'stat-zscore', 'stat-delta', 'stat-ticks']) {
    assert.equal(page.text(id), '--', id);
    assert.equal(page.$(id).className, 'stat-value', id);
  }

  // The native side reports the connection before it answers the command.
  page.emit('connection-status', { connected: true, symbol: 'MSFT', ibkr_rows: 10 });
  assert.equal(page.text('status-text'), 'MSFT');
  assert.equal(page.$('connect-btn').disabled, false);
  assert.equal(page.text('connect-btn'), 'Disconnect');
  reply.resolve(null);
  await settle();
  assert.equal(page.text('status-text'), 'MSFT');
  assert.equal(page.text('connect-btn'), 'Disconnect');
});

test('connect: an empty or all-space symbol does nothing at all', async () => {
  for (const typed of ['', '   ', '\t \u00a0']) {
    const page = await loadPage();
    await page.typeAndEnter(typed);
    assert.equal(page.sent('connect').length, 0, JSON.stringify(typed));
    assert.equal(page.text('status-text'), 'Disconnected');
    assert.equal(page.$('connect-btn').disabled, false);
    await page.click('connect-btn');
    assert.equal(page.sent('connect').length, 0, JSON.stringify(typed));
  }
});

test('connect: a failure shows "Error: " and the text, state unchanged', async () => {
  // The bridge may reject with the plain text or with an Error carrying it.
  for (const rejection of ['IBKR connect failed: refused', new Error('IBKR connect failed: refused')]) {
    const page = await loadPage({ responders: { connect: () => Promise.reject(rejection) } });
    page.$('symbol-input').value = 'aapl';
    await page.click('connect-btn');
    assert.deepEqual(page.sent('connect')[0].args, { symbol: 'AAPL' });
    assert.equal(page.text('status-text'), 'Error: IBKR connect failed: refused');
    assert.equal(page.$('connect-btn').disabled, false);
    assert.equal(page.text('connect-btn'), 'Connect');
    assert.equal(page.$('status-dot').className, 'disconnected');
  }
});

test('connect: Enter connects again even while connected; the button would disconnect', async () => {
  const page = await loadPage({ state: { symbol: 'MSFT', connected: true } });
  await page.typeAndEnter('aapl');
  assert.deepEqual(page.sent('connect').map((c) => c.args.symbol), ['AAPL']);
  assert.equal(page.sent('disconnect').length, 0);
});

test('disconnect: button disabled while awaited, status only from the event', async () => {
  const reply = deferred();
  const page = await loadPage({
    state: { symbol: 'MSFT', connected: true },
    responders: { disconnect: () => reply.promise },
  });
  await page.click('connect-btn');
  assert.equal(page.$('connect-btn').disabled, true);
  assert.equal(page.text('status-text'), 'MSFT');
  page.emit('connection-status', { connected: false, symbol: 'MSFT', ibkr_rows: 10 });
  reply.resolve(null);
  await settle();
  assert.equal(page.$('connect-btn').disabled, false);
  assert.equal(page.text('status-text'), 'Disconnected');
  assert.equal(page.$('status-dot').className, 'disconnected');
  assert.equal(page.text('connect-btn'), 'Connect');
  assert.equal(page.$('connect-btn').classList.contains('connected'), false);
});

test('disconnect: a failure is shown and the button re-enabled', async () => {
  const page = await loadPage({
    state: { symbol: 'MSFT', connected: true },
    responders: { disconnect: () => Promise.reject('gone') },
  });
  await page.click('connect-btn');
  assert.equal(page.text('status-text'), 'Error: gone');
  assert.equal(page.$('connect-btn').disabled, false);
  assert.equal(page.text('connect-btn'), 'Disconnect');
});

test('connection-status drives dot, text and button', async () => {
  const page = await loadPage();
  const cases = [
    [{ connected: true, symbol: 'TSLA', ibkr_rows: 10 }, 'connected', 'TSLA', 'Disconnect'],
    [{ connected: true, symbol: null, ibkr_rows: 10 }, 'connected', 'Connected', 'Disconnect'],
    [{ connected: false, symbol: 'TSLA', ibkr_rows: 10 }, 'disconnected', 'Disconnected', 'Connect'],
  ];
  for (const [payload, dot, status, button] of cases) {
    page.$('connect-btn').disabled = true;
    page.emit('connection-status', payload);
    assert.equal(page.$('status-dot').className, dot);
    assert.equal(page.text('status-text'), status);
    assert.equal(page.text('connect-btn'), button);
    assert.equal(page.$('connect-btn').classList.contains('connected'), payload.connected);
    assert.equal(page.$('connect-btn').disabled, false);
  }
});

test('company line rule', async () => {
  const page = await loadPage();
  const cases = [
    [{ long_name: 'APPLE INC', industry: 'Technology', category: 'Computers' }, 'APPLE INC | Technology / Computers'],
    [{ long_name: 'APPLE INC', industry: '', category: '' }, 'APPLE INC'],
    [{ long_name: 'APPLE INC', industry: 'Technology', category: '' }, 'APPLE INC | Technology / '],
    [{ long_name: 'APPLE INC', industry: '', category: 'Computers' }, 'APPLE INC |  / Computers'],
    [{ long_name: '<b>X</b> & Co', industry: '', category: '' }, '<b>X</b> & Co'],
  ];
  for (const [payload, expected] of cases) {
    page.emit('company-info', payload);
    assert.equal(page.text('company-info'), expected);
  }
  // Names from the network are text, never markup.
  assert.equal(page.$('company-info').children.length, 0);
});
