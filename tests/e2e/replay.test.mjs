// Recording and replay in the real window: a session recorded by the window
// itself (--record) is written out whole when the window closes, and the
// window on `tws-sim --replay` of it draws the recorded book and tape.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { useDriver, startSim, launchApp, updateCount } from './support.mjs';

const driver = useDriver();

test('the window records its session and plays the recording back', { timeout: 90000 }, async (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'dg-e2e-rec-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'aapl.dgrec');

  // Live, recorded: a quiet book (sent once) and a few trades.
  const sim = await startSim(['--depth-rate', '0', '--trade-rate', '20', '--seed', '5']);
  t.after(() => sim.stop());
  const app = await launchApp(driver(), { simPort: sim.port, extra: ['AAPL', '--record', file] });
  const live = await app.waitUntil('the live book and a few trades',
    (s) => s.ladder.length > 0 && s.tape.length >= 5 && s.status === 'AAPL');
  await app.close();  // closing the window writes the recording out
  await sim.stop();
  assert.ok(statSync(file).size > 100, 'the recording was written when the window closed');

  // Played back: the same book, and trades on the tape.
  const replay = await startSim(['--replay', file, '--speed', '0']);
  t.after(() => replay.stop());
  const viewer = await launchApp(driver(), { simPort: replay.port, extra: ['AAPL'] });
  t.after(() => viewer.close());
  const shown = await viewer.waitUntil('the recorded book and tape',
    (s) => s.ladder.length > 0 && s.tape.length >= 5 && s.status === 'AAPL');
  assert.deepEqual(shown.ladder.map((r) => r.cells), live.ladder.map((r) => r.cells));
  assert.ok(updateCount(shown) > 0);
  assert.match(shown.company, /^APPLE INC/);
});
