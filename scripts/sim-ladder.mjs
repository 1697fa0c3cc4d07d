// The ladder the program shows for a book the simulator sent (rows of
// tws-sim's --state-file): rows with the same price key (price * 10000,
// rounded half away from zero) form one level, levels ordered by price and
// cut to the display depth; a level's exchanges are its rows, largest size
// first. Rows of equal size may come in any order, so compare exchanges
// sorted with byExchange. Used by the soak check and the end-to-end tests.
const priceKey = (p) => Math.sign(p) * Math.round(Math.abs(p * 10000));

export const byExchange = (a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0);

export function simLadder(rows, descending, depth) {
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
