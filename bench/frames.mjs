// The busy load on one or more builds of tapewell-gui, each run with
// DG_DAMAGE_LOG (shell/src/damage_probe.hpp): CPU of the native and the web
// process (as measureDesktop takes them) beside the frames the window drew
// in the same window of time, their repainted area, and the CPU per frame.
//   xvfb-run -a -s "-screen 0 1280x800x24" node bench/frames.mjs [--seconds 30] [--rounds 2] GUI [GUI ...]
// Rounds alternate the builds (A B A B ...); one JSON line per run.
import { rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { measureDesktop } from './desktop_load.mjs';
import { readDamage } from './damage.mjs';

// One busy-load run of `binary`: measureDesktop's figures plus frames.
export async function measureFrames({ binary, seconds = 30, depthRate = 2000, tradeRate = 50 }) {
  const log = path.join(os.tmpdir(), `dg-frames-${process.pid}-${Date.now()}.log`);
  rmSync(log, { force: true });
  let from = 0;
  const r = await measureDesktop({ depthRate, tradeRate, seconds, binary, env: { DG_DAMAGE_LOG: log },
    during: async () => { from = readDamage(log).at(-1)?.t ?? 0; } });
  // The draws after the first sample, up to the measuring window's length.
  const draws = readDamage(log).filter((d) => d.t > from && d.t <= from + r.seconds * 1000);
  rmSync(log, { force: true });
  const frames = draws.length;
  const area = draws.reduce((a, d) => a + d.area, 0);
  const perFrame = (pct) => (frames ? (pct * 10 * r.seconds) / frames : null);
  return { ...r, frames_per_s: frames / r.seconds, area_mpx_per_s: area / 1e6 / r.seconds,
    median_area_px: frames ? [...draws.map((d) => d.area)].sort((a, b) => a - b)[Math.floor(frames / 2)] : null,
    web_ms_per_frame: perFrame(r.web.cpu_percent), native_ms_per_frame: perFrame(r.native.cpu_percent) };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const args = process.argv.slice(2);
  let seconds = 30;
  let rounds = 2;
  const bins = [];
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '--seconds') seconds = Number(args[++i]);
    else if (args[i] === '--rounds') rounds = Number(args[++i]);
    else bins.push(args[i]);
  }
  for (let round = 0; round < rounds; round++) {
    for (const binary of bins) {
      const r = await measureFrames({ binary, seconds });
      console.log(JSON.stringify({ binary, round, native_cpu: +r.native.cpu_percent.toFixed(2),
        web_cpu: +r.web.cpu_percent.toFixed(2), frames_per_s: +r.frames_per_s.toFixed(1),
        area_mpx_per_s: +r.area_mpx_per_s.toFixed(2), median_area_px: r.median_area_px,
        web_ms_per_frame: r.web_ms_per_frame && +r.web_ms_per_frame.toFixed(2), native_ms_per_frame: r.native_ms_per_frame && +r.native_ms_per_frame.toFixed(2),
        web_rss: [+r.web.rss_start_mib.toFixed(1), +r.web.rss_end_mib.toFixed(1)] }));
    }
  }
}
