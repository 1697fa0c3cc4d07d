// An independent TWS API client (@stoqey/ib) against `tws-sim --replay` of a
// small recording (fixtures/replay-aapl.dgrec): it must get the recorded
// contract details, depth rows and trades under its own request ids, decoded
// field for field at the version it negotiated.
//
// The fixture holds two segments of AAPL: the first recorded at server
// version 176 with request ids 4000 (details), 4001 (depth), 4002 (trades):
// details, a NEXT_VALID_ID, five rows, a trade, a 317 reset, two rows and a
// trade; the second at version 200 with ids 5001 and 5002: three rows, a
// trade and a delete. Frames are 20 ms apart.
//
// Run by run.sh with TWS_SIM set to the tws-sim executable.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { IBApi, EventName } from '@stoqey/ib';

const SIM = process.env.TWS_SIM;
const FIXTURE = fileURLToPath(new URL('./fixtures/replay-aapl.dgrec', import.meta.url));
const WAIT_MS = 10000;

// Starts tws-sim --replay; resolves with the symbol it announced and its port.
function startReplay(args) {
  const child = spawn(SIM, ['--port', '0', '--replay', FIXTURE, ...args],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('tws-sim did not report its port')), WAIT_MS);
    child.on('exit', (code) => reject(new Error(`tws-sim exited early with ${code}`)));
    let symbol;
    createInterface({ input: child.stdout }).on('line', (line) => {
      const r = /^tws-sim replaying (\S+) from /.exec(line);
      if (r) symbol = r[1];
      const m = /^tws-sim listening on 127\.0\.0\.1:(\d+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve({ child, port: Number(m[1]), symbol });
      }
    });
  });
}

function stop(sim) {
  if (!sim || sim.child.exitCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    sim.child.removeAllListeners('exit');
    sim.child.on('exit', resolve);
    sim.child.kill('SIGTERM');
  });
}

function until(emitter, event, predicate, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      emitter.off(event, listener);
      reject(new Error(`timed out waiting for ${what}`));
    }, WAIT_MS);
    const listener = (...args) => {
      if (predicate(...args)) {
        clearTimeout(timer);
        emitter.off(event, listener);
        resolve(args);
      }
    };
    emitter.on(event, listener);
  });
}

const stock = (symbol) => ({ symbol, secType: 'STK', exchange: 'SMART', currency: 'USD' });

// The depth records and resets the client must see on its depth request, in order.
const DEPTH = [
  'insert bid 0 NSDQ 187.25 300', 'insert ask 0 ARCA 187.27 200', 'insert bid 1 BATS 187.24 500',
  'insert ask 1 IEX 187.28 100', 'update bid 0 NSDQ 187.25 400', 'reset',
  'insert bid 0 EDGEA 187.2 100', 'insert ask 0 MEMX 187.22 900',
  'reset',  // the second segment: a new connection's book starts empty
  'insert bid 0 NSDQ 187.3 700', 'insert ask 0 PEARL 187.32 800', 'insert bid 1 IEX 187.29 200',
  'delete bid 1 IEX 187.29 0',
];
const TRADES = ['187.26 100 NYSE', '187.21 50 ARCA', '187.31 7 IEX'];
const OPS = ['insert', 'update', 'delete'];

for (const maxVersion of [200, 170]) {
  describe(`tws-sim --replay offering server version ${maxVersion}`, () => {
    let sim;
    before(async () => {
      sim = await startReplay(['--speed', '0', '--max-version', String(maxVersion)]);
    });
    after(() => stop(sim));

    test('serves the recorded details, book and trades under the client\'s ids', async () => {
      assert.equal(sim.symbol, 'AAPL');
      const ib = new IBApi({ host: '127.0.0.1', port: sim.port });
      const complaints = [];
      const refusals = [];
      const depth = [];
      const trades = [];
      const details = [];
      ib.on(EventName.error, (err, code, reqId) => {
        if (/Decoding error|Underrun|No parser/.test(String(err?.message))) complaints.push(err.message);
        if (reqId === 2001 && code === 317) depth.push('reset');
        if (reqId === 2009) refusals.push(code);
      });
      ib.on(EventName.contractDetails, (reqId, d) => details.push({ reqId, d }));
      ib.on(EventName.updateMktDepthL2, (reqId, position, mm, op, side, price, size, smart) => {
        assert.equal(reqId, 2001);
        assert.equal(smart, true);
        depth.push(`${OPS[op]} ${side === 1 ? 'bid' : 'ask'} ${position} ${mm} ${price} ${Number(size)}`);
      });
      ib.on(EventName.tickByTickAllLast, (reqId, tickType, time, price, size, attrib, exchange) => {
        assert.equal(reqId, 2002);
        assert.equal(tickType, 2);
        assert.ok(Number(time) > 1772460000, `time ${time}`);
        trades.push(`${price} ${Number(size)} ${exchange}`);
      });
      const ready = until(ib, EventName.nextValidId, () => true, 'nextValidId');
      ib.connect(31);
      await ready;
      assert.equal(ib.serverVersion, Math.min(maxVersion, 193));

      const detailsEnd = until(ib, EventName.contractDetailsEnd, (reqId) => reqId === 2000, 'details end');
      ib.reqContractDetails(2000, stock('AAPL'));
      await detailsEnd;
      assert.equal(details.length, 1);
      assert.equal(details[0].reqId, 2000);
      assert.equal(details[0].d.longName, 'APPLE INC');
      assert.equal(details[0].d.contract.conId, 265598);
      assert.equal(details[0].d.contract.primaryExch, 'NASDAQ');

      const refused = until(ib, EventName.error, (err, code, reqId) => reqId === 2009, 'error for 2009');
      ib.reqMktDepth(2009, stock('MSFT'), 10, true);
      await refused;
      assert.deepEqual(refusals, [200]);

      const allTrades = until(ib, EventName.tickByTickAllLast, () => trades.length === TRADES.length, 'trades');
      const allDepth = until(ib, EventName.updateMktDepthL2, () => depth.length === DEPTH.length, 'depth');
      ib.reqTickByTickData(2002, stock('AAPL'), 'AllLast', 0, false);
      ib.reqMktDepth(2001, stock('AAPL'), 10, true);
      await Promise.all([allTrades, allDepth]);
      assert.deepEqual(depth, DEPTH);
      assert.deepEqual(trades, TRADES);
      assert.equal(ib.isConnected, true);  // the end of the recording leaves it open
      ib.disconnect();
      assert.deepEqual(complaints, []);
    });
  });
}
