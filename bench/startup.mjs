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
import { GUI_BIN, appArgs, launchApp } from '../tests/e2e/support.mjs';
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
