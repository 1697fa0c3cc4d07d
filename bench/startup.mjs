// Start-up time of the desktop program: from the moment its process starts
// to the moment the page has the answer to its first get_state.
//
// WebKitWebDriver starts the program through a small wrapper that writes the
// wall clock (ns) and then execs the program, so the process that starts is
// the program itself. The page records a user-timing mark, "first-state",
// when the first get_state answer arrives; performance.timeOrigin plus the
// mark's time is that moment on the same wall clock. The program runs with
// --automation (WebDriver needs it) and is not connected to anything.
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { GUI_BIN, appArgs, launchApp, startSim } from '../tests/e2e/support.mjs';
import { freePort, waitFor } from '../tests/e2e/webdriver.mjs';

const FIRST_STATE = `
const mark = performance.getEntriesByName('first-state')[0];
return mark ? performance.timeOrigin + mark.startTime : null;`;

// One start per run, each a fresh process; returns the times in ms.
export async function measureStartup(driver, runs = 5) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'dg-startup-'));
  const stamp = path.join(dir, 'started-ns');
  const wrapper = path.join(dir, 'tapewell-gui');
  writeFileSync(wrapper, `#!/bin/sh\ndate +%s%N > '${stamp}'\nexec '${GUI_BIN}' "$@"\n`);
  chmodSync(wrapper, 0o755);
  const times = [];
  try {
    for (let i = 0; i < runs; i++) {
      rmSync(stamp, { force: true });
      const app = await launchApp(driver, { binary: wrapper, args: appArgs(await freePort()) });
      try {
        const answeredMs = await waitFor('the first-state mark', () => app.session.execute(FIRST_STATE));
        const startedMs = Number(BigInt(readFileSync(stamp, 'utf8').trim()) / 1000n) / 1000;
        times.push(answeredMs - startedMs);
      } finally {
        await app.close();
      }
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
  return times;
}

// Start-up to a live ladder, as a trader starting the program on a symbol
// feels it: from exec to the page's "first-ladder" mark, set when it first
// draws a ladder from a depth-update, with the simulator streaming the
// symbol. Each run also returns where the time went, all on the wall clock
// from exec: the program's own log lines (start of main, connect, connected,
// depth subscription active) and the page's milestones (the web process's
// navigation start, DOMContentLoaded, the first get_state answer).
const MILESTONES = `
const at = (name) => {
  const m = performance.getEntriesByName(name)[0];
  return m ? performance.timeOrigin + m.startTime : null;
};
const ladder = at('first-ladder');
if (ladder === null) return null;
const nav = performance.getEntriesByType('navigation')[0];
return { ladder, state: at('first-state'), origin: performance.timeOrigin,
  dom: nav ? performance.timeOrigin + nav.domContentLoadedEventEnd : null };`;

const LOG_MARKS = [
  ['main', /Tapewell GUI starting/],
  ['connecting', /Connecting to IBKR at/],
  ['connected', /Connected to IBKR at/],
  ['depth_active', /Market depth subscription active/],
];

function logTimes(text) {
  const out = {};
  for (const line of text.split('\n')) {
    const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+)Z/.exec(line);
    if (!m) continue;
    for (const [name, re] of LOG_MARKS) {
      // Microseconds: the milliseconds Date.parse reads, plus the rest.
      if (out[name] === undefined && re.test(line)) {
        out[name] = Date.parse(m[1].slice(0, 23) + 'Z') + Number(`0.${m[1].slice(23) || '0'}`);
      }
    }
  }
  return out;
}

export async function measureLiveLadder(driver, runs = 5, { symbol = 'NVDA', simArgs = [], binary = GUI_BIN } = {}) {
  const sim = await startSim(['--seed', '7', ...simArgs]);
  const dir = mkdtempSync(path.join(os.tmpdir(), 'dg-ladder-'));
  const stamp = path.join(dir, 'started-ns');
  const log = path.join(dir, 'gui.log');
  const wrapper = path.join(dir, 'tapewell-gui');
  writeFileSync(wrapper, `#!/bin/sh\ndate +%s%N > '${stamp}'\nexec '${binary}' "$@" > '${log}'\n`);
  chmodSync(wrapper, 0o755);
  const results = [];
  try {
    for (let i = 0; i < runs; i++) {
      rmSync(stamp, { force: true });
      const app = await launchApp(driver, { binary: wrapper, args: appArgs(sim.port, [symbol]) });
      try {
        const m = await waitFor('the first-ladder mark', () => app.session.execute(MILESTONES), { timeout: 30000 });
        const started = Number(BigInt(readFileSync(stamp, 'utf8').trim()) / 1000n) / 1000;
        const since = (t) => (t === null || t === undefined ? null : Math.round(t - started));
        const logged = logTimes(readFileSync(log, 'utf8'));
        results.push({
          ladder_ms: m.ladder - started,
          main: since(logged.main), connecting: since(logged.connecting), connected: since(logged.connected),
          depth_active: since(logged.depth_active), page_origin: since(m.origin),
          dom_content_loaded: since(m.dom), first_state: since(m.state),
        });
      } finally {
        await app.close();
      }
    }
  } finally {
    await sim.stop();
    rmSync(dir, { recursive: true, force: true });
  }
  return results;
}
