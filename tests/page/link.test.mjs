// The TWS group chip in the toolbar: its colour per group, the list of
// TWS's groups it opens and the pick it sends, IB Gateway's empty list, and
// the group's notice in the status.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, settle, depthPayload, level, trade } from './harness.mjs';

function link(extra = {}) {
  return { group: 0, lead: false, groups: null, notice: null, ...extra };
}

const LIVE = { connected: true, symbol: 'AAPL', ibkr_rows: 10, state: 'live', reason: null, attempt: 0 };

// What the open list offers: [text, enabled, checked] per entry.
function entries(page) {
  return [...page.$('link-menu').querySelectorAll('.link-item')].map((b) => [
    b.textContent, !b.disabled, b.getAttribute('aria-checked') === 'true',
  ]);
}

test('the chip takes each group\'s own colour and a neutral outline when off', async () => {
  const page = await loadPage();
  const chip = page.$('link-chip');
  const colours = new Set();
  for (let g = 1; g <= 7; ++g) {
    page.emit('link-group', link({ group: g, groups: [4, 1, 2, 5, 3, 6, 7] }));
    assert.equal(chip.textContent, 'Link ' + g);
    assert.equal(chip.dataset.group, String(g));
    assert.ok(chip.classList.contains('linked'));
    assert.notEqual(chip.style.backgroundColor, '', 'group ' + g);
    assert.match(chip.title, new RegExp('TWS group ' + g));
    colours.add(chip.style.backgroundColor);
  }
  assert.equal(colours.size, 7, 'seven groups, seven colours');
  page.emit('link-group', link({ group: 0 }));
  assert.equal(chip.textContent, 'Link');
  assert.equal(chip.style.backgroundColor, '');
  assert.ok(!chip.classList.contains('linked'));
  // get_state's link draws the chip at start.
  const started = await loadPage({ state: { link: link({ group: 5, lead: true }) } });
  assert.equal(started.text('link-chip'), 'Link 5');
  assert.match(started.$('link-chip').title, /sets it to the symbol typed here/);
  assert.deepEqual(page.consoleErrors, []);
});

test('the list is TWS\'s, most used first, and a pick is sent as set_link_group', async () => {
  const page = await loadPage();
  // Before a connection asked TWS: the seven groups in order.
  await page.click('link-chip');
  assert.equal(page.$('link-menu').hidden, false);
  assert.equal(page.$('link-chip').getAttribute('aria-expanded'), 'true');
  assert.deepEqual(entries(page).map((e) => e[0]),
    ['Off', 'Group 1', 'Group 2', 'Group 3', 'Group 4', 'Group 5', 'Group 6', 'Group 7']);
  // TWS's list arrives while open: the list follows it.
  page.emit('link-group', link({ group: 3, groups: [4, 1, 3] }));
  assert.deepEqual(entries(page), [
    ['Off', true, false], ['Group 4', true, false], ['Group 1', true, false], ['Group 3', true, true],
  ]);
  page.$('link-menu').querySelector('[data-group="4"]').click();
  await settle();
  assert.deepEqual(page.sent('set_link_group').map((c) => c.args), [{ group: 4 }]);
  assert.equal(page.$('link-menu').hidden, true);
  // The chip shows what the native side reports, not the pick.
  assert.equal(page.text('link-chip'), 'Link 3');

  await page.click('link-chip');
  page.$('link-menu').querySelector('[data-group="0"]').click();
  await settle();
  assert.deepEqual(page.sent('set_link_group').map((c) => c.args), [{ group: 4 }, { group: 0 }]);

  // Escape and a click elsewhere close it without a pick.
  await page.click('link-chip');
  page.key('Escape', { target: page.$('link-menu').querySelector('.link-item') });
  assert.equal(page.$('link-menu').hidden, true);
  await page.click('link-chip');
  page.$('book-body').dispatchEvent(new page.window.MouseEvent('mousedown', { bubbles: true }));
  assert.equal(page.$('link-menu').hidden, true);
  assert.equal(page.sent('set_link_group').length, 2);
});

test('IB Gateway\'s empty list: the chip says there are no groups, only Off can be picked', async () => {
  const page = await loadPage();
  page.emit('link-group', link({ group: 2, groups: [] }));
  const chip = page.$('link-chip');
  assert.ok(chip.classList.contains('no-groups'));
  assert.match(chip.title, /IB Gateway has no display groups/);
  await page.click('link-chip');
  assert.deepEqual(entries(page), [['Off', true, false], ['no groups (IB Gateway)', false, false]]);
  page.$('link-menu').querySelectorAll('.link-item')[1].click();
  await settle();
  assert.equal(page.sent('set_link_group').length, 0);
});

test('the group\'s notice is said once in the status, and goes when the group shows a stock', async () => {
  const page = await loadPage();
  page.emit('connection-status', LIVE);
  page.emit('link-group', link({ group: 3, groups: [3], notice: 'TWS group 3: not a stock' }));
  assert.equal(page.text('status-text'), 'AAPL \u00b7 TWS group 3: not a stock');
  assert.match(page.$('link-chip').title, /not a stock/);
  // A status change keeps it; a disconnected session does not show it.
  page.emit('connection-status', { ...LIVE, state: 'stale', reason: 'IB connection lost' });
  assert.equal(page.text('status-text'), 'AAPL: IB connection lost \u00b7 TWS group 3: not a stock');
  page.emit('connection-status', LIVE);
  // The group shows a stock: the session's new symbol, and no notice.
  page.emit('link-group', link({ group: 3, groups: [3] }));
  page.emit('connection-status', { ...LIVE, symbol: 'MSFT' });
  assert.equal(page.text('status-text'), 'MSFT');
  page.emit('link-group', link({ group: 3, groups: [3], notice: 'TWS group 3: not a stock' }));
  page.emit('connection-status', { ...LIVE, state: 'disconnected', connected: false });
  assert.equal(page.text('status-text'), 'Disconnected');
});

test('a symbol the group chose clears the old one\'s ladder, tape and company, and fills the symbol box', async () => {
  const page = await loadPage();
  await page.typeAndEnter('aapl');
  page.emit('connection-status', { ...LIVE, state: 'connecting' });
  page.emit('connection-status', LIVE);
  page.emit('company-info', { long_name: 'APPLE INC', industry: 'Technology', category: 'Computers' });
  page.emit('depth-update', depthPayload({ bids: [level(187.25, [['NSDQ', 100]])], best_bid: 187.25, update_count: 3 }));
  page.emit('trade-update', trade(187.25));
  assert.equal(page.tapeRows().length, 1);
  // TWS's group shows MSFT: the session switches on its connection.
  page.emit('connection-status', { ...LIVE, state: 'connecting', connected: false, symbol: 'MSFT' });
  assert.equal(page.$('symbol-input').value, 'MSFT');
  assert.equal(page.tapeRows().length, 0);
  assert.equal(page.text('company-info'), '');
  assert.ok(page.ladderRows().every((r) => r.cells.every((c) => c === '')));
  assert.equal(page.text('tob-bid'), '--');
  page.emit('connection-status', { ...LIVE, symbol: 'MSFT' });
  assert.equal(page.text('status-text'), 'MSFT');
  // A symbol the user is typing stays in the box.
  page.$('symbol-input').value = 'NV';
  page.emit('connection-status', { ...LIVE, state: 'connecting', connected: false, symbol: 'TSLA' });
  assert.equal(page.$('symbol-input').value, 'NV');
  assert.deepEqual(page.consoleErrors, []);
});
