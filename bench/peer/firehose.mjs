// The simulator's depth firehose consumed by an independent TWS API client
// (@stoqey/ib): connects, subscribes SMART market depth for one symbol and
// counts depth callbacks until the simulator ends the stream by closing the
// connection. Prints one JSON line: {"records":N,"seconds":S}, where S runs
// from the start of this script to the end of the stream.
//
//   node bench/peer/firehose.mjs --port PORT [--symbol AAPL] [--rows 10]
//
// Exit status 1, with the reason on standard error, when the connection
// fails or nothing arrives within the time limit.
import { IBApi, EventName } from '@stoqey/ib';

const started = process.hrtime.bigint();
const LIMIT_MS = 600000;

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const port = Number(option('port', ''));
const symbol = option('symbol', 'AAPL');
const rows = Number(option('rows', '10'));
if (!Number.isInteger(port) || port <= 0) {
  console.error('usage: firehose.mjs --port PORT [--symbol SYMBOL] [--rows N]');
  process.exit(2);
}

const REQ_ID = 1;
const ib = new IBApi({ host: '127.0.0.1', port });
let records = 0;
let subscribed = false;

function finish(code, message) {
  clearTimeout(limit);
  if (message) console.error(`firehose peer: ${message}`);
  if (code === 0) {
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    console.log(JSON.stringify({ records, seconds }));
  }
  process.exit(code);
}

const limit = setTimeout(() => finish(1, `no end of stream within ${LIMIT_MS} ms (${records} records)`), LIMIT_MS);

ib.on(EventName.updateMktDepthL2, (reqId) => {
  if (reqId === REQ_ID) records += 1;
});
ib.on(EventName.error, (err, code, reqId) => {
  // Farm notices (21xx) are information; anything about the request is fatal.
  if (reqId === REQ_ID && !(code >= 2100 && code < 2200)) finish(1, `depth refused: ${code} ${err?.message}`);
});
ib.on(EventName.nextValidId, () => {
  if (subscribed) return;
  subscribed = true;
  ib.reqMktDepth(REQ_ID, { symbol, secType: 'STK', exchange: 'SMART', currency: 'USD' }, rows, true);
});
ib.on(EventName.disconnected, () => {
  if (records === 0) finish(1, 'the connection closed before any depth record');
  else finish(0);
});
ib.connect(Number(option('client-id', '1100')));
