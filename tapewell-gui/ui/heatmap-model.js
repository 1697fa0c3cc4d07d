'use strict';

// The heatmap's data, without any drawing: the columns the page holds (the
// newest few minutes as they arrive, or a block fetched for a scroll-back),
// the colour scale of resting sizes, and the session's volume at price.
// Times are milliseconds since the epoch, prices are on the contract's tick
// grid, sizes are shares; a column is a heatmap-column payload (or a
// get_history column): { time_ms, best_bid, best_ask, bids, asks, trades, mark }.
(function () {
  const dg = window.Depthglass;

  // The index of the last of `columns` (oldest first) at or before `time`,
  // or -1: a binary search.
  function columnIndexAt(columns, time) {
    let lo = 0;
    let hi = columns.length - 1;
    let found = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (columns[mid].time_ms <= time) {
        found = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    return found;
  }

  // The index of `price` on the grid of `tick`: prices from the native side
  // are on the grid already, so rounding only absorbs float noise.
  function gridIndex(price, tick) {
    return Math.round(price / tick);
  }

  // --- columns ---------------------------------------------------------------

  // The newest columns, oldest first, at most `capacity` of them (older ones
  // are dropped; a scroll-back asks the native side for them again).
  class ColumnStore {
    constructor(capacity) {
      this.capacity = capacity;
      this.columns = [];
    }

    get length() {
      return this.columns.length;
    }

    get last() {
      return this.columns.length ? this.columns[this.columns.length - 1] : null;
    }

    get first() {
      return this.columns.length ? this.columns[0] : null;
    }

    // Appends a column; one with the last one's time replaces it (a cell in
    // progress comes again), an older one is ignored.
    push(column) {
      const last = this.last;
      if (last && column.time_ms === last.time_ms) {
        this.columns[this.columns.length - 1] = column;
        return true;
      }
      if (last && column.time_ms < last.time_ms) return false;
      this.columns.push(column);
      // Dropped in chunks, so the array is not shifted on every tick.
      if (this.columns.length > this.capacity + 256) {
        this.columns.splice(0, this.columns.length - this.capacity);
      }
      return true;
    }

    clear() {
      this.columns.length = 0;
    }

    // The index of the last column at or before `time`, or -1.
    indexAt(time) {
      return columnIndexAt(this.columns, time);
    }
  }

  // The size resting at `price` in `column` and its side: { side, size }
  // ('bid', 'ask' or null when nothing rests there).
  function sizeAt(column, price, tick) {
    const k = gridIndex(price, tick);
    for (const [p, s] of column.bids || []) {
      if (gridIndex(p, tick) === k) return { side: 'bid', size: s };
    }
    for (const [p, s] of column.asks || []) {
      if (gridIndex(p, tick) === k) return { side: 'ask', size: s };
    }
    return { side: null, size: 0 };
  }

  // --- colour scale ------------------------------------------------------------

  // Steps of each side's palette; a cell's colour is one of them.
  const STEPS = 32;
  const BACKGROUND = [14, 14, 14];
  // From the background through the side's hue to a light tint of it: the
  // faintest sizes stay close to the background, the largest stand out.
  const RAMPS = {
    bid: [BACKGROUND, [0, 90, 50], [0, 200, 80], [140, 255, 180]],
    ask: [BACKGROUND, [100, 25, 25], [220, 50, 50], [255, 160, 150]],
  };

  function ramp(stops, t) {
    const span = stops.length - 1;
    const i = Math.min(span - 1, Math.floor(t * span));
    const f = t * span - i;
    const a = stops[i];
    const b = stops[i + 1];
    return a.map((v, c) => Math.round(v + (b[c] - v) * f));
  }

  function hex(rgb) {
    return '#' + rgb.map((v) => v.toString(16).padStart(2, '0')).join('');
  }

  // palette[side][step], step 0 the faintest non-empty size.
  const PALETTE = {};
  for (const side of ['bid', 'ask']) {
    PALETTE[side] = [];
    for (let i = 0; i < STEPS; i++) PALETTE[side].push(hex(ramp(RAMPS[side], (i + 1) / STEPS)));
  }

  // Maps a size to a palette step on a logarithmic scale against a high
  // percentile of the sizes seen recently, so one huge order is simply at
  // the top of the scale instead of turning every other cell dark. The
  // reference follows the book: it is recomputed from the sizes of the last
  // `window` columns every `every` columns.
  class ColorScale {
    constructor({ percentile = 0.95, window = 50, every = 10 } = {}) {
      this.percentile = percentile;
      this.window = window;
      this.every = every;
      this.reference = 0;
      this.recent = [];  // arrays of sizes, one per column, oldest first
      this.sinceUpdate = 0;
    }

    // A column's sizes join the recent sample; true when the reference moved.
    observe(column) {
      const sizes = [];
      for (const [, s] of column.bids || []) sizes.push(s);
      for (const [, s] of column.asks || []) sizes.push(s);
      this.recent.push(sizes);
      if (this.recent.length > this.window) this.recent.shift();
      this.sinceUpdate += 1;
      if (this.reference > 0 && this.sinceUpdate < this.every) return false;
      this.sinceUpdate = 0;
      return this.recompute();
    }

    // Recomputes the reference from the recent sample; true when it moved.
    recompute() {
      const all = [];
      for (const sizes of this.recent) for (const s of sizes) if (s > 0) all.push(s);
      if (!all.length) return false;
      all.sort((a, b) => a - b);
      const ref = all[Math.min(all.length - 1, Math.floor(this.percentile * all.length))];
      const moved = ref !== this.reference;
      this.reference = ref;
      return moved;
    }

    // Resets the sample to the given columns (a redraw of another window).
    reset(columns) {
      this.recent = [];
      for (const c of columns.slice(-this.window)) {
        const sizes = [];
        for (const [, s] of c.bids || []) sizes.push(s);
        for (const [, s] of c.asks || []) sizes.push(s);
        this.recent.push(sizes);
      }
      this.sinceUpdate = 0;
      this.recompute();
    }

    // The palette step of `size`: -1 for nothing, else 0..STEPS-1 with the
    // reference and anything above it at the top.
    step(size) {
      if (!(size > 0)) return -1;
      const ref = this.reference > 0 ? this.reference : size;
      const t = Math.log1p(size) / Math.log1p(ref);
      return Math.max(0, Math.min(STEPS - 1, Math.ceil(t * STEPS) - 1));
    }

    color(side, size) {
      const s = this.step(size);
      return s < 0 ? null : PALETTE[side][s];
    }
  }

  // --- volume at price ---------------------------------------------------------

  // Session volume per price bucket, split by the aggressor side, and the
  // point of control (the bucket with the most volume, the lowest price on a
  // tie). Filled from a volume-profile payload, then from each column's trades.
  class VolumeProfile {
    constructor() {
      this.clear(0.01);
    }

    clear(tick) {
      this.tick = tick > 0 ? tick : 0.01;
      this.buckets = new Map();  // grid index -> { buy, sell, other }
      this.pocIndex = null;
      this.max = 0;
    }

    // Replaces everything with a volume-profile payload.
    load(payload) {
      this.clear(payload.tick);
      for (const [price, buy, sell, other] of payload.levels || []) {
        this.addTo(gridIndex(price, this.tick), buy, sell, other);
      }
    }

    addTrade(trade) {
      const size = trade.size > 0 ? trade.size : 0;
      if (!size || !Number.isFinite(trade.price)) return;
      const k = gridIndex(trade.price, this.tick);
      if (trade.side === 'buy') this.addTo(k, size, 0, 0);
      else if (trade.side === 'sell') this.addTo(k, 0, size, 0);
      else this.addTo(k, 0, 0, size);
    }

    addTo(k, buy, sell, other) {
      let b = this.buckets.get(k);
      if (!b) {
        b = { buy: 0, sell: 0, other: 0 };
        this.buckets.set(k, b);
      }
      b.buy += buy;
      b.sell += sell;
      b.other += other;
      const total = b.buy + b.sell + b.other;
      if (total > this.max || (total === this.max && (this.pocIndex === null || k < this.pocIndex))) {
        this.max = total;
        this.pocIndex = k;
      }
    }

    get poc() {
      return this.pocIndex === null ? null : this.pocIndex * this.tick;
    }

    // The bucket at grid index k, or null.
    at(k) {
      return this.buckets.get(k) || null;
    }
  }

  dg.heatmapModel = {
    ColumnStore, ColorScale, VolumeProfile, PALETTE, STEPS, BACKGROUND, gridIndex, columnIndexAt, sizeAt, hex,
  };
})();
