// The page's floor in the real engine, and what the tape costs in time.
//
// measureFloor: what the web process spends drawing the busy load when
// nothing but a script timer feeds it. The events are the real ones: for a
// few seconds tapewell-cli reads the simulator at the desktop benchmark's
// rates and its depth-updates and trade-updates are kept. Then the program
// is started through WebKitWebDriver, connected to nothing (its native side
// idles), and a timer in the page hands the real page the events through
// the bridge's dispatch entry point as the shell's pump sends them at that
// load: the next depth-update every 100 ms, the trades in between in
// batches about 30 ms apart. The web process's CPU over the measuring
// window is the floor the real program's web process is compared with.
//
// measureTapeLatency: the real program (through WebKitWebDriver, so the page
// can be read) connected to the simulator at the busy load; the page keeps,
// for every trade, the time from its arrival at the shell's queue to its row
// in the document.
import { spawn } from 'node:child_process';
import { GUI_BIN, ROOT, appArgs, launchApp, startSim } from '../tests/e2e/support.mjs';
import { freePort, waitFor } from '../tests/e2e/webdriver.mjs';
import { cpuSeconds, descendants } from './proc.mjs';
import path from 'node:path';

const CLI_BIN = process.env.DG_CLI_BIN || path.join(ROOT, 'build/bin/tapewell-cli');
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// `seconds` of the events tapewell-cli prints for `symbol` at the given
// rates: { depth: [payload...], trades: [payload...] }.
export async function captureEvents({ depthRate, tradeRate, symbol = 'NVDA', seconds = 8 }) {
  const sim = await startSim(['--seed', '7', '--depth-rate', String(depthRate), '--trade-rate', String(tradeRate)]);
  try {
    const child = spawn(CLI_BIN, [symbol, '--host', '127.0.0.1', '--port', String(sim.port)],
      { stdio: ['ignore', 'pipe', 'ignore'] });
    const exited = new Promise((resolve) => child.once('exit', resolve));
    let text = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => { text += chunk; });
    await sleep(seconds * 1000);
    child.kill('SIGINT');
    await exited;
    const depth = [];
    const trades = [];
    for (const line of text.split('\n')) {
      if (!line.startsWith('{"event"')) continue;
      const { event, payload } = JSON.parse(line);
      if (event === 'depth-update') depth.push(payload);
      else if (event === 'trade-update') trades.push(payload);
    }
    // The first updates fill the book from empty: not the steady load.
    depth.splice(0, Math.min(depth.length - 1, 5));
    if (!depth.length || !trades.length) throw new Error(`tapewell-cli printed no depth or no trades for ${symbol}`);
    return { depth, trades };
  } finally {
    await sim.stop();
  }
}

// The web process of the program a WebDriver session started: the
// WebKitWebProcess under the driver's tapewell-gui child.
function webProcessOf(driver) {
  const gui = descendants(driver.child.pid).find((p) => p.name === path.basename(GUI_BIN).slice(0, 15));
  if (!gui) throw new Error('the program WebKitWebDriver started is not running');
  const web = descendants(gui.pid).find((p) => p.name.startsWith('WebKitWebProces'));
  return web ? { gui: gui.pid, web: web.pid } : null;
}

const FEED = `
const depth = arguments[0], trades = arguments[1], tradeRate = arguments[2];
const dispatch = window.__DEPTHGLASS_DISPATCH__;
let d = 0, t = 0, tick = 0, due = 0;
// As the shell's pump sends at this load (shell/batch_pacer.hpp): a
// depth-update every 100 ms with the trades held, and the trades in between
// in batches about 30 ms apart: three batches per 100 ms.
window.__floorTimer = setInterval(() => {
  const batch = [];
  due += tradeRate / 30;
  for (; due >= 1; due -= 1) batch.push(['trade-update', trades[t++ % trades.length]]);
  if (tick++ % 3 === 0) batch.push(['depth-update', depth[d++ % depth.length]]);
  if (batch.length) dispatch(batch);
}, 100 / 3);
return typeof dispatch === 'function';`;

