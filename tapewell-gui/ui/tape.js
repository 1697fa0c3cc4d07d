'use strict';

// The tape (time and sales): trades wait here until the next frame and are
// drawn newest first above the rows already shown, at most MAX_ROWS of them.
// Each print's colour compares its price with the trade before it. The time
// each trade took from the native side's queue to its row is kept for
// benchmarks.
(function () {
  const dg = window.Depthglass;
  const { fixed, cell } = dg.format;

  const MAX_ROWS = 200;
  const tasBody = document.getElementById('tas-body');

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

  // One trade-update, queued for the next draw.
  function add(t, queuedAt) {
    // The direction compares with the trade before, drawn or not.
    const price = t.price;
    let cls;
    if (lastTradePrice === null || price === lastTradePrice) cls = 'tas-flat';
    else if (price > lastTradePrice) cls = 'tas-up';
    else cls = 'tas-down';
    lastTradePrice = price;
    pending.push({
      time: String(t.time),
      price: fixed(price, 4),
      size: String(t.size),
      exchange: t.exchange ? String(t.exchange) : '',
      cls,
      queuedAt,
    });
    if (pending.length > 2 * MAX_ROWS) pending.splice(0, pending.length - MAX_ROWS);
  }

  function hasPending() {
    return pending.length > 0;
  }

  // The pending trades, newest first, above the tape's rows in one insertion.
  function draw() {
    const from = Math.max(0, pending.length - MAX_ROWS);
    const rows = document.createDocumentFragment();
    for (let i = pending.length - 1; i >= from; i--) {
      const t = pending[i];
      const tr = document.createElement('tr');
      cell(tr, t.time, null);
      cell(tr, t.price, t.cls);
      cell(tr, t.size, t.cls);
      cell(tr, t.exchange, null);
      rows.appendChild(tr);
    }
    tasBody.insertBefore(rows, tasBody.firstChild);
    while (tasBody.rows.length > MAX_ROWS) tasBody.deleteRow(-1);
    const now = Date.now();
    for (let i = from; i < pending.length; i++) {
      const queuedAt = pending[i].queuedAt;
      if (typeof queuedAt === 'number') {
        latency[latencyCount % LATENCY_SAMPLES] = now - queuedAt;
        latencyCount += 1;
      }
    }
    pending.length = 0;
  }

  // An empty tape for a new session: no rows, nothing pending, no last price.
  function reset() {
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

  dg.tape = { add, hasPending, draw, reset, latencySamples };
})();
