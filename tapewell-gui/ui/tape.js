'use strict';

// The tape (time and sales). The newest MAX_ROWS trades are kept; trades
// wait until the next frame and are drawn newest first above the rows
// already shown. Each print's colour compares its price with the trade
// before it. The filters above the tape change what is shown, never what
// is kept: a minimum size (empty: every print), the size from which a row
// is highlighted as a large print (class tas-large), and merging the prints
// of one sweep (same second, same aggressor side, each price equal to or one
// tick past the one before in the sweep's direction) into one row with
// their total size. The time each trade took from the native side's queue
// to its row is kept for benchmarks.
(function () {
  const dg = window.Depthglass;
  const { fixed, cell } = dg.format;

  const MAX_ROWS = 200;
  const tasBody = document.getElementById('tas-body');
  const minSizeInput = document.getElementById('tas-min-size');
  const largeInput = document.getElementById('tas-large');
  const mergeBox = document.getElementById('tas-merge');

  // The kept trades, oldest first (at most MAX_ROWS once trimmed).
  let kept = [];
  // Trades waiting to be drawn, oldest first; never more than the tape shows
  // times two (a page that gets no frames, e.g. a minimised window, keeps
  // only what it will draw).
  const pending = [];
  let lastTradePrice = null;

  // How long trades took from the native side's queue to their row in the
  // document (ms), the newest LATENCY_SAMPLES of them.
  const LATENCY_SAMPLES = 1024;
  const latency = new Float64Array(LATENCY_SAMPLES);
  let latencyCount = 0;

  // --- filters ---------------------------------------------------------------

  // A whole number of shares from a filter box, or null when empty or not one.
  function sharesIn(input) {
    const text = input.value.trim();
    if (text === '') return null;
    const n = Number(text);
    return Number.isFinite(n) && n >= 0 ? Math.floor(n) : null;
  }

  function filters() {
    const min = sharesIn(minSizeInput);
    const large = sharesIn(largeInput);
    return {
      min: min !== null && min > 0 ? min : 0,
      large: large !== null && large > 0 ? large : Infinity,
      merge: mergeBox.checked,
    };
  }

  // The price step of a US stock: a cent from one dollar up, else 0.0001.
  function tickOf(price) {
    return price >= 1 ? 0.01 : 0.0001;
  }

  // Whether `t` continues the sweep whose newest print is `last`.
  function continuesSweep(last, t) {
    if (t.time !== last.time || t.side === '' || t.side !== last.side) return false;
    const step = t.price - last.price;
    const tick = tickOf(Math.min(t.price, last.price)) * (1 + 1e-6);
    return t.side === 'buy' ? step >= 0 && step <= tick : step <= 0 && -step <= tick;
  }

  // The rows to show for `trades` (oldest first), oldest first: one per
  // trade, or one per sweep when merging.
  function rowsOf(trades, merge) {
    if (!merge) return trades;
    const rows = [];
    let group = null;
    let last = null;
    for (const t of trades) {
      if (group && continuesSweep(last, t)) {
        group.size += t.size;
        group.count += 1;
        group.price = t.price;
        group.priceText = t.priceText;
        group.cls = t.cls;
      } else {
        group = { ...t, count: 1 };
        rows.push(group);
      }
      last = t;
    }
    return rows;
  }

  function rowElement(r, large) {
    const tr = document.createElement('tr');
    if (r.note) {  // a halt or a resumption: one row, whatever the filters
      tr.className = 'tas-halt';
      cell(tr, r.time, null);
      const td = cell(tr, r.note, null);
      if (td) td.colSpan = 3;
      return tr;
    }
    if (r.size >= large) tr.className = 'tas-large';
    cell(tr, r.time, null);
    cell(tr, r.priceText, r.cls);
    cell(tr, String(r.size), r.cls);
    cell(tr, r.count > 1 ? '\u00d7' + r.count : r.exchange, null);
    if (r.count > 1) tr.title = r.count + ' prints';
    return tr;
  }

  // --- trades ------------------------------------------------------------------

  // One trade-update, kept and queued for the next draw.
  function add(t, queuedAt) {
    // The direction compares with the trade before, drawn or not.
    const price = t.price;
    let cls;
    if (lastTradePrice === null || price === lastTradePrice) cls = 'tas-flat';
    else if (price > lastTradePrice) cls = 'tas-up';
    else cls = 'tas-down';
    lastTradePrice = price;
    const size = Number(t.size);
    const trade = {
      time: String(t.time),
      price,
      priceText: fixed(price, 4),
      size: Number.isFinite(size) ? size : 0,
      exchange: t.exchange ? String(t.exchange) : '',
      side: t.side === 'buy' || t.side === 'sell' ? t.side : '',
      cls,
      count: 1,
      queuedAt,
    };
    kept.push(trade);
    if (kept.length > 2 * MAX_ROWS) kept = kept.slice(-MAX_ROWS);
    pending.push(trade);
    if (pending.length > 2 * MAX_ROWS) pending.splice(0, pending.length - MAX_ROWS);
  }

  // A halt payload ({halted, time}): one row "Halted" or "Resumed" at its
  // time, never merged, filtered or counted as a print.
  function addHalt(h) {
    const row = {
      time: String(h.time), note: h.halted === true ? 'Halted' : 'Resumed', size: Infinity, price: 0,
      side: '', count: 1, queuedAt: undefined,
    };
    kept.push(row);
    if (kept.length > 2 * MAX_ROWS) kept = kept.slice(-MAX_ROWS);
    pending.push(row);
    if (pending.length > 2 * MAX_ROWS) pending.splice(0, pending.length - MAX_ROWS);
  }

  function hasPending() {
    return pending.length > 0;
  }

  // Every row again from the kept trades, under the filters.
  function rebuild() {
    if (kept.length > MAX_ROWS) kept = kept.slice(-MAX_ROWS);
    const f = filters();
    const rows = rowsOf(kept, f.merge);
    const fragment = document.createDocumentFragment();
    for (let i = rows.length - 1; i >= 0; i--) {
      if (rows[i].size >= f.min) fragment.appendChild(rowElement(rows[i], f.large));
    }
    tasBody.replaceChildren(fragment);
  }

  // The pending trades on the tape: newest first above the rows shown, in
  // one insertion; with a filter that hides or merges prints, all rows are
  // drawn again from what is kept.
  function draw() {
    const f = filters();
    if (f.min > 0 || f.merge) {
      rebuild();
    } else {
      const from = Math.max(0, pending.length - MAX_ROWS);
      const rows = document.createDocumentFragment();
      for (let i = pending.length - 1; i >= from; i--) rows.appendChild(rowElement(pending[i], f.large));
      tasBody.insertBefore(rows, tasBody.firstChild);
      while (tasBody.rows.length > MAX_ROWS) tasBody.deleteRow(-1);
    }
    const now = Date.now();
    for (let i = Math.max(0, pending.length - MAX_ROWS); i < pending.length; i++) {
      const queuedAt = pending[i].queuedAt;
      if (typeof queuedAt === 'number') {
        latency[latencyCount % LATENCY_SAMPLES] = now - queuedAt;
        latencyCount += 1;
      }
    }
    pending.length = 0;
  }

  // An empty tape for a new session: no rows, nothing kept or pending, no
  // last price.
  function reset() {
    kept = [];
    pending.length = 0;
    lastTradePrice = null;
    tasBody.replaceChildren();
  }

  // The latency samples, oldest first.
  function latencySamples() {
    const n = Math.min(latencyCount, LATENCY_SAMPLES);
    const out = [];
    for (let i = latencyCount - n; i < latencyCount; i++) out.push(latency[i % LATENCY_SAMPLES]);
    return out;
  }

  // A filter changed: what is pending joins the kept rows at once.
  function onFilterChange() {
    pending.length = 0;
    rebuild();
  }
  minSizeInput.addEventListener('input', onFilterChange);
  largeInput.addEventListener('input', onFilterChange);
  mergeBox.addEventListener('change', onFilterChange);

  dg.tape = { add, addHalt, hasPending, draw, reset, latencySamples };
})();
