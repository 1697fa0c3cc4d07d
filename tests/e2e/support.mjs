// Processes and page probes shared by the end-to-end tests and the page
// benchmark: the simulator, WebKitWebDriver, one app session per test, and a
// snapshot of what the page shows.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, openSync, closeSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { Driver, Keys, waitFor } from './webdriver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(process.env.DG_ROOT || path.join(here, '../..'));
export const GUI_BIN = process.env.DG_GUI_BIN || path.join(ROOT, 'build/bin/tapewell-gui');
export const SIM_BIN = process.env.DG_SIM_BIN || path.join(ROOT, 'build/bin/tws-sim');
export const RECORD_EXIT = path.join(here, 'record-exit.sh');
export const WITH_CONFIG = path.join(here, 'with-config.sh');
export const LOG_DIR = process.env.DG_E2E_LOG_DIR || path.join(ROOT, 'build/e2e-logs');

// Fails the run at once, with the reason, when the machine is not set up.
export function checkPrerequisites() {
  const missing = [GUI_BIN, SIM_BIN, '/usr/bin/WebKitWebDriver'].filter((f) => !existsSync(f));
  if (missing.length) throw new Error(`missing executables: ${missing.join(', ')} (build first)`);
  if (!process.env.DISPLAY) throw new Error('no DISPLAY: run under xvfb-run (tests/e2e/run.sh)');
  mkdirSync(LOG_DIR, { recursive: true });
}

function logFile(name) {
  return path.join(LOG_DIR, `${name}-${process.pid}-${Date.now()}.log`);
}

// Starts tws-sim on an ephemeral loopback port. `args` are extra options.
export async function startSim(args = [], { timeout = 10000 } = {}) {
  const log = logFile('tws-sim');
  const fd = openSync(log, 'a');
  const child = spawn(SIM_BIN, ['--port', '0', ...args], { stdio: ['ignore', 'pipe', fd] });
  closeSync(fd);
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  let buffered = '';
  // The simulator's connection and request lines, for tests that count them.
  const events = [];
  let partial = '';
  child.stdout.on('data', (chunk) => {
    const lines = (partial + chunk).split('\n');
    partial = lines.pop();
    for (const line of lines) {
      if (/tws_sim: connection \d+( accepted|: depth \d+ (for|cancelled)|: group \d+ set to )/.test(line)) events.push(line);
    }
  });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`tws-sim did not report its port within ${timeout} ms (log: ${log})`)), timeout);
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      if (buffered === null) return; // the port is known: the rest is only drained
      buffered += chunk;
      const m = /tws-sim listening on 127\.0\.0\.1:(\d+)/.exec(buffered);
      if (m) {
        buffered = null;
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    exited.then((e) => {
      clearTimeout(timer);
      let detail = '';
      try { detail = readFileSync(log, 'utf8').trim().split('\n').slice(-5).join('\n'); } catch { /* none */ }
      reject(new Error(`tws-sim exited before listening: ${JSON.stringify(e)}\n${detail}`));
    });
  });
  return {
    port,
    log,
    // Connections accepted so far, and the rows of each depth request.
    accepted: () => events.filter((l) => / accepted$/.test(l)).length,
    depthRows: () => events.map((l) => / \((\d+) rows/.exec(l)).filter(Boolean).map((m) => Number(m[1])),
    // The depth requests and cancels in order: ['+MSFT', '-', ...].
    depthLog: () => events.map((l) => / depth \d+ (?:for (\S+)|(cancelled))/.exec(l)).filter(Boolean)
      .map((m) => (m[2] ? '-' : '+' + m[1])),
    // What a client told a display group (UPDATE_DISPLAY_GROUP): ['2 272093@SMART', ...].
    groupSets: () => events.map((l) => /: group (\d+) set to (\S+)/.exec(l)).filter(Boolean).map((m) => m[1] + ' ' + m[2]),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

export async function startDriver() {
  const log = logFile('webdriver');
  const fd = openSync(log, 'a');
  try {
    return await Driver.start({ stdio: ['ignore', fd, fd] });
  } finally {
    closeSync(fd);
  }
}

// One WebKitWebDriver for the test file: started before its first test,
// stopped after its last. Returns a function that gives the driver.
export function useDriver() {
  let driver;
  before(async () => {
    checkPrerequisites();
    driver = await startDriver();
  });
  after(async () => {
    if (driver) await driver.stop();
  });
  return () => driver;
}

// A fresh settings folder (XDG_CONFIG_HOME) for one program, removed when the
// test process ends. `settings`, when given, is written as its settings file.
const configHomes = [];
process.once('exit', () => {
  for (const dir of configHomes) rmSync(dir, { recursive: true, force: true });
});
export function configHome(settings) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'dg-e2e-config-'));
  configHomes.push(dir);
  if (settings !== undefined) {
    mkdirSync(path.join(dir, 'depthglass'));
    writeFileSync(settingsFile(dir), settings);
  }
  return dir;
}
export function settingsFile(dir) {
  return path.join(dir, 'depthglass', 'settings.ini');
}

