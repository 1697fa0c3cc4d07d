// tapewell-cli --replay FILE --export DIR, read back with DuckDB: the tables
// hold what the replay of the same recording shows (its counts, its last
// ladder rebuilt from book.csv alone, its last depth-update, its trades'
// sizes), plain and with --zstd, and every refusal leaves nothing behind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { DuckDBInstance } from '@duckdb/node-api';

const cli = process.env.TAPEWELL_CLI;
const sample = process.env.DG_SAMPLE;
const kDepth = 7;

let work;
let db;

// A run of tapewell-cli with a settings folder of its own; the time limit is
// only a safety net.
function run(args) {
  const config = fs.mkdtempSync(path.join(work, 'config-'));
  const r = spawnSync(cli, args, {
    env: { ...process.env, XDG_CONFIG_HOME: config, TZ: 'UTC' },
    encoding: 'utf8',
    maxBuffer: 64 << 20,
    timeout: 120_000,
  });
  return { status: r.status, out: r.stdout, err: r.stderr };
}

async function query(sql) {
  const reader = await db.runAndReadAll(sql);
  return reader.getRowObjectsJson();
}

const q = (p) => `'${p.replaceAll("'", "''")}'`;

// The book as book.csv says it ends: after its last reset, the latest row of
// each side and position, unless a delete or a size of 0 took it out; rows
// the book refuses (a negative size, a position outside 0..999) change
// nothing. Levels merge rows of one price, as the ladder does.
// `beforeNs`: only the rows that arrived before then.
async function rebuiltLevels(file, beforeNs) {
  await query(`CREATE OR REPLACE TABLE b AS
      SELECT row_number() OVER () AS n, * FROM read_csv(${q(file)})`);
  if (beforeNs !== undefined) await query(`DELETE FROM b WHERE recv_ns >= ${beforeNs}`);
  return query(`
    WITH r AS (SELECT coalesce(max(n), 0) AS last FROM b WHERE operation = 'reset'),
    kept AS (
      SELECT * FROM b, r WHERE n > r.last AND operation <> 'reset'
        AND NOT (operation <> 'delete' AND (size < 0 OR position NOT BETWEEN 0 AND 999))),
    latest AS (
      SELECT side, position, arg_max(operation, n) AS op, arg_max(price, n) AS price,
             arg_max(size, n) AS size
      FROM kept GROUP BY side, position),
    levels AS (
      SELECT side, min(price) AS price, sum(size) AS total_size,
             row_number() OVER (PARTITION BY side ORDER BY
               CASE WHEN side = 'bid' THEN -min(price) ELSE min(price) END) AS level
      FROM latest WHERE op <> 'delete' AND size > 0 AND isfinite(price)
      GROUP BY side, round(price * 10000))
    SELECT side, price, total_size FROM levels WHERE level <= ${kDepth} ORDER BY side, level`);
}

function replayEvents() {
  const r = run(['--replay', sample, '--depth', String(kDepth)]);
  assert.equal(r.status, 0, r.err);
  const events = r.out.trim().split('\n').map((l) => JSON.parse(l));
  const stats = /(\d+) depth records, (\d+) trades, (\d+) depth-updates/.exec(r.err);
  assert.ok(stats, r.err);
  return {
    events,
    depthRecords: Number(stats[1]),
    trades: events.filter((e) => e.event === 'trade-update').map((e) => e.payload),
    depthUpdates: events.filter((e) => e.event === 'depth-update').map((e) => e.payload),
  };
}

function exportTo(name, extra = []) {
  const dir = path.join(work, name);
  const r = run(['--replay', sample, '--export', dir, '--depth', String(kDepth), ...extra]);
  assert.equal(r.status, 0, r.err);
  assert.equal(r.out, '', 'nothing on standard output');
  return dir;
}

// What is in `dir` besides the recording's inputs: a refused export leaves nothing.
function leftovers(dir) {
  return fs.readdirSync(dir).filter((n) => !n.startsWith('config-') && n !== 'exists');
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'dg-export-'));
  db = await (await DuckDBInstance.create(':memory:')).connect();
  // One thread: row_number() OVER () numbers the rows in the file's order.
  await query('SET threads = 1');
});

after(() => {
  db?.closeSync?.();
  fs.rmSync(work, { recursive: true, force: true });
});

