// Alerts on the page: the banner and the bell's count of a firing, the tape
// rows and the status of a halt, the right-click menu of a ladder price, and
// the list's add, edit and errors, which are the native side's texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, settle } from './harness.mjs';

const LADDER = {
  bids: [{ price: 100, total_size: 500, exchanges: [['NSDQ', 500]] }],
  asks: [{ price: 100.02, total_size: 300, exchanges: [['ARCA', 300]] }],
  spread: 0.02, best_bid: 100, best_ask: 100.02, update_count: 2,
  pressure: 1.6, pressure_z: null, cumulative_delta: 0, upticks: 0, downticks: 0, vol_delta: 0,
};

const LIVE = { connected: true, symbol: 'AAPL', ibkr_rows: 10, state: 'live', reason: null, attempt: 0 };

test('alerts: a firing shows its banner and counts on the bell until the list is opened', async () => {
  const page = await loadPage({ responders: { get_alerts: () => ({ rules: [], notify: true, sound: true, muted: false }) } });
  page.emit('alert', {
    id: 1, kind: 'large_print', time: '14:30:05', time_ms: 1, price: 101.25, size: 50000, side: 'buy',
    text: 'AAPL large buy print: 50000 shares at 101.25',
  });
  assert.equal(page.$('alert-banner').hidden, false);
  assert.equal(page.text('alert-banner'), '14:30:05AAPL large buy print: 50000 shares at 101.25');
  assert.equal(page.text('alerts-count'), '1');
  page.$('alerts-btn').click();
  await settle();
  assert.equal(page.$('alerts-panel').hidden, false);
  assert.equal(page.$('alerts-count').hidden, true);
  assert.equal(page.text('alerts-list'), 'No alert rules');
});

test('alerts: a halt is one tape row each way and the status says halted', async () => {
  const page = await loadPage();
  page.emit('connection-status', LIVE);
  page.emit('trade-update', { time: '15:59:58', price: 100.01, size: 100, exchange: 'NYSE', side: 'buy' });
  page.emit('connection-status', { ...LIVE, state: 'halted' });
  page.emit('halt', { halted: true, time: '15:59:59', time_ms: 2 });
  assert.equal(page.text('status-text'), 'AAPL: trading halted');
  assert.equal(page.$('status-dot').className, 'halted');
  // A size filter hides prints, never the halt.
  page.$('tas-min-size').value = '1000';
  page.$('tas-min-size').dispatchEvent(new page.window.Event('input'));
  page.emit('halt', { halted: false, time: '16:05:00', time_ms: 3 });
  const rows = [...page.$('tas-body').rows].map((r) => r.textContent);
  assert.deepEqual(rows, ['16:05:00Resumed', '15:59:59Halted']);
});

test('alerts: a right-click on a ladder price adds the alert the menu names', async () => {
  let added = null;
  const page = await loadPage({
    responders: {
      add_alert: (args) => {
        added = args.rule;
        return { id: 4 };
      },
      get_alerts: () => ({ rules: [{ id: 4, rule: added }], notify: true, sound: true, muted: false }),
    },
  });
  page.emit('connection-status', LIVE);
  page.emit('depth-update', LADDER);
  const askCell = page.document.querySelector('#book-body td.ask-price');
  assert.equal(askCell.textContent, '100.0200');
  askCell.dispatchEvent(new page.window.MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 5, clientY: 5 }));
  const items = [...page.document.querySelectorAll('#alert-menu button')].map((b) => b.textContent);
  assert.deepEqual(items, [
    'Alert when the last price goes above 100.02',
    'Alert when 5000+ shares are pulled from the ask at 100.02',
    'Alert when 5000+ shares are added to the ask at 100.02',
  ]);
  page.document.querySelectorAll('#alert-menu button')[1].click();
  await settle();
  assert.deepEqual(added, { kind: 'liquidity', side: 'ask', price: 100.02, min_size: 5000, on: 'pull' });
  assert.equal(page.$('alert-menu').hidden, true);
  assert.equal(page.text('alert-banner'), 'Alert added: 5000+ shares are pulled from the ask at 100.02');
});

test('alerts: the list shows the native error and an edit keeps the old rule until the new one is in', async () => {
  const rules = [{ id: 1, rule: { kind: 'large_print', min_size: 1000, side: 'any' } }];
  const page = await loadPage({
    responders: {
      get_alerts: () => ({ rules, notify: true, sound: false, muted: false }),
      add_alert: (args) => {
        if (args.rule.min_size === 0) {
          throw new Error('invalid args `rule` for command `add_alert`: `min_size` must be a whole number of shares from 1 to 1000000000');
        }
        return { id: 2 };
      },
    },
  });
  page.$('alerts-btn').click();
  await settle();
  assert.equal(page.text('alerts-list'), 'print ≥ 1000EditDelete');
  assert.equal(page.$('alerts-sound').checked, false);
  page.document.querySelector('.alerts-row button').click();  // Edit
  assert.equal(page.$('alerts-rule').value, '{"kind":"large_print","min_size":1000,"side":"any"}');
  page.$('alerts-rule').value = '{"kind":"large_print","min_size":0}';
  page.$('alerts-add').click();
  await settle();
  assert.match(page.text('alerts-message'), /`min_size` must be a whole number/);
  assert.equal(page.sent('remove_alert').length, 0);
  page.$('alerts-rule').value = '{"kind":"large_print","min_size":2000}';
  page.$('alerts-add').click();
  await settle();
  assert.deepEqual(page.sent('remove_alert').map((c) => c.args), [{ id: 1 }]);
  page.$('alerts-mute').click();
  assert.deepEqual(page.sent('set_alert_delivery').at(-1).args, { notify: true, sound: false, muted: true });
});
