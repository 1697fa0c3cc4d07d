// Runs every benchmark of the project once and prints one table of figures,
// each with its unit and its target. scripts/bench builds first and runs
// this under a virtual X display; by hand:
//
//   xvfb-run -a -s "-screen 0 1280x800x24" node bench/run.mjs [--only AREA,...] [--before-gui PATH]
//
// --before-gui (or DG_BEFORE_GUI_BIN) names another build of tapewell-gui
// (e.g. main before a change): the desktop area measures it at the busy load
// too, for the before/after rows.
//
// Areas: codec, pipeline, replay, history, desktop, page, startup (all by default), and
// desktop-cpu (only on demand: the native process and tapewell-cli at the
// busy load side by side, 30 s, the rows of the ratio). Needs a
// release build in build/ and `npm ci` done in bench/peer. The figures also
// go to build/bench-results.json.
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.DG_ROOT ||= ROOT;
const BIN = path.join(ROOT, 'build/bin');
const AREAS = ['codec', 'pipeline', 'alerts', 'replay', 'export', 'history', 'desktop', 'page', 'startup'];
const ON_DEMAND = ['desktop-cpu'];

function chosenAreas() {
  const i = process.argv.indexOf('--only');
  if (i < 0) return AREAS;
  const wanted = (process.argv[i + 1] || '').split(',').filter(Boolean);
  const unknown = wanted.filter((a) => !AREAS.includes(a) && !ON_DEMAND.includes(a));
  if (unknown.length || !wanted.length) {
    throw new Error(`--only takes a comma-separated list of ${[...AREAS, ...ON_DEMAND].join(', ')} (got ${process.argv[i + 1]})`);
  }
  return wanted;
}

// Another build of tapewell-gui to measure beside this one (--before-gui
// PATH or DG_BEFORE_GUI_BIN), or null.
function beforeGuiBinary() {
  const i = process.argv.indexOf('--before-gui');
  if (i >= 0) {
    if (!process.argv[i + 1]) throw new Error('--before-gui takes the path of a tapewell-gui');
    return path.resolve(process.argv[i + 1]);
  }
  return process.env.DG_BEFORE_GUI_BIN || null;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function log(text) {
  process.stderr.write(`bench: ${text}\n`);
}

// --- codec: Google Benchmark programs ----------------------------------------

// The best of `repetitions` runs of one benchmark: the run least disturbed
// by whatever else the machine is doing (lowest CPU time per iteration).
function googleBenchmark(program, name, repetitions = 5) {
  const out = execFileSync(path.join(BIN, program), [
    `--benchmark_filter=^${name}$`, '--benchmark_format=json', `--benchmark_repetitions=${repetitions}`,
  ], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 24 });
  const runs = JSON.parse(out).benchmarks.filter((b) => b.run_name === name && b.run_type === 'iteration');
  if (!runs.length) throw new Error(`${program}: no runs of ${name}`);
  return runs.reduce((a, b) => (b.cpu_time < a.cpu_time ? b : a));
}

function codecFigures() {
  log('codec: wire decode, book apply, one publish');
  const decode = googleBenchmark('wire_bench', 'BM_DecodeMarketDepthL2Stream');
  const apply = googleBenchmark('book_bench', 'BM_Apply');
  const publish = googleBenchmark('publish_bench', 'BM_Publish');
  if (apply.time_unit !== 'ns' || publish.time_unit !== 'us') throw new Error('unexpected time units');
  return {
    decode_frames_per_s: decode.frames_per_s,
    apply_ns: apply.cpu_time,
    publish_us: publish.cpu_time,
    publish_json_bytes: publish.json_bytes,
  };
}

// --- pipeline: tapewell-cli and the npm client on the same firehose ---------

