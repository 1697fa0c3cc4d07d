// Page benchmark in the real engine (not a test: it prints figures).
//
//   xvfb-run -a -s "-screen 0 1280x800x24" node tests/e2e/page_bench.mjs [repo-root]
//
// Starts the program through WebKitWebDriver (not connected to anything) and
// feeds synthetic events to the page through the bridge's dispatch entry
// point, the function the shell's batched script evaluations call, so they
// reach the page's handlers exactly as live events do. Measures:
//   1. one depth-update of 50 levels a side with 3 market makers each:
//      handler time, and handler plus the layout it causes;
//   2. the highest trade rate the tape follows for 10 s: trades are handed
//      over in batches every 10 ms as they fall due; a rate counts as followed
//      when no batch starts more than 100 ms late and the page still paints
//      at 20 frames a second or more.
// Ends with one line "page-bench-figures {json}" holding the same figures.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freePort } from './webdriver.mjs';

const DEPTH_SAMPLES = 30; // of ten updates each
const TAPE_SECONDS = 10;

// In-page: builds the payloads and times the depth handler.
const DEPTH_SCRIPT = `
const done = arguments[arguments.length - 1];
const runs = arguments[0];
const dispatch = window.__DEPTHGLASS_DISPATCH__;
const page = window.__DEPTHGLASS_PAGE__;
const makers = ['NSDQ', 'ARCA', 'BATS', 'EDGX', 'IEX', 'MEMX', 'DRCTEDGE', 'BYX', ''];
function payload(k) {
  const bids = [], asks = [];
  const mid = 100 + (k % 20) * 0.01;
  for (let i = 0; i < 50; i++) {
    const ex = (side) => [0, 1, 2].map((j) => [makers[(i + j + k + side) % makers.length], 100 * (3 - j) + i]);
    const b = ex(0), a = ex(1);
    bids.push({ price: mid - 0.01 * (i + 1), total_size: b.reduce((s, e) => s + e[1], 0), exchanges: b });
    asks.push({ price: mid + 0.01 * (i + 1), total_size: a.reduce((s, e) => s + e[1], 0), exchanges: a });
  }
  return { bids, asks, spread: 0.02, best_bid: mid - 0.01, best_ask: mid + 0.01, update_count: k,
    pressure: 1 + (k % 7) * 0.02, pressure_z: (k % 5) - 2, cumulative_delta: k * 0.01,
    upticks: k % 9, downticks: k % 4 };
}
// The clock may be coarse (1 ms), so each sample times ten updates in a row:
// once handler only, once with the layout each one causes; one frame apart.
const PER = 10;
const handler = [], withLayout = [];
let k = 0, sample = -1; // sample -1 warms up
function timed(layout) {
  const t0 = performance.now();
  for (let j = 0; j < PER; j++) {
    dispatch([['depth-update', payload(k++)]]);
    // The page draws at its next frame; here at once, to be timed.
    if (page) page.flush();
    if (layout) void document.getElementById('book-body').offsetHeight;
  }
  return (performance.now() - t0) / PER;
}
function step() {
  const h = timed(false);
  requestAnimationFrame(() => {
    const l = timed(true);
    if (sample >= 0) { handler.push(h); withLayout.push(l); }
    sample += 1;
    if (sample < runs) requestAnimationFrame(step);
    else done({ handler, withLayout, rows: document.getElementById('book-body').rows.length });
  });
}
if (typeof dispatch !== 'function') done({ error: 'window.__DEPTHGLASS_DISPATCH__ is missing' });
else requestAnimationFrame(step);`;

