// Record and replay, end to end: a live tapewell-cli session on the simulator
// (book resets, TWS restarting under it, trades) is recorded with --record;
// the recording is then played back three ways, and each must end with the
// live run's final ladder and tape (the simulator's back-fill included):
//   - tapewell-cli --replay FILE (offline, on the recording's clock);
//   - tws-sim --replay FILE --speed 0 to a live tapewell-cli;
//   - tws-sim --replay FILE --speed 0 to the independent client @stoqey/ib.
//
// Run by run.sh with TWS_SIM and TAPEWELL_CLI set to the executables.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { IBApi, EventName } from '@stoqey/ib';

const SIM = process.env.TWS_SIM;
const CLI = process.env.TAPEWELL_CLI;
const WAIT_MS = 30000;
const DEPTH_END = 250;  // depth records of the second connection's subscription
const TRADES_END = 25;  // trades of each trade subscription at most

// A child whose output lines are kept and can be waited for.
function run(program, args) {
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const proc = { child, lines: [], errLines: [], waiters: [] };
  const onLine = (into) => (line) => {
    into.push(line);
    proc.waiters = proc.waiters.filter((w) => !w());
  };
  createInterface({ input: child.stdout }).on('line', onLine(proc.lines));
  createInterface({ input: child.stderr }).on('line', onLine(proc.errLines));
  proc.exited = new Promise((resolve) => child.on('exit', (code) => {
    proc.waiters = proc.waiters.filter((w) => !w());
    resolve(code);
  }));
  return proc;
}

// Resolves once `predicate(proc)` holds, checked on every new line; bounded.
function until(proc, predicate, what) {
  return new Promise((resolve, reject) => {
    if (predicate(proc)) return resolve();
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), WAIT_MS);
    proc.waiters.push(() => {
      if (!predicate(proc)) return false;
      clearTimeout(timer);
      resolve();
      return true;
    });
  });
}

async function startSim(args) {
  const sim = run(SIM, ['--port', '0', ...args]);
  let port;
  await until(sim, (p) => p.lines.some((l) => {
    const m = /^tws-sim listening on 127\.0\.0\.1:(\d+)$/.exec(l);
    if (m) port = Number(m[1]);
    return Boolean(m);
  }), 'the simulator\'s port');
  sim.port = port;
  return sim;
}

async function stop(proc, signal = 'SIGTERM') {
  if (proc.child.exitCode === null && proc.child.signalCode === null) proc.child.kill(signal);
  return proc.exited;
}

const events = (lines, name) => lines.filter((l) => l.startsWith(`{"event":"${name}"`))
  .map((l) => JSON.parse(l).payload);
// The ladder of a depth-update without the flow figures, which depend on how
// often a run published rather than on the book.
const ladder = (p) => ({ bids: p.bids, asks: p.asks, best_bid: p.best_bid, best_ask: p.best_ask, spread: p.spread });
const lastLadder = (lines) => { const d = events(lines, 'depth-update'); return d.length ? ladder(d.at(-1)) : null; };
const tape = (lines) => events(lines, 'trade-update');

// Price levels of one side of a raw book (position -> row), cut to `depth` levels.
function levels(rows, bids, depth) {
  const byPrice = new Map();
  for (const r of rows.values()) byPrice.set(r.price, (byPrice.get(r.price) ?? 0) + r.size);
  return [...byPrice.entries()].sort((a, b) => (bids ? b[0] - a[0] : a[0] - b[0]))
    .slice(0, depth).map(([price, total]) => [price, total]);
}