// CPU (% of one core) of the web process and of the idle native process
// while the page is fed `events` at 10 depth-updates and `tradeRate` trades
// a second.
export async function measureFloor(driver, events, { tradeRate, seconds = 60, warmup = 5 }) {
  const app = await launchApp(driver, { simPort: await freePort() });
  try {
    const pids = await waitFor('the web process', () => webProcessOf(driver));
    const started = await app.session.execute(FEED, [events.depth, events.trades, tradeRate]);
    if (!started) throw new Error('window.__DEPTHGLASS_DISPATCH__ is missing');
    await sleep(warmup * 1000);
    const t0 = process.hrtime.bigint();
    const web0 = cpuSeconds(pids.web);
    const native0 = cpuSeconds(pids.gui);
    await sleep(seconds * 1000);
    const wall = Number(process.hrtime.bigint() - t0) / 1e9;
    const web = (100 * (cpuSeconds(pids.web) - web0)) / wall;
    const native = (100 * (cpuSeconds(pids.gui) - native0)) / wall;
    const rows = await app.session.execute("return document.getElementById('book-body').rows.length;");
    return { web_cpu_percent: web, native_cpu_percent: native, seconds: wall, ladder_rows: rows };
  } finally {
    await app.close();
  }
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Trade arrival at the shell to its row in the document, over `seconds` of
// the busy load: median, p95 and max in ms.
export async function measureTapeLatency(driver, { depthRate, tradeRate, seconds = 20, symbol = 'NVDA' }) {
  const sim = await startSim(['--seed', '7', '--depth-rate', String(depthRate), '--trade-rate', String(tradeRate)]);
  try {
    const app = await launchApp(driver, { args: appArgs(sim.port, [symbol]) });
    try {
      await waitFor('trades on the tape', () => app.session.execute(
        "return document.getElementById('tas-body').rows.length > 0;"), { timeout: 30000 });
      // Start-up and the first batches are not the steady load: only the
      // trades of the last `seconds` count (the page keeps the newest 1,024).
      await sleep((seconds + 3) * 1000);
      const all = await app.session.execute('return window.__DEPTHGLASS_PAGE__.tapeLatency();');
      const samples = all.slice(-Math.min(all.length, tradeRate * seconds));
      if (!samples.length) throw new Error('no trade latency samples');
      return { samples: samples.length, median_ms: percentile(samples, 50), p95_ms: percentile(samples, 95),
        max_ms: Math.max(...samples) };
    } finally {
      await app.close();
    }
  } finally {
    await sim.stop();
  }
}


// The web and native processes' CPU with the heatmap hidden and shown: the
// real program (through WebKitWebDriver) at the busy load, `seconds`
// measured with the Map off, then `seconds` with it on (after `warmup`
// each). Returns { hidden, shown }, each { web_cpu_percent, native_cpu_percent }.
export async function measureMapCpu(driver, { depthRate, tradeRate, seconds = 30, warmup = 5, symbol = 'NVDA' }) {
  const sim = await startSim(['--seed', '7', '--depth-rate', String(depthRate), '--trade-rate', String(tradeRate)]);
  try {
    const app = await launchApp(driver, { args: appArgs(sim.port, [symbol]) });
    try {
      await waitFor('trades on the tape', () => app.session.execute(
        "return document.getElementById('tas-body').rows.length > 0;"), { timeout: 30000 });
      const pids = await waitFor('the web process', () => webProcessOf(driver));
      const measure = async () => {
        await sleep(warmup * 1000);
        const t0 = process.hrtime.bigint();
        const web0 = cpuSeconds(pids.web);
        const native0 = cpuSeconds(pids.gui);
        await sleep(seconds * 1000);
        const wall = Number(process.hrtime.bigint() - t0) / 1e9;
        return { web_cpu_percent: (100 * (cpuSeconds(pids.web) - web0)) / wall,
          native_cpu_percent: (100 * (cpuSeconds(pids.gui) - native0)) / wall };
      };
      const hidden = await measure();
      await app.session.execute("document.getElementById('heatmap-checkbox').click();");
      const on = await app.session.execute("return !document.getElementById('heatmap-pane').hidden;");
      if (!on) throw new Error('the Map did not come on');
      const shown = await measure();
      // The same load with the Map zoomed out to 10 s per pixel: the native
      // side folds the columns into cells, the page draws one a second.
      await app.session.execute("window.__DEPTHGLASS_PAGE__.heatmap.setStep(10000);");
      const coarse = await measure();
      return { hidden, shown, coarse };
    } finally {
      await app.close();
    }
  } finally {
    await sim.stop();
  }
}