// In-page: trades at a given rate for a number of seconds.
const TAPE_SCRIPT = `
const done = arguments[arguments.length - 1];
const rate = arguments[0], seconds = arguments[1];
const dispatch = window.__DEPTHGLASS_DISPATCH__;
const exchanges = ['NSDQ', 'ARCA', 'BATS', 'EDGX', 'IEX', ''];
let price = 100, sent = 0, busy = 0, maxLate = 0, frames = 0, running = true;
const start = performance.now(), end = start + seconds * 1000;
let due = start;
function frame() { frames += 1; if (running) requestAnimationFrame(frame); }
requestAnimationFrame(frame);
function tick() {
  const now = performance.now();
  maxLate = Math.max(maxLate, now - due);
  const target = Math.floor(rate * Math.min(now - start, end - start) / 1000);
  const batch = [];
  for (; sent < target; sent++) {
    price = Math.max(1, price + ((sent * 7919) % 3 - 1) * 0.01);
    const s = (sent % 86400);
    const time = [s / 3600 | 0, (s / 60 | 0) % 60, s % 60].map((v) => String(v).padStart(2, '0')).join(':');
    batch.push(['trade-update', { time, price, size: 100 + (sent % 50), exchange: exchanges[sent % exchanges.length] }]);
  }
  const t0 = performance.now();
  if (batch.length) dispatch(batch);
  busy += performance.now() - t0;
  if (now < end) {
    due = now + 10;
    setTimeout(tick, 10);
  } else {
    running = false;
    done({ sent, busy, maxLate, frames, elapsed: performance.now() - start,
      rows: document.getElementById('tas-body').rows.length });
  }
}
setTimeout(tick, 10);`;

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function ms(v) {
  return `${v.toFixed(2)} ms`;
}

export async function benchDepth(session, runs = DEPTH_SAMPLES) {
  const r = await session.executeAsync(DEPTH_SCRIPT, [runs]);
  if (r.error) throw new Error(r.error);
  console.log(`depth-update, 50 levels a side x 3 market makers (${r.rows} rows), ${runs * 10} updates, per update:`);
  for (const [name, values] of [['handler', r.handler], ['handler + layout', r.withLayout]]) {
    console.log(`  ${name.padEnd(17)} median ${ms(percentile(values, 50))}  p95 ${ms(percentile(values, 95))}` +
      `  max ${ms(Math.max(...values))}`);
  }
  // At most 10 updates a second reach the page: ms per update x 10 / 1000 ms.
  const share = (percentile(r.withLayout, 50) * 10) / 1000;
  console.log(`  at 10 updates a second: about ${(100 * share).toFixed(1)}% of one core`);
  return {
    rows: r.rows,
    handler_median_ms: percentile(r.handler, 50),
    update_median_ms: percentile(r.withLayout, 50),
    update_p95_ms: percentile(r.withLayout, 95),
  };
}

async function tapeTrial(session, rate) {
  const r = await session.executeAsync(TAPE_SCRIPT, [rate, TAPE_SECONDS]);
  if (r.error) throw new Error(r.error);
  const fps = r.frames / (r.elapsed / 1000);
  const followed = r.maxLate <= 100 && fps >= 20 && r.rows === 200;
  console.log(`  ${String(rate).padStart(7)} trades/s: ${r.sent} sent, handler busy ${(100 * r.busy / r.elapsed).toFixed(1)}%,` +
    ` latest batch ${r.maxLate.toFixed(0)} ms late, ${fps.toFixed(0)} fps -> ${followed ? 'followed' : 'NOT followed'}`);
  return followed;
}

export async function benchTape(session) {
  console.log(`tape, ${TAPE_SECONDS} s per rate:`);
  let good = 0;
  let bad = null;
  for (let rate = 100; rate <= 256000; rate *= 2) {
    if (await tapeTrial(session, rate)) good = rate;
    else { bad = rate; break; }
  }
  // Two halvings between the last rate followed and the first not followed.
  for (let i = 0; bad !== null && good > 0 && i < 2; i++) {
    const mid = Math.round((good + bad) / 2);
    if (await tapeTrial(session, mid)) good = mid;
    else bad = mid;
  }
  console.log(`  highest rate followed: ${good} trades/s${bad === null ? ' (no limit found)' : ''}`);
  return { highest_trades_per_s: good, limit_found: bad !== null };
}

async function main() {
  const here = path.dirname(fileURLToPath(import.meta.url));
  process.env.DG_ROOT ||= path.resolve(process.argv[2] || path.join(here, '../..'));
  const { checkPrerequisites, startDriver, launchApp } = await import('./support.mjs');
  checkPrerequisites();
  const driver = await startDriver();
  let app;
  try {
    app = await launchApp(driver, { simPort: await freePort() });
    await app.session.cmd('POST', '/timeouts', { script: 600000 });
    app.session.requestTimeout = 600000;
    const depth = await benchDepth(app.session);
    const tape = await benchTape(app.session);
    // The same figures as one line for scripts (scripts/bench takes them).
    console.log(`page-bench-figures ${JSON.stringify({ depth, tape })}`);
  } finally {
    if (app) await app.close();
    await driver.stop();
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((err) => {
    console.error(err);
    process.exit(1);
  });
}