test('the tables of the sample recording hold what its replay shows', async () => {
  const replay = replayEvents();
  for (const [name, ext, extra] of [['plain', '.csv', []], ['zstd', '.csv.zst', ['--zstd']]]) {
    const dir = exportTo(name, extra);
    assert.deepEqual(fs.readdirSync(dir).sort(),
      ['book', 'session.json', 'top', 'trades'].map((f) => (f.includes('.') ? f : f + ext)).sort());
    const book = path.join(dir, 'book' + ext);
    const trades = path.join(dir, 'trades' + ext);
    const top = path.join(dir, 'top' + ext);

    const [counts] = await query(`SELECT
        (SELECT count(*) FROM read_csv(${q(book)}) WHERE operation <> 'reset') AS rows,
        (SELECT count(*) FROM read_csv(${q(trades)})) AS trades,
        (SELECT count(*) FROM read_csv(${q(top)})) AS tops,
        (SELECT sum(size) FROM read_csv(${q(trades)})) AS trade_size,
        (SELECT sum(CASE side WHEN 'buy' THEN size WHEN 'sell' THEN -size ELSE 0 END)
           FROM read_csv(${q(trades)})) AS vol_delta,
        (SELECT count(*) FROM read_csv(${q(trades)}) WHERE backfill) AS backfilled`);
    assert.equal(Number(counts.rows), replay.depthRecords, name);
    assert.equal(Number(counts.trades), replay.trades.length, name);
    assert.equal(Number(counts.tops), replay.depthUpdates.length, name);
    assert.equal(Number(counts.trade_size), replay.trades.reduce((s, t) => s + t.size, 0), name);
    const last = replay.depthUpdates.at(-1);
    assert.equal(Number(counts.vol_delta), last.vol_delta, name);
    assert.equal(Number(counts.backfilled), replay.trades.filter((t) => t.backfill === true).length, name);

    // Each trade as the replay showed it, in order.
    const rows = await query(`SELECT price, size, exchange, side FROM read_csv(${q(trades)})`);
    assert.deepEqual(rows.map((t) => [t.price, Number(t.size), t.exchange, t.side ?? '']),
      replay.trades.map((t) => [t.price, t.size, t.exchange, t.side]));

    // The book rebuilt from book.csv is the replay's last ladder.
    const levels = await rebuiltLevels(book);
    const ladder = (side) => levels.filter((l) => l.side === side)
      .map((l) => [Number(l.price.toFixed(6)), Number(l.total_size)]);
    const shown = (ls) => ls.map((l) => [Number(l.price.toFixed(6)), l.total_size]);
    assert.deepEqual(ladder('bid'), shown(last.bids), name);
    assert.deepEqual(ladder('ask'), shown(last.asks), name);

    // top.csv's last row is the last depth-update.
    const [t] = await query(`SELECT * FROM read_csv(${q(top)}) ORDER BY time_ns DESC LIMIT 1`);
    assert.deepEqual(
      [t.best_bid, Number(t.best_bid_size), t.best_ask, Number(t.best_ask_size), t.spread,
        t.pressure, t.pressure_z, t.cumulative_delta, Number(t.upticks), Number(t.downticks),
        Number(t.vol_delta), Number(t.update_count)],
      [last.best_bid, last.bids[0].total_size, last.best_ask, last.asks[0].total_size,
        last.spread, last.pressure, last.pressure_z, last.cumulative_delta, last.upticks,
        last.downticks, last.vol_delta, last.update_count], name);

    const session = JSON.parse(fs.readFileSync(path.join(dir, 'session.json'), 'utf8'));
    assert.equal(session.symbol, 'NVDA');
    assert.equal(session.min_tick, 0.01);
    assert.equal(session.segments.length, 1);
    assert.equal(session.tables.trades.rows, replay.trades.length);
    assert.ok(session.recording.format_version >= 1);
  }
});

test('a range opens with the book as it was, so it rebuilds from its own rows', async () => {
  const dir = exportTo('range', ['--from', '16:33:00', '--to', '16:33:20']);
  const book = path.join(dir, 'book.csv');
  const [first] = await query(`SELECT * FROM read_csv(${q(book)}) LIMIT 1`);
  assert.equal(first.operation, 'reset');
  assert.equal(first.reason, 'range-start');
  const [span] = await query(`SELECT min(time_ns) AS lo, max(time_ns) AS hi
      FROM read_csv(${q(path.join(dir, 'top.csv'))})`);
  const from = BigInt(Date.UTC(2026, 11, 16, 16, 33, 0)) * 1_000_000n;
  assert.ok(BigInt(span.lo) >= from && BigInt(span.hi) < from + 20_000_000_000n);
  // Rebuilt from the rows before top.csv's last publish, the book's best
  // prices and sizes are that row's.
  const [t] = await query(`SELECT * FROM read_csv(${q(path.join(dir, 'top.csv'))})
      ORDER BY time_ns DESC LIMIT 1`);
  const levels = await rebuiltLevels(book, t.time_ns);
  const bid = levels.find((l) => l.side === 'bid');
  const ask = levels.find((l) => l.side === 'ask');
  assert.deepEqual([bid.price, Number(bid.total_size), ask.price, Number(ask.total_size)],
    [t.best_bid, Number(t.best_bid_size), t.best_ask, Number(t.best_ask_size)]);
});

test('refusals say why and leave nothing behind', () => {
  const damaged = path.join(work, 'damaged.dgrec');
  const bytes = fs.readFileSync(sample);
  bytes[Math.floor(bytes.length / 2)] ^= 0xff;
  fs.writeFileSync(damaged, bytes);
  const exists = path.join(work, 'exists');
  fs.mkdirSync(exists, { recursive: true });
  fs.writeFileSync(path.join(exists, 'mine.txt'), 'keep');
  const before = leftovers(work);
  const cases = [
    [['--replay', damaged, '--export', path.join(work, 'd')], 1, /corrupt chunk at offset \d+/],
    [['--replay', sample, '--export', exists], 1, /exists: an existing file or folder is never replaced/],
    [['--replay', sample, '--export', path.join(work, 'e'), '--from', '17:00:00'], 2,
      /--from 17:00:00 is after the recording's end/],
    [['--replay', path.join(work, 'missing.dgrec'), '--export', path.join(work, 'm')], 1,
      /No such file or directory/],
    [['--replay', sample, '--export', path.join(work, 'z'), '--heatmap', 'x.png'], 2,
      /--export and --heatmap/],
    [['--replay', sample, '--zstd'], 2, /--zstd goes with --export DIR/],
  ];
  for (const [args, status, message] of cases) {
    const r = run(args);
    assert.equal(r.status, status, `${args.join(' ')}: ${r.err}`);
    assert.match(r.err, message, args.join(' '));
    assert.deepEqual(leftovers(work), before, args.join(' '));
  }
  assert.deepEqual(fs.readdirSync(exists), ['mine.txt']);
});
