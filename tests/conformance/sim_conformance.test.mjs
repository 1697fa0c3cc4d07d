// An independent TWS API client (@stoqey/ib, a port of IB's own Java client)
// against the tws-sim executable: if this client decodes every frame the
// simulator sends, field for field, the simulator speaks the real protocol
// and not only our own codec.
//
// Run by run.sh with TWS_SIM set to the tws-sim executable.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { IBApi, EventName } from '@stoqey/ib';

const SIM = process.env.TWS_SIM;
const VENUES = new Set(['NSDQ', 'ARCA', 'BATS', 'BYX', 'EDGEA', 'DRCTEDGE', 'IEX', 'MEMX', 'PEARL',
  'CHX', 'NYSE', 'AMEX', 'NYSENAT', 'PSX', 'BEX', 'LTSE', 'ISE', 'IBEOS']);
const WAIT_MS = 10000;

// Starts tws-sim on an ephemeral port; resolves once it printed its port.
function startSim(args) {
  const child = spawn(SIM, ['--port', '0', ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('tws-sim did not report its port')), WAIT_MS);
    child.on('exit', (code) => reject(new Error(`tws-sim exited early with ${code}`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^tws-sim listening on 127\.0\.0\.1:(\d+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve({ child, port: Number(m[1]) });
      }
    });
  });
}

function stopSim(sim) {
  if (!sim || sim.child.exitCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    sim.child.removeAllListeners('exit');
    sim.child.on('exit', resolve);
    sim.child.kill('SIGTERM');
  });
}

// Resolves when `predicate` holds after an event, or rejects after WAIT_MS.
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

// Connects and collects the client's own decoding complaints: any of them
// means a frame did not have the layout the client expects.
async function connect(port, clientId) {
  const ib = new IBApi({ host: '127.0.0.1', port });
  const complaints = [];
  ib.on(EventName.error, (err, code, reqId) => {
    if (/Decoding error|Underrun|No parser/.test(String(err?.message))) complaints.push(err.message);
  });
  const ready = Promise.all([
    until(ib, EventName.nextValidId, () => true, 'nextValidId'),
    until(ib, EventName.managedAccounts, () => true, 'managedAccounts'),
  ]);
  ib.connect(clientId);
  const [[orderId], [accounts]] = await ready;
  return { ib, complaints, orderId, accounts };
}