function pipelineRun(peer, records, record = false) {
  const args = [path.join(ROOT, 'bench/pipeline.sh'), '--json', String(records)];
  if (peer) args.splice(1, 0, '--peer');
  if (record) args.splice(1, 0, '--record');
  const out = execFileSync('bash', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
  return JSON.parse(out.trim().split('\n').pop());
}

// Ours, ours recording the session, and theirs alternate, `rounds` times
// each; the best run of each counts (the one least disturbed by anything
// else on the machine) for the speed figures. The CPU comparison is made
// round by round (each round's pair ran back to back, under the same
// machine state), and its worst round is what the target is held against.
function pipelineFigures(records = 2000000, rounds = 3) {
  const ours = [];
  const recording = [];
  const theirs = [];
  for (let i = 0; i < rounds; i++) {
    log(`pipeline: round ${i + 1} of ${rounds}, ${records} records, tapewell-cli, tapewell-cli --record, @stoqey/ib`);
    ours.push(pipelineRun(false, records));
    recording.push(pipelineRun(false, records, true));
    theirs.push(pipelineRun(true, records));
  }
  const best = (runs) => runs.reduce((a, b) => (b.records_per_s > a.records_per_s ? b : a));
  const leastCpu = (runs) => runs.reduce((a, b) => (b.cpu_s_per_million < a.cpu_s_per_million ? b : a));
  const cli = best(ours);
  const peer = best(theirs);
  const rec = leastCpu(recording);
  const plainCpu = leastCpu(ours).cpu_s_per_million;
  const cpuRatios = ours.map((r, i) => theirs[i].cpu_s_per_million / r.cpu_s_per_million);
  return { cli, peer, ratio: cli.records_per_s / peer.records_per_s,
    cpu_ratio_per_round: cpuRatios, cpu_ratio_worst: Math.min(...cpuRatios),
    all_cli_cpu_s_per_million: ours.map((r) => r.cpu_s_per_million),
    all_peer_cpu_s_per_million: theirs.map((r) => r.cpu_s_per_million),
    recording: { cpu_s_per_million: rec.cpu_s_per_million,
      firehose_cpu_pct: 100 * (rec.cpu_s_per_million - plainCpu) / plainCpu,
      records_per_s: best(recording).records_per_s,
      busy: recordOverhead(),
      size: recordingSize() },
    all_cli_records_per_s: ours.map((r) => r.records_per_s), all_peer_records_per_s: theirs.map((r) => r.records_per_s) };
}

// What recording costs a live session at the desktop benchmark's busy load
// (bench/record_overhead.sh: with and without --record, alternating); the
// medians count.
function recordOverhead(seconds = 20, rounds = 3) {
  log(`pipeline: recording overhead at 2,000 depth records/s + 50 trades/s, ${rounds} x 2 runs of ${seconds} s`);
  const out = execFileSync('bash', [path.join(ROOT, 'bench/record_overhead.sh'), String(seconds), String(rounds)],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
  const r = JSON.parse(out.trim().split('\n').pop());
  const plain = median(r.plain_cpu_percent);
  const recorded = median(r.record_cpu_percent);
  return { ...r, plain_median: plain, record_median: recorded, overhead_pct: 100 * (recorded - plain) / plain };
}

// What 20 alert rules cost a live session at the busy load
// (bench/alerts_overhead.sh: none and 20, alternating); the medians count.
function alertsOverhead(seconds = 20, rounds = 3) {
  log(`alerts: 20 rules at 2,000 depth records/s + 50 trades/s, ${rounds} x 2 runs of ${seconds} s`);
  const out = execFileSync('bash', [path.join(ROOT, 'bench/alerts_overhead.sh'), String(seconds), String(rounds)],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
  const r = JSON.parse(out.trim().split('\n').pop());
  const none = median(r.none_cpu_percent);
  const rules = median(r.rules_cpu_percent);
  return { ...r, none_median: none, rules_median: rules, overhead_pct: 100 * (rules - none) / none };
}

// Bytes on disk per million depth records of a book-like stream
// (record_bench: prices near a drifting mid, reads that share a time).
function recordingSize() {
  const run = googleBenchmark('record_bench', 'BM_WriteDepth/0', 1);
  return { mb_per_million: run.file_MB_per_Mrec };
}

// --- replay: tapewell-cli --replay of a recording -----------------------------

// The best of `rounds` runs (the one least disturbed by anything else on the
// machine); every run's figure is kept.
function replayFigures(records = 2000000, rounds = 3) {
  const runs = [];
  for (let i = 0; i < rounds; i++) {
    log(`replay: run ${i + 1} of ${rounds}, a recording of ${records} depth records`);
    const out = execFileSync('bash', [path.join(ROOT, 'bench/replay.sh'), '--json', String(records)],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
    runs.push(JSON.parse(out.trim().split('\n').pop()));
  }
  const best = runs.reduce((a, b) => (b.records_per_s > a.records_per_s ? b : a));
  return { ...best, all_records_per_s: runs.map((r) => r.records_per_s) };
}

// --- history: the book's history over a trading day --------------------------

// bench-recording --day HOURS makes the busy load on the recording's clock;
// history_bench replays it at full speed without and with the history and
// asks for scroll-back blocks (bench/history_bench.cpp).
function historyFigures(hours = 8) {
  const work = execFileSync('mktemp', ['-d'], { encoding: 'utf8' }).trim();
  try {
    const file = path.join(work, 'day.dgr');
    log(`history: a day of the busy load (bench-recording --day ${hours})`);
    execFileSync(path.join(BIN, 'bench-recording'), [file, '--day', String(hours)], { stdio: ['ignore', 'ignore', 'inherit'] });
    log('history: replayed without and with the history, then 500 scroll-back fetches');
    const out = execFileSync(path.join(BIN, 'history_bench'), [file, '500'],
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 1 << 24 });
    return JSON.parse(out.trim().split('\n').pop());
  } finally {
    execFileSync('rm', ['-rf', work]);
  }
}

// A picture of a 6.5-hour day at the busy load (bench-recording --day),
// tapewell-cli --replay DAY --heatmap OUT.png, the best of three rounds.
function heatmapFigures(hours = 6.5, rounds = 3) {
  log(`replay: --heatmap of a ${hours}-hour day, ${rounds} rounds (the day is written first)`);
  const out = execFileSync('bash', [path.join(ROOT, 'bench/heatmap.sh'), '--json', String(hours), String(rounds)],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
  return JSON.parse(out.trim().split('\n').pop());
}

// The tables of a 6.5-hour day at the busy load (bench-recording --day),
// tapewell-cli --replay DAY --export DIR, plain and with --zstd, the best of
// two rounds each.
function exportFigures(hours = 6.5, rounds = 2) {
  log(`export: --export of a ${hours}-hour day, plain and --zstd, ${rounds} rounds each (the day is written first)`);
  const out = execFileSync('bash', [path.join(ROOT, 'bench/export.sh'), '--json', String(hours), String(rounds)],
    { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
  return JSON.parse(out.trim().split('\n').pop());
}

// --- the table ----------------------------------------------------------------

const fmt = {
  int: (v) => Math.round(v).toLocaleString('en-US'),
  f1: (v) => v.toFixed(1),
  f2: (v) => v.toFixed(2),
  mega: (v) => (v / 1e6).toFixed(2),
};

// Rows: [area, figure, value text, unit, target text, met (true/false/null)].
function tableRows(r) {
  const rows = [];
  const add = (area, figure, value, unit, target, met) => rows.push([area, figure, value, unit, target, met]);
  if (r.codec) {
    const c = r.codec;
    add('codec', 'MARKET_DEPTH_L2 decode, one core (best of 5)', fmt.mega(c.decode_frames_per_s), 'M frames/s', '>= 5', c.decode_frames_per_s >= 5e6);
    add('codec', 'book apply (best of 5)', fmt.f1(c.apply_ns), 'ns/record', '< 50', c.apply_ns < 50);
    add('codec', 'one publish, 50+50 levels x 3 (best of 5)', fmt.f1(c.publish_us), 'us', '< 30', c.publish_us < 30);
  }
  if (r.pipeline) {
    const p = r.pipeline;
    add('pipeline', 'tapewell-cli records applied', fmt.int(p.cli.records_per_s), 'records/s', '>= 1,000,000', p.cli.records_per_s >= 1e6);
    add('pipeline', 'tapewell-cli CPU', fmt.f2(p.cli.cpu_s_per_million), 'CPU s/M records', '', null);
    add('pipeline', 'tapewell-cli peak RSS', fmt.f1(p.cli.peak_rss_mib), 'MiB', '', null);
    add('pipeline', '@stoqey/ib depth callbacks', fmt.int(p.peer.records_per_s), 'records/s', '', null);
    add('pipeline', '@stoqey/ib CPU', fmt.f2(p.peer.cpu_s_per_million), 'CPU s/M records', '', null);
    add('pipeline', 'ours / @stoqey/ib', fmt.f1(p.ratio), 'x', '>= 10', p.ratio >= 10);
    if (p.cpu_ratio_per_round) {
      const n = p.cpu_ratio_per_round.length;
      add('pipeline', `CPU s/M records, @stoqey/ib / ours, each of ${n} rounds`,
        p.cpu_ratio_per_round.map(fmt.f1).join(', '), 'x', '', null);
      add('pipeline', `CPU s/M records, @stoqey/ib / ours, worst of ${n} rounds`,
        fmt.f1(p.cpu_ratio_worst), 'x', '>= 10', p.cpu_ratio_worst >= 10);
    }
    const rec = p.recording;
    add('pipeline', 'firehose with --record: records applied', fmt.int(rec.records_per_s), 'records/s', '', null);
    add('pipeline', 'firehose with --record: CPU (recorder thread included)', fmt.f2(rec.cpu_s_per_million), 'CPU s/M records', '', null);
    add('pipeline', `busy load: tapewell-cli CPU without / with --record (medians)`,
      `${fmt.f2(rec.busy.plain_median)} / ${fmt.f2(rec.busy.record_median)}`, '% of a core', '', null);
    add('pipeline', 'busy load: recording overhead', fmt.f1(rec.busy.overhead_pct), '%', '< 5', rec.busy.overhead_pct < 5);
    add('pipeline', 'recording on disk, book-like depth stream', fmt.f2(rec.size.mb_per_million), 'MB/M depth records', '< 8', rec.size.mb_per_million < 8);
  }
  if (r.alerts) {
    const a = r.alerts;
    add('alerts', `busy load: tapewell-cli CPU with no rule / ${a.rules} rules (medians)`,
      `${fmt.f2(a.none_median)} / ${fmt.f2(a.rules_median)}`, '% of a core', '', null);
    add('alerts', `busy load: ${a.rules} alert rules, CPU overhead (${a.alerts_fired} alerts in the last run)`,
      fmt.f1(a.overhead_pct), '%', '< 2', a.overhead_pct < 2);
  }
  if (r.replay) {
    const p = r.replay;
    add('replay', 'replay through tapewell-cli (best of 3)', fmt.int(p.records_per_s), 'records/s', '>= 2,000,000', p.records_per_s >= 2e6);
    add('replay', `tapewell-cli CPU, ${fmt.int(p.records)} records`, fmt.f2(p.cpu_s), 'CPU s', '', null);
    add('replay', 'tapewell-cli peak RSS', fmt.f1(p.peak_rss_mib), 'MiB', '', null);
    const h = p.heatmap;
    if (h) {
      add('replay', `--heatmap of a ${h.hours}-hour day, ${fmt.mega(h.records)} M depth records (best of ${h.all_wall_s.length})`,
        fmt.f2(h.wall_s), 's', '< 5', h.wall_s < 5);
      add('replay', '--heatmap of the day: CPU / peak RSS', `${fmt.f2(h.cpu_s)} / ${fmt.f1(h.peak_rss_mib)}`, 'CPU s / MiB', '', null);
    }
  }
  if (r.export) {
    const e = r.export;
    for (const [mode, m] of [['plain CSV', e.plain], ['--zstd', e.zstd]]) {
      add('export', `--export of a ${e.hours}-hour day, ${mode}, ${fmt.mega(e.book_rows)} M book rows (best of ${m.all_wall_s.length})`,
        fmt.mega(m.rows_per_s), 'M book rows/s', '>= 2', m.rows_per_s >= 2e6);
      add('export', `--export, ${mode}: peak RSS`, fmt.f1(m.peak_rss_mib), 'MiB', '< 64', m.peak_rss_mib < 64);
      add('export', `--export, ${mode}: CPU / tables on disk`, `${fmt.f2(m.cpu_s)} / ${fmt.int(m.tables_mib)}`, 'CPU s / MiB', '', null);
    }
  }
  if (r.history) {
    const h = r.history;
    const ratio = h.cpu_s_with / h.cpu_s_without;
    const hours = h.mib_per_hour.length;
    const lastHour = hours >= 2 ? h.mib_per_hour[hours - 1] - h.mib_per_hour[hours - 2] : NaN;
    add('history', `native CPU with / without the history (${fmt.f1(h.hours)} h replayed)`,
      `${fmt.f2(h.cpu_s_with)} / ${fmt.f2(h.cpu_s_without)} = ${fmt.f2(ratio)}`, 'CPU s, x', '<= 1.1 x', ratio <= 1.1);
    add('history', `the history's memory after ${fmt.f1(h.hours)} h (${fmt.int(h.columns)} columns, ${h.dropped} dropped)`,
      fmt.f2(h.history_mib), 'MiB', '< 64', h.history_mib < 64);
    add('history', 'the history\'s growth in its last hour (one column a second)', fmt.f2(lastHour), 'MiB', '', null);
    add('history', `get_history block of any moment (500 fetches, up to ${fmt.int(h.fetch_max_kib)} KiB), median / max`,
      `${fmt.f2(h.fetch_ms_median)} / ${fmt.f2(h.fetch_ms_max)}`, 'ms', '< 100', h.fetch_ms_max < 100);
    if (typeof h.day_60s_ms === 'number') {
      add('history', `get_history of the whole ${fmt.f1(h.hours)} h at 60 s per pixel (${fmt.int(h.day_60s_kib)} KiB), best of 5`,
        fmt.f2(h.day_60s_ms), 'ms', '< 50', h.day_60s_ms < 50);
    }
  }
  if (r.desktop_cpu) cliRatioRows(add, 'desktop-cpu', r.desktop_cpu.busy, r.desktop_cpu.cli_busy);
  if (r.desktop) {
    const { busy, idle } = r.desktop;
    const flat = (f) => f.rss_end_mib - f.rss_start_mib <= Math.max(2, 0.05 * f.rss_start_mib);
    const load = `${busy.depth_rate} depth/s + ${busy.trade_rate} trades/s`;
    add('desktop', `native CPU, ${load}`, fmt.f2(busy.native.cpu_percent), '% of a core', '< 8', busy.native.cpu_percent < 8);
    add('desktop', `web process CPU, ${load}`, fmt.f2(busy.web.cpu_percent), '% of a core', '< 15', busy.web.cpu_percent < 15);
    add('desktop', 'native RSS, start -> end', `${fmt.f1(busy.native.rss_start_mib)} -> ${fmt.f1(busy.native.rss_end_mib)}`, 'MiB', 'flat', flat(busy.native));
    add('desktop', 'web process RSS, start -> end', `${fmt.f1(busy.web.rss_start_mib)} -> ${fmt.f1(busy.web.rss_end_mib)}`, 'MiB', 'flat', flat(busy.web));
    add('desktop', 'native CPU, idle (connected)', fmt.f2(idle.native.cpu_percent), '% of a core', '< 0.5', idle.native.cpu_percent < 0.5);
    add('desktop', 'web process CPU, idle', fmt.f2(idle.web.cpu_percent), '% of a core', '< 0.5', idle.web.cpu_percent < 0.5);
    if (r.desktop.cli_busy) cliRatioRows(add, 'desktop', busy, r.desktop.cli_busy);
    const { floor, tape_latency: lat } = r.desktop;
    if (floor) {
      const ratio = busy.web.cpu_percent / floor.web_cpu_percent;
      add('desktop', 'web process CPU, the same events from a page timer (floor)', fmt.f2(floor.web_cpu_percent), '% of a core', '', null);
      add('desktop', 'web process CPU, ours / floor', fmt.f2(ratio), 'x', '<= 1.2', ratio <= 1.2);
    }
    if (lat) {
      add('desktop', `tape latency, shell -> row in the document, median (${fmt.int(lat.samples)} trades)`, fmt.int(lat.median_ms), 'ms', '< 100', lat.median_ms < 100);
      add('desktop', 'tape latency, p95 / max', `${fmt.int(lat.p95_ms)} / ${fmt.int(lat.max_ms)}`, 'ms', '< 50 (p95)', lat.p95_ms < 50);
    }
    const { map, before_busy: before, frames: fr } = r.desktop;
    if (fr) {
      const n = fr.runs > 1 ? `, median of ${fr.runs}` : '';
      add('desktop', `frames drawn, ${load}${n}`, fmt.f1(fr.frames_per_s), 'frames/s', '', null);
      add('desktop', 'repainted area, per second / median frame',
        `${fmt.f2(fr.area_mpx_per_s)} Mpx / ${fmt.int(fr.median_area_px)} px`, '', '', null);
      add('desktop', 'CPU per frame, native / web', `${fmt.f2(fr.native_ms_per_frame)} / ${fmt.f2(fr.web_ms_per_frame)}`, 'ms', '', null);
    }
    if (before) {
      // Side by side: the same rounds, alternated (medians), when the frames were counted.
      const ours = fr && before.runs ? { native: fr.native_cpu_percent, web: fr.web_cpu_percent }
        : { native: busy.native.cpu_percent, web: busy.web.cpu_percent };
      const n = before.runs ? ` (${before.runs.length} alternating rounds, medians)` : '';
      add('desktop', `native + web CPU, ours / the before build${n}`,
        `${fmt.f2(ours.native)} + ${fmt.f2(ours.web)} / ${fmt.f2(before.native.cpu_percent)} + ${fmt.f2(before.web.cpu_percent)}`,
        '% of a core', '<= each', ours.native <= before.native.cpu_percent && ours.web <= before.web.cpu_percent);
      add('desktop', 'web process CPU, ours (Map hidden) / the before build', fmt.f2(ours.web / before.web.cpu_percent), 'x', '<= 1', ours.web <= before.web.cpu_percent);
      add('desktop', 'native CPU, ours / the before build', fmt.f2(ours.native / before.native.cpu_percent), 'x', '<= 1', ours.native <= before.native.cpu_percent);
    }
    if (map) {
      const ratio = map.shown.web_cpu_percent / map.hidden.web_cpu_percent;
      add('desktop', 'web process CPU, Map hidden / shown (through WebDriver)',
        `${fmt.f2(map.hidden.web_cpu_percent)} / ${fmt.f2(map.shown.web_cpu_percent)}`, '% of a core', '', null);
      add('desktop', 'web process CPU, Map shown / hidden', fmt.f2(ratio), 'x', '<= 1.3', ratio <= 1.3);
      add('desktop', 'native CPU, Map hidden / shown',
        `${fmt.f2(map.hidden.native_cpu_percent)} / ${fmt.f2(map.shown.native_cpu_percent)}`, '% of a core', '', null);
      if (map.coarse) {
        const web = map.coarse.web_cpu_percent / map.shown.web_cpu_percent;
        const native = map.coarse.native_cpu_percent / map.shown.native_cpu_percent;
        add('desktop', 'web / native CPU, Map at 10 s per pixel',
          `${fmt.f2(map.coarse.web_cpu_percent)} / ${fmt.f2(map.coarse.native_cpu_percent)}`, '% of a core', '', null);
        add('desktop', 'web CPU, Map at 10 s / at 100 ms per pixel', fmt.f2(web), 'x', '<= 1', web <= 1);
        add('desktop', 'native CPU, Map at 10 s / at 100 ms per pixel', fmt.f2(native), 'x', '<= 1', native <= 1);
      }
    }
  }
  if (r.page) {
    const { depth, tape } = r.page;
    add('page', `ladder update (${depth.rows} rows), median`, fmt.f2(depth.update_median_ms), 'ms', '< 8', depth.update_median_ms < 8);
    add('page', 'ladder update, p95', fmt.f2(depth.update_p95_ms), 'ms', '', null);
    add('page', 'tape followed for 10 s', `${tape.limit_found ? '' : '>= '}${fmt.int(tape.highest_trades_per_s)}`, 'trades/s', '>= 1,000', tape.highest_trades_per_s >= 1000);
  }
  if (r.startup) {
    const s = r.startup;
    add('start-up', `process start -> first get_state answer (median of ${s.runs_ms.length})`, fmt.int(s.median_ms), 'ms', '< 1,000', s.median_ms < 1000);
    const l = s.live_ladder;
    if (l) {
      add('start-up', `process start -> first live ladder drawn, on a symbol (median of ${l.runs.length})`, fmt.int(l.median_ms), 'ms', '< 1,000', l.median_ms < 1000);
      const b = l.breakdown_ms;
      add('start-up', '  of which: main / connected / depth subscribed', `${fmt.int(b.main)} / ${fmt.int(b.connected)} / ${fmt.int(b.depth_active)}`, 'ms', '', null);
      add('start-up', '  of which: page navigation / DOM loaded / first get_state', `${fmt.int(b.page_origin)} / ${fmt.int(b.dom_content_loaded)} / ${fmt.int(b.first_state)}`, 'ms', '', null);
    }
  }
  return rows;
}

function printTable(rows, header) {
  const titles = ['area', 'figure', 'value', 'unit', 'target', 'met'];
  const cells = rows.map(([a, f, v, u, t, m]) => [a, f, v, u, t, m === null ? '' : m ? 'yes' : 'NO']);
  const widths = titles.map((t, i) => Math.max(t.length, ...cells.map((c) => c[i].length)));
  const line = (c) => c.map((x, i) => (i === 2 ? x.padStart(widths[i]) : x.padEnd(widths[i]))).join('  ').trimEnd();
  console.log(header);
  console.log(line(titles));
  console.log(line(widths.map((w) => '-'.repeat(w))));
  for (const c of cells) console.log(line(c));
}

function machine() {
  const cpu = /^model name\s*:\s*(.*)$/m.exec(readFileSync('/proc/cpuinfo', 'utf8'));
  return { nproc: os.availableParallelism(), cpu: cpu ? cpu[1] : 'unknown', load: os.loadavg() };
}

// The busy load on tapewell-gui and on tapewell-cli at the same time (each
// with a simulator of its own, the same options and the same window), so
// that whatever else the machine does weighs on both figures alike.
async function measureGuiAndCli(seconds) {
  const { measureDesktop, measureCli } = await import('./desktop_load.mjs');
  const load = { depthRate: 2000, tradeRate: 50, seconds };
  const [busy, cli] = await Promise.all([measureDesktop(load), measureCli(load)]);
  return { busy, cli };
}

// The rows comparing the native process with the session alone.
function cliRatioRows(add, area, busy, cli) {
  const load = `${busy.depth_rate} depth/s + ${busy.trade_rate} trades/s`;
  const ratio = busy.native.cpu_percent / cli.cpu_percent;
  add(area, `tapewell-cli CPU, ${load} (beside the window, ${fmt.int(cli.seconds)} s)`, fmt.f2(cli.cpu_percent), '% of a core', '', null);
  add(area, 'native CPU / tapewell-cli CPU', `${fmt.f2(busy.native.cpu_percent)} / ${fmt.f2(cli.cpu_percent)} = ${fmt.f2(ratio)}`,
    '% of a core, x', '<= 1.5', ratio <= 1.5);
}

async function main() {
  const areas = chosenAreas();
  const started = new Date();
  const before = machine();
  const results = {};
  if (areas.includes('codec')) results.codec = codecFigures();
  if (areas.includes('pipeline')) results.pipeline = pipelineFigures();
  if (areas.includes('alerts')) results.alerts = alertsOverhead();
  if (areas.includes('replay')) results.replay = { ...replayFigures(), heatmap: heatmapFigures() };
  if (areas.includes('export')) results.export = exportFigures();
  if (areas.includes('history')) results.history = historyFigures();
  const needsDisplay = ['desktop', 'desktop-cpu', 'page', 'startup'].some((a) => areas.includes(a));
  if (needsDisplay) {
    const { checkPrerequisites, startDriver, launchApp } = await import('../tests/e2e/support.mjs');
    checkPrerequisites();
    if (areas.includes('desktop')) {
      const { measureDesktop } = await import('./desktop_load.mjs');
      log('desktop: 2,000 depth records/s and 50 trades/s, 60 s measured, on tapewell-gui and tapewell-cli side by side');
      const { busy, cli } = await measureGuiAndCli(60);
      // The same load on another build of the program (e.g. main before a
      // change), for a before/after pair in one run.
      const beforeGui = beforeGuiBinary();
      let beforeBusy = null;
      // This build with the damage probe (bench/frames.mjs): the frames it
      // draws and their area beside its CPU; with a before build, the two
      // alternated three times (30 s each), medians.
      const { measureFrames } = await import('./frames.mjs');
      const frameRuns = [];
      const beforeRuns = [];
      for (let round = 0; round < (beforeGui ? 3 : 1); round++) {
        if (beforeGui) {
          log(`desktop: the same load on ${beforeGui}, 30 s measured (round ${round + 1} of 3)`);
          beforeRuns.push(await measureDesktop({ depthRate: 2000, tradeRate: 50, seconds: 30, binary: beforeGui }));
        }
        log(`desktop: this build with its frames counted, 30 s measured${beforeGui ? ` (round ${round + 1} of 3)` : ''}`);
        frameRuns.push(await measureFrames({ seconds: 30 }));
      }
      const med = (runs, f) => median(runs.map(f));
      const frames = {
        runs: frameRuns.length,
        native_cpu_percent: med(frameRuns, (r) => r.native.cpu_percent),
        web_cpu_percent: med(frameRuns, (r) => r.web.cpu_percent),
        frames_per_s: med(frameRuns, (r) => r.frames_per_s),
        area_mpx_per_s: med(frameRuns, (r) => r.area_mpx_per_s),
        median_area_px: med(frameRuns, (r) => r.median_area_px),
        web_ms_per_frame: med(frameRuns, (r) => r.web_ms_per_frame),
        native_ms_per_frame: med(frameRuns, (r) => r.native_ms_per_frame),
      };
      if (beforeGui) {
        beforeBusy = { runs: beforeRuns,
          native: { cpu_percent: med(beforeRuns, (r) => r.native.cpu_percent) },
          web: { cpu_percent: med(beforeRuns, (r) => r.web.cpu_percent) } };
      }
      log('desktop: idle (connected, no records), 60 s measured');
      const idle = await measureDesktop({ depthRate: 0, tradeRate: 0, seconds: 60 });
      results.desktop = { busy, idle, before_busy: beforeBusy, cli_busy: cli, frames };
      const { captureEvents, measureFloor, measureTapeLatency, measureMapCpu } = await import('./page_floor.mjs');
      log('desktop: the same events fed to the page by a script timer (the floor), 60 s measured');
      const events = await captureEvents({ depthRate: 2000, tradeRate: 50 });
      const driver = await startDriver();
      try {
        results.desktop.floor = await measureFloor(driver, events, { tradeRate: 50, seconds: 60 });
        log('desktop: the tape\'s latency, shell to document, 20 s at the busy load');
        results.desktop.tape_latency = await measureTapeLatency(driver, { depthRate: 2000, tradeRate: 50, seconds: 20 });
        log('desktop: the heatmap hidden, then shown, 30 s each at the busy load');
        results.desktop.map = await measureMapCpu(driver, { depthRate: 2000, tradeRate: 50, seconds: 30 });
      } finally {
        await driver.stop();
      }
    }
    if (areas.includes('desktop-cpu')) {
      log('desktop-cpu: 2,000 depth records/s and 50 trades/s, 30 s measured, on tapewell-gui and tapewell-cli side by side');
      const { busy, cli } = await measureGuiAndCli(30);
      results.desktop_cpu = { busy, cli_busy: cli };
    }
    if (areas.includes('page') || areas.includes('startup')) {
      const { freePort } = await import('../tests/e2e/webdriver.mjs');
      const driver = await startDriver();
      try {
        if (areas.includes('page')) {
          log('page: ladder updates and the tape in the real engine');
          const { benchDepth, benchTape } = await import('../tests/e2e/page_bench.mjs');
          const app = await launchApp(driver, { simPort: await freePort() });
          try {
            await app.session.cmd('POST', '/timeouts', { script: 600000 });
            app.session.requestTimeout = 600000;
            results.page = { depth: await benchDepth(app.session), tape: await benchTape(app.session) };
          } finally {
            await app.close();
          }
        }
        if (areas.includes('startup')) {
          log('start-up: 5 starts');
          const { measureStartup } = await import('./startup.mjs');
          const runs = await measureStartup(driver, 5);
          results.startup = { runs_ms: runs, median_ms: median(runs) };
          log('start-up: 5 starts on a symbol, to the first live ladder');
          const { measureLiveLadder } = await import('./startup.mjs');
          const ladder = await measureLiveLadder(driver, 5);
          const med = (key) => median(ladder.map((r) => r[key]).filter((v) => v !== null));
          results.startup.live_ladder = { runs: ladder, median_ms: med('ladder_ms'),
            breakdown_ms: Object.fromEntries(['main', 'connected', 'depth_active', 'page_origin',
              'dom_content_loaded', 'first_state'].map((k) => [k, med(k)])) };
        }
      } finally {
        await driver.stop();
      }
    }
  }
  const after = machine();
  const header = [
    '',
    `Depthglass benchmarks, ${started.toISOString().replace(/\.\d+Z$/, 'Z')}, build/ (${buildType()})`,
    `machine: ${before.nproc} CPUs, ${before.cpu}; load average ${before.load[0].toFixed(2)} at start, ${after.load[0].toFixed(2)} at end`,
    '',
  ].join('\n');
  printTable(tableRows(results), header);
  const record = { date: started.toISOString(), machine: { ...before, load_end: after.load }, build: buildType(), results };
  writeFileSync(path.join(ROOT, 'build/bench-results.json'), `${JSON.stringify(record, null, 2)}\n`);
}

function buildType() {
  try {
    const cache = readFileSync(path.join(ROOT, 'build/CMakeCache.txt'), 'utf8');
    const m = /^CMAKE_BUILD_TYPE:STRING=(.*)$/m.exec(cache);
    return m && m[1] ? m[1] : 'RelWithDebInfo, the default';
  } catch {
    return 'not configured';
  }
}

main().catch((err) => {
  console.error(`bench: ${err.stack || err}`);
  process.exit(1);
});
