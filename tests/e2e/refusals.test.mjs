// What IB refuses, shown plainly in the real window: an unknown symbol is
// never live, a depth limit says how to get past it, "Not connected" is
// healed like a lost link, a refused tape leaves the ladder live, and missing
// permissions and delayed data are named while the data flows. The real
// program against tws-sim scenarios, through WebDriver.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useDriver, startSim, launchApp, updateCount } from './support.mjs';
import { waitFor } from './webdriver.mjs';

const driver = useDriver();

async function setup(t, scenario) {
  const sim = await startSim(['--depth-rate', '50', '--trade-rate', '5', '--scenario', scenario]);
  t.after(() => sim.stop());
  const app = await launchApp(driver(), { simPort: sim.port });
  t.after(() => app.close());
  return app;
}

// Every status text and dot the page shows from now on, in order.
async function watchStatus(app) {
  await app.session.execute(`
    const $ = (id) => document.getElementById(id);
    const seen = window.__seen = [];
    const note = () => {
      const entry = { status: $('status-text').textContent, dot: $('status-dot').className };
      const last = seen[seen.length - 1];
      if (!last || last.status !== entry.status || last.dot !== entry.dot) seen.push(entry);
    };
    new MutationObserver(note).observe($('status-text'), { childList: true, characterData: true, subtree: true });
    new MutationObserver(note).observe($('status-dot'), { attributes: true });`);
}

test('an unknown symbol is red and never live', { timeout: 60000 }, async (t) => {
  const app = await setup(t, 'details-refused=200');
  await watchStatus(app);
  await app.typeSymbol('zz');
  const snap = await app.waitUntil('the refusal', (s) => s.dot === 'disconnected' && s.status.startsWith('Error'));
  assert.match(snap.status, /^Error: Unknown symbol: ZZ/);
  assert.equal(snap.button, 'Connect');
  assert.equal(snap.ladder.length, 0);
  const seen = await app.session.execute('return window.__seen;');
  assert.ok(seen.every((e) => e.dot !== 'connected'), JSON.stringify(seen));
});

test('a depth limit (309) is red with IB\'s text and how to get past it', { timeout: 60000 }, async (t) => {
  const app = await setup(t, 'depth-refused=309');
  await app.typeSymbol('aapl');
  const snap = await app.waitUntil('the refusal', (s) => s.dot === 'disconnected' && s.status.startsWith('Error'));
  assert.match(snap.statusTitle, /^Error: TWS error 309: Max number \(3\) of market depth requests has been reached\. IB allows only a few depth subscriptions at once \(3 by default\)/);
  assert.match(snap.statusTitle, /close one, or add quote booster packs( \(127\.0\.0\.1:\d+\))?$/);
});

test('504 Not connected on the depth request is amber, then healed by a reconnect', { timeout: 60000 }, async (t) => {
  const app = await setup(t, 'depth-refused=504:1');
  await watchStatus(app);
  await app.typeSymbol('aapl');
  const live = await app.waitUntil('live after the reconnect', (s) => s.dot === 'connected' && updateCount(s) > 0,
    { timeout: 20000 });
  assert.equal(live.status, 'AAPL');
  const seen = await app.session.execute('return window.__seen;');
  const amber = seen.findIndex((e) => e.status.startsWith('Reconnecting'));
  assert.ok(amber >= 0, JSON.stringify(seen));
  assert.equal(seen[amber].dot, 'stale');
});

test('a refused tape leaves the ladder live and says so once, in the tape', { timeout: 60000 }, async (t) => {
  const app = await setup(t, 'trades-refused=10190');
  await app.typeSymbol('aapl');
  const snap = await app.waitUntil('a live ladder without a tape',
    (s) => s.ladder.length > 0 && s.tasNotice !== '', { timeout: 20000 });
  assert.equal(snap.tasNotice, 'Tape unavailable: Max number of tick-by-tick requests has been reached.');
  assert.equal(snap.status, 'AAPL \u00b7 no tape');
  assert.equal(snap.dot, 'connected');
  assert.equal(snap.dimmed, false);
  assert.equal(snap.tape.length, 0);
  const before = updateCount(snap);
  await app.waitUntil('the ladder goes on', (s) => updateCount(s) > before);
});

test('missing permissions are named under the company line and delayed data in the status, live', { timeout: 60000 }, async (t) => {
  const app = await setup(t, 'missing-permissions,depth-notice=10167');
  await app.typeSymbol('aapl');
  const snap = await app.waitUntil('the notes', (s) => s.dataNotice !== '' && s.status.includes('delayed'),
    { timeout: 20000 });
  assert.equal(snap.dataNotice, 'Missing market data permissions: Depth: NASDAQ; NYSE');
  assert.equal(snap.status, 'AAPL \u00b7 delayed');
  assert.equal(snap.dot, 'connected');
  assert.equal(snap.dimmed, false);
  await waitFor('a ladder', async () => (await app.snapshot()).ladder.length > 0);
});
