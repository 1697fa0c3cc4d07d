// The connection settings: where the next connect goes in the status text,
// the gear's panel and its presets, what the settings restore at start, and
// the start-up notice of an ignored command line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, settle, INITIAL_SETTINGS } from './harness.mjs';

const disconnected = (extra = {}) => ({
  connected: false, symbol: null, ibkr_rows: 10, state: 'disconnected', reason: null, attempt: 0,
  endpoint: '127.0.0.1:7497', ...extra,
});

test('status: while disconnected the text says where the next connect goes', async () => {
  const page = await loadPage({ state: disconnected() });
  assert.equal(page.text('status-text'), 'Disconnected (127.0.0.1:7497)');
  const cases = [
    [disconnected({ endpoint: '[::1]:4002' }), 'Disconnected ([::1]:4002)'],
    // An error that names the endpoint is not followed by it again.
    [disconnected({ reason: 'IBKR connect failed: cannot connect to 127.0.0.1:7497: Connection refused' }),
      'Error: IBKR connect failed: cannot connect to 127.0.0.1:7497: Connection refused'],
    [disconnected({ reason: 'Unknown symbol: ZZ' }), 'Error: Unknown symbol: ZZ (127.0.0.1:7497)'],
    [disconnected({ state: 'live', connected: true, symbol: 'AAPL' }), 'AAPL'],
    [disconnected({ endpoint: null }), 'Disconnected'],
  ];
  for (const [payload, text] of cases) {
    page.emit('connection-status', payload);
    assert.equal(page.text('status-text'), text);
  }
});

test('start: the settings restore the AOT switch and the last symbol, and nothing connects', async () => {
  const page = await loadPage({ settings: { always_on_top: true, symbol: 'NVDA' } });
  assert.equal(page.$('aot-checkbox').checked, true);
  assert.equal(page.$('symbol-input').value, 'NVDA');
  assert.equal(page.$('settings-host').value, '127.0.0.1');
  assert.equal(page.$('settings-port').value, '7497');
  assert.equal(page.$('settings-client-id').value, '1100');
  assert.equal(page.sent('connect').length, 0);
  assert.equal(page.sent('set_always_on_top').length, 0);  // the window started on top already
  // A symbol the session already has wins over the last one.
  const live = await loadPage({ state: { symbol: 'MSFT' }, settings: { symbol: 'NVDA' } });
  assert.equal(live.$('symbol-input').value, 'MSFT');
});

test('start: an ignored command line is said before the endpoint until a connect starts', async () => {
  const page = await loadPage({
    state: disconnected({ endpoint: '192.168.1.50:30401' }),
    settings: { ignored_command_line: 'unknown option --depht' },
  });
  assert.equal(page.text('status-text'),
    'Ignored the command line: unknown option --depht \u00b7 Disconnected (192.168.1.50:30401)');
  page.emit('connection-status', disconnected({ state: 'connecting', symbol: 'AAPL' }));
  page.emit('connection-status', disconnected());
  assert.equal(page.text('status-text'), 'Disconnected (127.0.0.1:7497)');
});

test('settings panel: the gear opens it, a preset saves at once, errors stay in the panel', async () => {
  let answer = (args) => ({ ...INITIAL_SETTINGS, host: args.host, port: args.port, client_id: args.client_id,
    endpoint: `${args.host}:${args.port}` });
  const page = await loadPage({ state: disconnected(), responders: { set_connection: (a) => answer(a) } });
  assert.equal(page.$('settings-panel').hidden, true);
  await page.click('settings-btn');
  assert.equal(page.$('settings-panel').hidden, false);
  const presets = [...page.document.querySelectorAll('.settings-preset')].map((b) => b.textContent);
  assert.deepEqual(presets, ['TWS paper 127.0.0.1:7497', 'TWS live 127.0.0.1:7496',
    'Gateway paper 127.0.0.1:4002', 'Gateway live 127.0.0.1:4001']);

  page.document.querySelectorAll('.settings-preset')[2].click();
  await settle();
  assert.deepEqual(page.sent('set_connection').at(-1).args, { host: '127.0.0.1', port: 4002, client_id: 1100 });
  assert.equal(page.text('status-text'), 'Disconnected (127.0.0.1:4002)');
  assert.equal(page.$('settings-port').value, '4002');

  // Typed values: keys go to the boxes, not to the depth; a refusal is shown.
  const host = page.$('settings-host');
  host.value = 'a b';
  page.key('+', { target: host });
  assert.equal(page.sent('set_depth').length, 0);
  answer = () => { throw 'the host cannot contain spaces or control characters'; };
  page.key('Enter', { target: host });
  await settle();
  assert.equal(page.text('settings-message'), 'the host cannot contain spaces or control characters');
  assert.ok(page.$('settings-message').classList.contains('settings-problem'));
  assert.equal(page.text('status-text'), 'Disconnected (127.0.0.1:4002)');

  page.key('Escape', { target: host });
  assert.equal(page.$('settings-panel').hidden, true);
});

test('settings panel: a file that could not be used, the damaged file a save kept aside, a save not written', async () => {
  const file = '/home/u/.config/depthglass/settings.ini';
  let answer = (args) => ({ ...INITIAL_SETTINGS, host: args.host, port: args.port, client_id: args.client_id,
    endpoint: `${args.host}:${args.port}`, file_kept_as: file + '.bad' });
  const page = await loadPage({
    state: disconnected(),
    settings: { file_problem: file + ": [connection] port: 'abc' is not a port from 1 to 65535" },
    responders: { set_connection: (a) => answer(a) },
  });
  await page.click('settings-btn');
  assert.equal(page.text('settings-file'), "Settings file not used: " + file +
    ": [connection] port: 'abc' is not a port from 1 to 65535" +
    ' (left as it is; Save sets it aside as settings.ini.bad and writes a new one)');
  assert.ok(page.$('settings-file').classList.contains('settings-problem'));

  await page.click('settings-save');
  await settle();
  assert.equal(page.text('settings-message'),
    'Next connect: 127.0.0.1:7497, client id 1100; the damaged settings file was kept as ' + file + '.bad');
  assert.equal(page.text('settings-file'), 'Kept in ' + file + '; the damaged file is kept as ' + file + '.bad');
  assert.ok(!page.$('settings-file').classList.contains('settings-problem'));
  assert.ok(!page.$('settings-message').classList.contains('settings-problem'));

  // The next save says nothing more of it; one that fails says why.
  await page.click('settings-save');
  await settle();
  assert.equal(page.text('settings-message'), 'Next connect: 127.0.0.1:7497, client id 1100');
  answer = (args) => ({ ...INITIAL_SETTINGS, endpoint: `${args.host}:${args.port}`,
    file_error: 'cannot write ' + file + ': No space left on device' });
  await page.click('settings-save');
  await settle();
  assert.equal(page.text('settings-message'), 'Next connect: 127.0.0.1:7497, client id 1100' +
    ' (this run only: not saved: cannot write ' + file + ': No space left on device)');
  assert.ok(page.$('settings-message').classList.contains('settings-problem'));
});