// The arguments WebKitWebDriver starts the program with.
export function appArgs(simPort, extra = []) {
  return ['--automation', '--host', '127.0.0.1', '--port', String(simPort), ...extra];
}

// Opens a session on the program and waits for the page to have run its
// whole start-up (get_state and get_settings answered and shown, the focus
// set), so that no test reads or types into a page still filling itself in.
// `binary`/`args` replace the defaults. The
// program runs with a settings folder of its own: `config` (configHome()),
// or a fresh one.
export async function launchApp(driver, { simPort, extra = [], binary = GUI_BIN, args, config } = {}) {
  const home = config || configHome();
  const session = await driver.newSession({
    alwaysMatch: {
      'webkitgtk:browserOptions': {
        binary: WITH_CONFIG,
        args: [home, binary, ...(args || appArgs(simPort, extra))],
      },
    },
  });
  const app = new App(session);
  await waitFor('the page to load', () => session.execute(
    "return document.readyState === 'complete' && !!document.getElementById('book-body') && !!window.__DEPTHGLASS__" +
    " && performance.getEntriesByName('start-up-done').length > 0;"));
  return app;
}

const SNAPSHOT = `
const $ = (id) => document.getElementById(id);
const cells = (tr) => Array.from(tr.cells, (td) => td.textContent);
const stat = (id) => [$(id).textContent, $(id).className];
return {
  status: $('status-text').textContent,
  latency: $('latency') ? $('latency').textContent : '',
  dot: $('status-dot').className,
  dimmed: $('book-container').classList.contains('not-live'),
  button: $('connect-btn').textContent,
  buttonClass: $('connect-btn').className,
  buttonDisabled: $('connect-btn').disabled,
  symbol: $('symbol-input').value,
  company: $('company-info').textContent,
  dataNotice: $('data-notice') && !$('data-notice').hidden ? $('data-notice').textContent : '',
  tasNotice: $('tas-notice') && !$('tas-notice').hidden ? $('tas-notice').textContent : '',
  statusTitle: $('status-text').title,
  depthText: $('depth-value').textContent,
  slider: $('depth-slider').value,
  tob: [$('tob-bid').textContent, $('tob-spread').textContent, $('tob-ask').textContent],
  spread: $('spread-display').textContent,
  updates: $('update-count').textContent,
  stats: [stat('stat-pressure'), stat('stat-zscore'), stat('stat-delta'), stat('stat-ticks')],
  ladder: Array.from($('book-body').rows, (tr) => ({ cls: tr.className, cells: cells(tr),
    classes: Array.from(tr.cells, (td) => td.className) })),
  tape: Array.from($('tas-body').rows, (tr) => ({ cells: cells(tr), cls: tr.cells[1].className })),
  active: document.activeElement ? document.activeElement.id : null,
};`;

export class App {
  constructor(session) {
    this.session = session;
  }

  snapshot() {
    return this.session.execute(SNAPSHOT);
  }

  // Waits until `pred(snapshot)` holds; returns that snapshot.
  waitUntil(what, pred, options) {
    return waitFor(what, async () => {
      const snap = await this.snapshot();
      return pred(snap) ? snap : false;
    }, options);
  }

  // Calls a command through the page's bridge, as the page itself would.
  async invoke(name, args = {}) {
    const r = await this.session.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__DEPTHGLASS__.invoke(arguments[0], arguments[1]).then(
         (value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`,
      [name, args]);
    if (!r.ok) throw new Error(`${name} failed: ${r.error}`);
    return r.value;
  }

  async typeSymbol(text) {
    const input = await this.session.find('#symbol-input');
    await input.click();
    await input.sendKeys(text + Keys.ENTER);
  }

  async connect(typed, symbol) {
    await this.typeSymbol(typed);
    return this.waitUntil(`connected to ${symbol}`, (s) => s.status === symbol && s.button === 'Disconnect');
  }

  // Moves the keyboard focus out of the symbol box, as a click elsewhere does.
  async focusPage() {
    await (await this.session.find('#tas-header')).click();
    await waitFor('focus to leave the symbol box', async () => (await this.snapshot()).active !== 'symbol-input');
  }

  async press(...keys) {
    await this.session.pressKeys(keys);
  }

  async close() {
    try {
      await this.session.delete();
    } catch {
      // The program may already have ended (Ctrl+W); nothing left to close.
    }
  }
}

export function updateCount(snap) {
  return Number(snap.updates.replace('Updates: ', ''));
}

// The ladder's rows grouped into price levels (consecutive rows with one class).
export function ladderLevels(rows) {
  const levels = [];
  for (const row of rows) {
    if (row.cells[2] !== '' || row.cells[4] !== '' || levels.length === 0) levels.push([row]);
    else levels[levels.length - 1].push(row);
  }
  return levels;
}