for (const maxVersion of [200, 176]) {
  describe(`tws-sim offering server version ${maxVersion}`, () => {
    let sim;
    before(async () => {
      sim = await startSim(['--seed', '5', '--depth-rate', '400', '--trade-rate', '40',
        '--max-version', String(maxVersion)]);
    });
    after(() => stopSim(sim));

    test('connects, negotiates and hears the session start', async () => {
      const { ib, complaints, orderId, accounts } = await connect(sim.port, 21);
      // The client announces up to 193, so that is what is negotiated at 200.
      assert.equal(ib.serverVersion, Math.min(maxVersion, 193));
      assert.equal(orderId, 1);
      assert.equal(accounts, 'DU1234567');
      ib.disconnect();
      assert.deepEqual(complaints, []);
    });

    test('ends the account and order requests other clients send at start', async () => {
      const { ib, complaints } = await connect(sim.port, 26);
      const ends = Promise.all([
        until(ib, EventName.positionEnd, () => true, 'positionEnd'),
        until(ib, EventName.openOrderEnd, () => true, 'openOrderEnd'),
        until(ib, EventName.completedOrdersEnd, () => true, 'completedOrdersEnd'),
        until(ib, EventName.accountDownloadEnd, (account) => account === 'DU1234567', 'accountDownloadEnd'),
        until(ib, EventName.execDetailsEnd, (reqId) => reqId === 77, 'execDetailsEnd'),
        until(ib, EventName.accountSummaryEnd, (reqId) => reqId === 78, 'accountSummaryEnd'),
        until(ib, EventName.managedAccounts, (accounts) => accounts === 'DU1234567', 'managedAccounts'),
      ]);
      ib.reqPositions();
      ib.reqOpenOrders();
      ib.reqCompletedOrders(false);
      ib.reqAccountUpdates(true, 'DU1234567');
      ib.reqExecutions(77, {});
      ib.reqAccountSummary(78, 'All', 'NetLiquidation');
      ib.reqManagedAccts();
      await ends;
      ib.disconnect();
      assert.deepEqual(complaints, []);
    });

    test('answers contract details, and error 200 for an unknown symbol', async () => {
      const { ib, complaints } = await connect(sim.port, 22);
      const details = [];
      ib.on(EventName.contractDetails, (reqId, d) => details.push({ reqId, d }));
      const ended = until(ib, EventName.contractDetailsEnd, (reqId) => reqId === 1000, 'contractDetailsEnd');
      ib.reqContractDetails(1000, stock('AAPL'));
      await ended;
      assert.equal(details.length, 1);
      const { d } = details[0];
      assert.equal(d.longName, 'APPLE INC');
      assert.equal(d.industry, 'Technology');
      assert.equal(d.category, 'Computers');
      assert.equal(d.contract.conId, 265598);
      assert.equal(d.contract.symbol, 'AAPL');
      assert.equal(d.stockType, 'COMMON');

      const refused = until(ib, EventName.error, (err, code, reqId) => reqId === 1001, 'error for 1001');
      ib.reqContractDetails(1001, stock('NOPE'));
      const [, code] = await refused;
      assert.equal(code, 200);
      ib.disconnect();
      assert.deepEqual(complaints, []);
    });

    test('streams SMART depth rows that a shifting reader can apply', async () => {
      const { ib, complaints } = await connect(sim.port, 23);
      const book = { 0: [], 1: [] };  // side -> rows, shifted on insert and delete as IB's sample does
      let records = 0;
      const problems = [];
      ib.on(EventName.updateMktDepthL2, (reqId, position, mm, op, side, price, size, smart) => {
        if (reqId !== 7) return;
        const rows = book[side];
        if (records < 20 && op !== 0) problems.push(`record ${records} is not an insert`);
        if (op === 0 && position > rows.length) problems.push(`insert at ${position} of ${rows.length}`);
        if (op !== 0 && position >= rows.length) problems.push(`op ${op} at ${position} of ${rows.length}`);
        if (!VENUES.has(mm)) problems.push(`venue ${mm}`);
        if (smart !== true) problems.push('isSmartDepth not set');
        if (op === 0) rows.splice(position, 0, { mm, price, size });
        else if (op === 1) rows[position] = { mm, price, size };
        else rows.splice(position, 1);
        const bestBid = Math.max(...book[1].map((r) => r.price));
        const bestAsk = Math.min(...book[0].map((r) => r.price));
        if (book[0].length && book[1].length && !(bestBid < bestAsk)) problems.push(`crossed ${bestBid}/${bestAsk}`);
        records += 1;
      });
      const notice = until(ib, EventName.error, (err, code, reqId) => reqId === 7 && code === 2152, '2152 notice');
      const enough = until(ib, EventName.updateMktDepthL2, () => records >= 400, '400 depth records');
      ib.reqMktDepth(7, stock('MSFT'), 10, true);
      await notice;
      await enough;
      ib.cancelMktDepth(7, true);
      ib.disconnect();
      assert.deepEqual(problems, []);
      assert.ok(book[0].length > 0 && book[1].length > 0);
      for (const side of [0, 1]) {
        for (const r of book[side]) assert.equal(r.size % 100, 0);
      }
      assert.deepEqual(complaints, []);
    });

    test('streams AllLast trades', async () => {
      const { ib, complaints } = await connect(sim.port, 24);
      const prints = [];
      ib.on(EventName.tickByTickAllLast, (reqId, tickType, time, price, size, attrib, exchange, cond) => {
        if (reqId === 9) prints.push({ tickType, time: Number(time), price, size, exchange });
      });
      const enough = until(ib, EventName.tickByTickAllLast, () => prints.length >= 10, '10 trades');
      ib.reqTickByTickData(9, stock('NVDA'), 'AllLast', 0, false);
      await enough;
      ib.cancelTickByTickData(9);
      ib.disconnect();
      for (const p of prints) {
        assert.equal(p.tickType, 2);
        assert.ok(p.price > 100 && p.price < 141, `price ${p.price}`);
        assert.ok(p.size > 0);
        assert.ok(p.time > 1600000000);
        assert.ok(p.exchange.length > 0);
      }
      assert.deepEqual(complaints, []);
    });

    test('refuses a client id that is connected with 326', async () => {
      const first = await connect(sim.port, 25);
      const ib = new IBApi({ host: '127.0.0.1', port: sim.port });
      // With id -1 the client reports it as information, not as an error.
      const refused = until(ib, EventName.info, (msg, code) => code === 326, '326');
      const closed = until(ib, EventName.disconnected, () => true, 'disconnect');
      ib.connect(25);
      const [msg] = await refused;
      assert.equal(msg, 'Unable to connect as the client id is already in use. Retry with a unique client id.');
      await closed;
      first.ib.disconnect();
      assert.deepEqual(first.complaints, []);
    });
  });
}
