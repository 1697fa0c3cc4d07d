// What each kind of frame repaints, and what it costs: the program started
// through WebKitWebDriver with DG_DAMAGE_LOG (shell/src/damage_probe.hpp:
// one line per draw of the web view, with the clip's rectangles), connected
// to nothing, fed real events (captured from tapewell-cli at the busy load)
// through the bridge's dispatch entry point by a page timer, one kind of
// frame at a time:
//   trade      one trade-update per frame
//   depth      the next depth-update (a real tick: ladder, stats, footer)
//   stats      the same depth-update with only Vol Δ changed
//   trade+depth  both in one batch, as the pump sends them when due together
// For each kind: the frames drawn, the damaged area per frame (median, and
// the rectangles of the commonest frame), and the web and native process's
// CPU per frame, at `rate` frames a second over `seconds`. Also prints the
// page's boxes (stats bar, ladder, tape, footer) to read the rectangles by.
//   xvfb-run -a -s "-screen 0 1600x1000x24" node bench/damage.mjs [--rate 20] [--seconds 10] [--size WxH]
import { readFileSync, rmSync, existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { captureEvents } from './page_floor.mjs';
import { cpuSeconds, descendants } from './proc.mjs';
import { GUI_BIN, checkPrerequisites, launchApp, startDriver } from '../tests/e2e/support.mjs';
import { freePort, waitFor } from '../tests/e2e/webdriver.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : dflt;
};

export function readDamage(file) {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((line) => {
    const [t, n, area, ...rects] = line.split(' ');
    return { t: Number(t), n: Number(n), area: Number(area), rects: rects.join(' ') };
  });
}

const median = (xs) => {
  if (!xs.length) return null;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};

// Frames of `draws` between two monotonic times (ms): count, median area,
// the commonest rectangle set.
export function summarise(draws) {
  const shapes = new Map();
  for (const d of draws) shapes.set(d.rects, (shapes.get(d.rects) || 0) + 1);
  const common = [...shapes.entries()].sort((a, b) => b[1] - a[1]).slice(0, 3);
  return { frames: draws.length, median_area_px: median(draws.map((d) => d.area)),
    total_area_px: draws.reduce((a, d) => a + d.area, 0), common };
}

function webProcessOf(driver) {
  const gui = descendants(driver.child.pid).find((p) => p.name === path.basename(GUI_BIN).slice(0, 15));
  if (!gui) return null;
  const web = descendants(gui.pid).find((p) => p.name.startsWith('WebKitWebProces'));
  return web ? { gui: gui.pid, web: web.pid } : null;
}

const FEED = `
const [kind, depth, trades, rate] = arguments;
const dispatch = window.__DEPTHGLASS_DISPATCH__;
clearInterval(window.__damageTimer);
let d = window.__damageD || 0, t = 0, vd = 0;
window.__damageTimer = setInterval(() => {
  const batch = [];
  if (kind === 'trade' || kind === 'trade+depth') batch.push(['trade-update', trades[t++ % trades.length]]);
  if (kind === 'depth' || kind === 'trade+depth') batch.push(['depth-update', depth[d++ % depth.length]]);
  if (kind === 'depth-nofooter') batch.push(['depth-update', Object.assign({}, depth[d++ % depth.length], { update_count: 1, spread: 0.01 })]);
  if (kind === 'stats') batch.push(['depth-update', Object.assign({}, depth[d % depth.length], { vol_delta: ++vd })]);
  window.__damageD = d;
  dispatch(batch);
}, 1000 / rate);
return true;`;

const BOXES = `
const box = (sel) => { const e = document.querySelector(sel); if (!e || e.hidden) return null;
  const r = e.getBoundingClientRect(); return [Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)]; };
return { window: [innerWidth, innerHeight], stats: box('#stats-bar'), ladder: box('#book-container'),
  tape: box('#tas-scroll'), footer: box('#footer'), toolbar: box('#toolbar') };`;

export async function measureDamage({ rate = 20, seconds = 10, size = null, kinds = ['trade', 'depth', 'stats', 'trade+depth'],
  setup = null } = {}) {
  const log = path.join(os.tmpdir(), `dg-damage-${process.pid}.log`);
  rmSync(log, { force: true });
  process.env.DG_DAMAGE_LOG = log;
  const events = await captureEvents({ depthRate: 2000, tradeRate: 50 });
  const driver = await startDriver();
  const out = { rate, seconds, kinds: {} };
  try {
    const app = await launchApp(driver, { simPort: await freePort() });
    try {
      if (size) await app.session.setWindowRect({ width: size[0], height: size[1] });
      const pids = await waitFor('the web process', () => webProcessOf(driver));
      // A ladder and a tape to start from.
      await app.session.execute(FEED, ['trade+depth', events.depth, events.trades, rate]);
      await sleep(3000);
      if (setup) await app.session.execute(setup);
      out.boxes = await app.session.execute(BOXES);
      for (const kind of kinds) {
        await app.session.execute(FEED, [kind, events.depth, events.trades, rate]);
        await sleep(1500);
        const t0 = performance.timeOrigin + performance.now();
        const mono0 = readDamage(log).at(-1)?.t ?? 0;
        const w0 = cpuSeconds(pids.web);
        const n0 = cpuSeconds(pids.gui);
        const h0 = process.hrtime.bigint();
        await sleep(seconds * 1000);
        const wall = Number(process.hrtime.bigint() - h0) / 1e9;
        const web = cpuSeconds(pids.web) - w0;
        const native = cpuSeconds(pids.gui) - n0;
        const draws = readDamage(log).filter((d) => d.t > mono0);
        const s = summarise(draws);
        out.kinds[kind] = { ...s, frames_per_s: s.frames / wall,
          web_cpu_percent: (100 * web) / wall, native_cpu_percent: (100 * native) / wall,
          web_ms_per_frame: s.frames ? (1000 * web) / s.frames : null,
          native_ms_per_frame: s.frames ? (1000 * native) / s.frames : null };
        void t0;
      }
      await app.session.execute('clearInterval(window.__damageTimer); return true;');
    } finally {
      await app.close();
    }
  } finally {
    await driver.stop();
    rmSync(log, { force: true });
  }
  return out;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  checkPrerequisites();
  const size = arg('--size', null);
  const r = await measureDamage({ rate: Number(arg('--rate', 20)), seconds: Number(arg('--seconds', 10)),
    size: size ? size.split('x').map(Number) : null });
  console.log(JSON.stringify(r, null, 1));
}
