// The end-of-run check of scripts/soak: the CLI's last depth-update against
// the simulator's final state (tws-sim --state-file).
//   node scripts/soak-check.mjs EVENTS.jsonl SIM-STATE.json DEPTH
// Prints records sent vs applied and the trade counts; exits 1 when the
// update count or the ladder differs from what the simulator sent.
import { readFileSync } from 'node:fs';

const [eventsPath, statePath, depthText] = process.argv.slice(2);
const depth = Number(depthText);
const state = JSON.parse(readFileSync(statePath, 'utf8'));

let last = null;
let trades = 0;
for (const line of readFileSync(eventsPath, 'utf8').split('\n')) {
  if (!line) continue;
  const e = JSON.parse(line);
  if (e.event === 'depth-update') last = e.payload;
  if (e.event === 'trade-update') trades += 1;
}

const problems = [];
if (state.depth.length !== 1) problems.push(`expected one depth subscription, the simulator saw ${state.depth.length}`);
const sub = state.depth[0];
const applied = last ? last.update_count : 0;
console.log(`soak: depth records sent       ${sub ? sub.records_sent : 0}`);
console.log(`soak: depth records applied    ${applied} (update_count of the last depth-update)`);
console.log(`soak: trades sent / shown      ${state.trades_sent} / ${trades}`);
if (!last) problems.push('no depth-update was printed');
if (sub && last && applied !== sub.records_sent) {
  problems.push(`update_count ${applied} != records sent ${sub.records_sent}`);
}

// The program's ladder: rows with the same price key (price * 10000, rounded
// half away from zero) form one level, levels ordered by price, cut to the
// display depth; a level's exchanges are its rows, largest size first. Rows
// of equal size may come in any order, so exchanges are compared sorted.
const priceKey = (p) => Math.sign(p) * Math.round(Math.abs(p * 10000));
const byExchange = (a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0);
function ladder(rows, descending) {
  const levels = new Map();
  for (const r of rows) {
    if (Math.trunc(r.size) === 0) continue;  // the program removes a row of size 0
    const key = priceKey(r.price);
    if (!levels.has(key)) levels.set(key, { price: r.price, total_size: 0, exchanges: [] });
    const level = levels.get(key);
    level.total_size += Math.trunc(r.size);
    level.exchanges.push([r.market_maker, Math.trunc(r.size)]);
  }
  const keys = [...levels.keys()].sort((a, b) => (descending ? b - a : a - b));
  return keys.slice(0, depth).map((k) => {
    const l = levels.get(k);
    l.exchanges.sort(byExchange);
    return l;
  });
}
function normalized(levels) {
  return levels.map((l) => ({ price: l.price, total_size: l.total_size, exchanges: [...l.exchanges].sort(byExchange) }));
}

if (sub && last) {
  for (const [side, descending] of [['bids', true], ['asks', false]]) {
    const expected = JSON.stringify(ladder(sub[side], descending));
    const shown = JSON.stringify(normalized(last[side]));
    if (expected !== shown) {
      problems.push(`${side} differ:\n  simulator: ${expected}\n  shown:     ${shown}`);
    } else {
      console.log(`soak: ${side} ladder            equal to the simulator's book (${last[side].length} levels)`);
    }
  }
}

if (problems.length) {
  for (const p of problems) console.log(`soak: FAILED: ${p}`);
  process.exit(1);
}
console.log('soak: passed');
