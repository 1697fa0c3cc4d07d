// The desktop program under a steady load: tws-sim streams depth and trades
// at fixed rates, tapewell-gui shows them in its window (under the X display
// this process runs on, e.g. Xvfb), and /proc tells how much CPU the native
// process and its WebKit web process use over a measuring window, and how
// their resident memory moves. The same load on tapewell-cli (the session
// without a window) gives what handing the events to the page costs.
// Every program runs with a settings folder of its own.
import { spawn } from 'node:child_process';
import { closeSync, openSync } from 'node:fs';
import path from 'node:path';
import { GUI_BIN, LOG_DIR, ROOT, configHome, startSim } from '../tests/e2e/support.mjs';
import { waitFor } from '../tests/e2e/webdriver.mjs';
import { cpuSeconds, descendants, rssMiB } from './proc.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts the window connected to the simulator on `symbol` and resolves once
// both subscriptions are active and the web process exists.
async function startGui(port, symbol, binary = GUI_BIN, extraEnv = {}) {
  const log = `${LOG_DIR}/bench-gui-${process.pid}-${Date.now()}.log`;
  const fd = openSync(log, 'a');
  const child = spawn(binary, ['--host', '127.0.0.1', '--port', String(port), symbol], {
    stdio: ['ignore', 'pipe', fd],
    env: { ...process.env, NO_COLOR: '1', XDG_CONFIG_HOME: configHome(), ...extraEnv },
  });
  closeSync(fd);
  let output = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    if (output.length < 1 << 20) output += chunk;
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  let exit = null;
  exited.then((e) => { exit = e; });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
  };
  try {
    await waitFor(`tapewell-gui to subscribe to ${symbol} (log: ${log})`, () => {
      if (exit) throw new Error(`tapewell-gui exited: ${JSON.stringify(exit)}\n${output.slice(-2000)}`);
      return output.includes(`Trade tick subscription active for ${symbol}`) &&
        output.includes(`Market depth subscription active for ${symbol}`);
    }, { timeout: 30000 });
    const web = await waitFor('the WebKit web process', () =>
      descendants(child.pid).find((p) => p.name.startsWith('WebKitWebProces')), { timeout: 10000 });
    return { pid: child.pid, webPid: web.pid, stop, alive: () => exit === null, output: () => output };
  } catch (err) {
    await stop();
    throw err;
  }
}

const CLI_BIN = process.env.DG_CLI_BIN || path.join(ROOT, 'build/bin/tapewell-cli');

// Starts tapewell-cli on `symbol` (its JSON lines go to /dev/null, its log is
// read here) and resolves once both subscriptions are active.
async function startCli(port, symbol) {
  const child = spawn(CLI_BIN, [symbol, '--host', '127.0.0.1', '--port', String(port)], {
    stdio: ['pipe', 'ignore', 'pipe'],
    env: { ...process.env, NO_COLOR: '1', XDG_CONFIG_HOME: configHome() },
  });
  let output = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (chunk) => {
    if (output.length < 1 << 20) output += chunk;
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  let exit = null;
  exited.then((e) => { exit = e; });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGINT');
    await exited;
  };
  try {
    await waitFor(`tapewell-cli to subscribe to ${symbol}`, () => {
      if (exit) throw new Error(`tapewell-cli exited: ${JSON.stringify(exit)}\n${output.slice(-2000)}`);
      return output.includes(`Trade tick subscription active for ${symbol}`) &&
        output.includes(`Market depth subscription active for ${symbol}`);
    }, { timeout: 30000 });
    return { pid: child.pid, stop, alive: () => exit === null };
  } catch (err) {
    await stop();
    throw err;
  }
}

// The same load as measureDesktop (the same simulator options, warm-up and
// measuring window) on tapewell-cli. Returns its CPU % of one core and RSS.
export async function measureCli({ depthRate, tradeRate, seconds = 60, warmup = 5, symbol = 'NVDA' }) {
  const sim = await startSim(['--seed', '7', '--depth-rate', String(depthRate), '--trade-rate', String(tradeRate)]);
  let cli;
  try {
    cli = await startCli(sim.port, symbol);
    await sleep(warmup * 1000);
    const first = { at: process.hrtime.bigint(), cpu: cpuSeconds(cli.pid), rss: rssMiB(cli.pid) };
    await sleep(seconds * 1000);
    const last = { at: process.hrtime.bigint(), cpu: cpuSeconds(cli.pid), rss: rssMiB(cli.pid) };
    if (!cli.alive()) throw new Error('tapewell-cli ended during the measurement');
    const wall = Number(last.at - first.at) / 1e9;
    return { depth_rate: depthRate, trade_rate: tradeRate, seconds: wall,
      cpu_percent: (100 * (last.cpu - first.cpu)) / wall, rss_start_mib: first.rss, rss_end_mib: last.rss };
  } finally {
    if (cli) await cli.stop();
    await sim.stop();
  }
}

// Runs one load: `depthRate` depth records/s and `tradeRate` trades/s for
// `warmup` seconds (not measured: start-up, first page loads) and then
// `seconds` measured. Returns CPU % of one core and RSS (MiB) of the native
// and the web process. `binary` replaces the program (e.g. an older build,
// for a before/after comparison in one run).
export async function measureDesktop({ depthRate, tradeRate, seconds = 60, warmup = 5, symbol = 'NVDA',
  binary = GUI_BIN, env = {}, during = null }) {
  const sim = await startSim(['--seed', '7', '--depth-rate', String(depthRate), '--trade-rate', String(tradeRate)]);
  let gui;
  try {
    gui = await startGui(sim.port, symbol, binary, env);
    await sleep(warmup * 1000);
    const sample = () => ({
      at: process.hrtime.bigint(),
      native: { cpu: cpuSeconds(gui.pid), rss: rssMiB(gui.pid) },
      web: { cpu: cpuSeconds(gui.webPid), rss: rssMiB(gui.webPid) },
    });
    const first = sample();
    if (during) await during(gui);
    await sleep(seconds * 1000);
    const last = sample();
    if (!gui.alive()) throw new Error('tapewell-gui ended during the measurement');
    const wall = Number(last.at - first.at) / 1e9;
    const figures = (name) => ({
      cpu_percent: (100 * (last[name].cpu - first[name].cpu)) / wall,
      rss_start_mib: first[name].rss,
      rss_end_mib: last[name].rss,
    });
    return { depth_rate: depthRate, trade_rate: tradeRate, seconds: wall, native: figures('native'), web: figures('web') };
  } finally {
    if (gui) await gui.stop();
    await sim.stop();
  }
}