test('a recorded session replays to the live run\'s final ladder and tape', async (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'dg-roundtrip-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'session.dgrec');

  // --- the live run, recorded -------------------------------------------------
  const sim = await startSim(['--seed', '3', '--depth-rate', '300', '--trade-rate', '30', '--scenario',
    `reset-317=60,restart=150:200,depth-end=${DEPTH_END},trades-end=${TRADES_END}`]);
  const live = run(CLI, ['AAPL', '--host', '127.0.0.1', '--port', String(sim.port), '--record', file]);
  try {
    const simSaid = (re) => (p) => p.lines.concat(p.errLines).some((l) => re.test(l));
    await until(sim, simSaid(/connection 2: depth \d+ ended after \d+ records \(depth-end\)/), 'the second connection\'s depth end');
    await until(sim, simSaid(/connection 2: tick-by-tick \d+ ended after \d+ trades \(trades-end\)/), 'the second connection\'s trades end');
    // Every record of the reconnected session applied and published.
    await until(live, (p) => events(p.lines, 'depth-update').some((d) => d.update_count === DEPTH_END),
      'the live session\'s last publish');
    // A command round trip: the session has handled what came before it.
    live.child.stdin.write('{"command":"get_state","id":1}\n');
    await until(live, (p) => p.lines.some((l) => l.startsWith('{"reply":"get_state"')), 'the get_state reply');
  } finally {
    assert.equal(await stop(live, 'SIGINT'), 0, live.errLines.join('\n'));
    await stop(sim);
  }
  const states = events(live.lines, 'connection-status').map((s) => s.state);
  assert.deepEqual(states, ['connecting', 'live', 'reconnecting', 'live'], 'the live run reconnected once');
  const liveLadder = lastLadder(live.lines);
  const liveTape = tape(live.lines);
  assert.ok(liveLadder && liveLadder.bids.length > 0);
  assert.ok(liveTape.length > TRADES_END, `trades on both connections (${liveTape.length})`);

  // --- offline: tapewell-cli --replay ------------------------------------------
  const { stdout } = await promisify(execFile)(CLI, ['--replay', file], { maxBuffer: 1 << 26 });
  const offline = stdout.trim().split('\n');
  assert.deepEqual(lastLadder(offline), liveLadder, 'offline replay: final ladder');
  assert.deepEqual(tape(offline), liveTape, 'offline replay: tape');
  assert.deepEqual(events(offline, 'connection-status').map((s) => s.state), states);

  // --- tws-sim --replay to a live tapewell-cli -----------------------------------
  const replaySim = await startSim(['--replay', file, '--speed', '0']);
  const viewer = run(CLI, ['AAPL', '--host', '127.0.0.1', '--port', String(replaySim.port)]);
  try {
    await until(viewer, (p) => tape(p.lines).length >= liveTape.length &&
      JSON.stringify(lastLadder(p.lines)) === JSON.stringify(liveLadder),
    'the replayed ladder and tape in tapewell-cli');
  } finally {
    await stop(viewer, 'SIGINT');
    await stop(replaySim);
  }
  // The tape's times are the recorded ones: the whole tape is the same, but
  // for the aggressor side: it is taken against the book at the moment the
  // trade arrives, and a replay at full speed interleaves the depth and the
  // trade streams otherwise than the live run did (the offline replay above
  // keeps the recorded order, sides included).
  const withoutSide = (trades) => trades.map(({ side, ...rest }) => rest);
  assert.deepEqual(withoutSide(tape(viewer.lines)), withoutSide(liveTape), 'tws-sim --replay: tape');

  // --- tws-sim --replay to @stoqey/ib --------------------------------------------
  const npmSim = await startSim(['--replay', file, '--speed', '0']);
  const ib = new IBApi({ host: '127.0.0.1', port: npmSim.port });
  const book = { bid: new Map(), ask: new Map() };
  const trades = [];
  try {
    ib.on(EventName.error, (err, code, reqId) => {
      if (reqId === 7001 && code === 317) { book.bid.clear(); book.ask.clear(); }
    });
    ib.on(EventName.updateMktDepthL2, (reqId, position, mm, op, side, price, size) => {
      const rows = side === 1 ? book.bid : book.ask;
      if (op === 2 || Number(size) === 0) rows.delete(position);
      else rows.set(position, { price, size: Number(size) });
    });
    ib.on(EventName.tickByTickAllLast, (reqId, tickType, time, price, size, attrib, exchange) => {
      trades.push({ price, size: Number(size), exchange });
    });
    // The recorded back-fill (TWS's last prints, before the live ones).
    ib.on(EventName.historicalTicksLast, (reqId, ticks) => {
      for (const t of ticks) trades.push({ price: t.price, size: Number(t.size), exchange: t.exchange });
    });
    const ready = new Promise((resolve) => ib.once(EventName.nextValidId, resolve));
    ib.connect(41);
    await ready;
    // The ladder's sides may hold different numbers of price levels.
    const wanted = () => JSON.stringify([levels(book.bid, true, liveLadder.bids.length),
      levels(book.ask, false, liveLadder.asks.length)]);
    const expected = JSON.stringify([liveLadder.bids.map((l) => [l.price, l.total_size]),
      liveLadder.asks.map((l) => [l.price, l.total_size])]);
    const done = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`@stoqey/ib: timed out; book ${wanted()}, ${trades.length} trades`)), WAIT_MS);
      const check = () => {
        if (trades.length >= liveTape.length && wanted() === expected) { clearTimeout(timer); resolve(); }
      };
      ib.on(EventName.updateMktDepthL2, check);
      ib.on(EventName.tickByTickAllLast, check);
      ib.on(EventName.historicalTicksLast, check);
    });
    ib.reqMktDepth(7001, { symbol: 'AAPL', secType: 'STK', exchange: 'SMART', currency: 'USD' }, 10, true);
    ib.reqTickByTickData(7002, { symbol: 'AAPL', secType: 'STK', exchange: 'SMART', currency: 'USD' }, 'AllLast', 0, false);
    await done;
  } finally {
    ib.disconnect();
    await stop(npmSim);
  }
  assert.deepEqual(trades, liveTape.map((tr) => ({ price: tr.price, size: tr.size, exchange: tr.exchange })),
    '@stoqey/ib: tape');
});
