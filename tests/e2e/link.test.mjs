// Following TWS's linked windows in the real window: the simulator's group
// changes twice and the window follows each on its one connection, the chip
// shows the group; with lead on, a typed symbol is told to the group.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { useDriver, startSim, launchApp, configHome } from './support.mjs';
import { waitFor } from './webdriver.mjs';

const driver = useDriver();

const CHIP = `const c = document.getElementById('link-chip');
  return { text: c.textContent, group: c.dataset.group, title: c.title, background: getComputedStyle(c).backgroundColor };`;

// Every text the status shows from now on, in order, each set seen (not
// only the last of a batch).
const WATCH_STATUS = `
  const seen = window.__statuses = [];
  new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) if (n.nodeType === Node.TEXT_NODE) seen.push(n.data);
    }
  }).observe(document.getElementById('status-text'), { childList: true });`;

test('the group changes twice: the window follows each on one connection and the chip shows the group', { timeout: 90000 }, async (t) => {
  // MSFT, then NVDA once MSFT was asked for, then nothing once NVDA was.
  const sim = await startSim(['--depth-rate', '50', '--scenario',
    'group-changes=300:1:272093/1500:1:4815747/1500:1:none']);
  t.after(() => sim.stop());
  const app = await launchApp(driver(), { simPort: sim.port, extra: ['--link-group', '1'] });
  t.after(() => app.close());
  const chip = await app.session.execute(CHIP);
  assert.equal(chip.text, 'Link 1');
  assert.equal(chip.group, '1');
  assert.notEqual(chip.background, 'rgba(0, 0, 0, 0)', 'the chip wears its group\'s colour');

  await app.session.execute(WATCH_STATUS);
  await app.typeSymbol('aapl');
  const snap = await app.waitUntil('NVDA, the group\'s second stock, live', (s) => s.status === 'NVDA · TWS group 1: not a stock'
    && /^NVIDIA CORP/.test(s.company) && s.ladder.length > 0, { timeout: 30000 });
  assert.equal(snap.symbol, 'NVDA', 'the symbol box shows what the group chose');
  const statuses = await app.session.execute('return window.__statuses;');
  const live = statuses.filter((s) => /^[A-Z]+( ·|$)/.test(s)).map((s) => s.split(' ')[0]);
  assert.deepEqual([...new Set(live)], ['AAPL', 'MSFT', 'NVDA'], statuses.join(' | '));
  // One connection, one handshake; each depth request after the cancel of the one before.
  assert.equal(sim.accepted(), 1);
  assert.deepEqual(sim.depthLog(), ['+AAPL', '-', '+MSFT', '-', '+NVDA']);
  assert.deepEqual(sim.groupSets(), [], 'following never leads');

  if (process.env.DG_LINK_SHOT) {
    // A picture of the window with the chip's list open, for a look by eye.
    await (await app.session.find('#link-chip')).click();
    await waitFor('the list open', () => app.session.execute("return !document.getElementById('link-menu').hidden;"));
    execFileSync('import', ['-window', 'root', process.env.DG_LINK_SHOT]);
  }
});

test('with lead on, a typed symbol sets the group: the simulator hears it on the one connection', { timeout: 90000 }, async (t) => {
  const sim = await startSim(['--depth-rate', '50']);
  t.after(() => sim.stop());
  const config = configHome(`[connection]\nhost=127.0.0.1\nport=${sim.port}\nlink-group=2\nlink-lead=true\n`);
  const app = await launchApp(driver(), { simPort: sim.port, config });
  t.after(() => app.close());
  await app.connect('aapl', 'AAPL');
  await waitFor('AAPL told to group 2', () => sim.groupSets().length >= 1);
  await app.session.execute("document.getElementById('symbol-input').value = '';");
  await app.connect('msft', 'MSFT');
  await waitFor('MSFT told to group 2', () => sim.groupSets().length >= 2);
  assert.deepEqual(sim.groupSets(), ['2 265598@SMART', '2 272093@SMART']);
  assert.equal(sim.accepted(), 1);
  assert.equal((await app.session.execute(CHIP)).text, 'Link 2');
});
