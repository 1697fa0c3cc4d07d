// The end-of-run check of scripts/soak: the CLI's last depth-update against
// the simulator's final state (tws-sim --state-file).
//   node scripts/soak-check.mjs EVENTS.jsonl SIM-STATE.json DEPTH
// Prints records sent vs applied and the trade counts; exits 1 when the
// update count or the ladder differs from what the simulator sent.
import { readFileSync } from 'node:fs';
import { simLadder, byExchange } from './sim-ladder.mjs';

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

function normalized(levels) {
  return levels.map((l) => ({ price: l.price, total_size: l.total_size, exchanges: [...l.exchanges].sort(byExchange) }));
}

if (sub && last) {
  for (const [side, descending] of [['bids', true], ['asks', false]]) {
    const expected = JSON.stringify(simLadder(sub[side], descending, depth));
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
