'use strict';

// The heatmap's drawing: where a time and a price land on the pane, and
// what is drawn there, onto three surfaces (see heatmap-surface.js for the
// interface; the page tests use a fake one):
//
//   book    the resting sizes, one column per publish tick, with the best
//           bid and ask as lines and the reset and reconnect marks;
//   trades  one circle per trade, its area following the size, coloured by
//           the aggressor side (wider than the plot by the largest radius,
//           so a circle at the live edge keeps its right half when the
//           image scrolls on);
//   overlay the volume profile in its own strip right of the plot (it never
//           covers a column), with the point of control, the price axis
//           right of it and the time axis under the plot.
//
// Time runs left to right at stepMs per pixel (100 ms .. 60 s: a column is
// a cell of that step at a coarse one), the newest column ending at the
// plot's right edge when live; prices run bottom to top, rowPx pixels per
// tick, centred on `centre` (a grid index). Live, each tick scrolls the
// book and trades images by the time since the previous column and draws
// the new column and its trades only (a cell in progress that comes again
// is drawn again in place); a whole redraw happens on a zoom, a
// scroll-back, a resize or when the mid leaves the middle half.
(function () {
  const dg = window.Depthglass;
  const { ColorScale, BACKGROUND, gridIndex, columnIndexAt, sizeAt, hex } = dg.heatmapModel;
  const { MapClock } = dg.heatmapTime;

  // The finest step; the page starts there.
  const MS_PER_PX = 100;
  const AXIS_W = 58;
  // The volume profile's strip, between the plot and the price axis.
  const PROFILE_W = 60;
  // The time axis under the plot.
  const TIME_H = 16;
  const MAX_RADIUS = 14;
  const ZOOMS = [1, 2, 3, 4, 6, 8, 12, 16, 24];
  const DEFAULT_ZOOM = 2;

  const COLORS = {
    background: hex(BACKGROUND),
    axis: '#141414',
    axisText: '#888888',
    grid: '#2a2a2a',
    bestBid: '#7dffa8',
    bestAsk: '#ff8c8c',
    marks: { reset: '#e0a030', reconnect: '#4aa3ff', resubscribe: '#b07cff' },
    trade: { buy: 'rgba(0, 230, 118, 0.70)', sell: 'rgba(255, 82, 82, 0.70)', '': 'rgba(200, 200, 200, 0.60)' },
    tradeEdge: { buy: '#b9ffd6', sell: '#ffc4c4', '': '#e0e0e0' },
    profile: { buy: 'rgba(0, 200, 80, 0.40)', sell: 'rgba(220, 50, 50, 0.40)', other: 'rgba(160, 160, 160, 0.35)' },
    poc: '#f0c040',
  };

  // The pane's own: the profile's strip and the mark where the book's history begins.
  const PANE_COLORS = { profileStrip: '#101010', bookStart: '#8a8a8a' };

  // The radius of a trade's circle: its area follows the size (100 shares
  // 1.5 px at least, 1,000 shares about 3.8 px, 13,600 and more 14 px).
  function radiusOf(size) {
    return Math.max(1.5, Math.min(MAX_RADIUS, 0.12 * Math.sqrt(size > 0 ? size : 0)));
  }

  function decimalsOf(tick) {
    const text = String(tick);
    const dot = text.indexOf('.');
    return dot < 0 ? 0 : Math.min(6, text.length - dot - 1);
  }

  class HeatmapView {
    // surfaces: { book, trades, overlay }, each with the interface of
    // heatmap-surface.js; width and height are the pane's in pixels.
    constructor(surfaces) {
      this.surfaces = surfaces;
      this.scale = new ColorScale();
      this.tick = 0.01;
      this.stepMs = MS_PER_PX;
      this.clock = new MapClock(dg.heatmapTime.DEFAULT_ZONE);
      // The time of the column drawn at the right edge by the last redraw
      // or append (a cell in progress that comes again replaces it).
      this.edgeTime = null;
      this.zoom = DEFAULT_ZOOM;
      this.centre = null;  // grid index at the middle; null until a column shows
      this.width = 0;
      this.height = 0;  // the plot's (the pane's without the time axis)
      this.paneH = 0;
      this.plotW = 0;
    }

    get rowPx() {
      return ZOOMS[this.zoom];
    }

    // The profile's strip: the longest bar leaves a pixel free.
    get profileW() {
      return PROFILE_W - 2;
    }

    setSize(width, height) {
      this.width = Math.max(0, Math.floor(width));
      this.paneH = Math.max(0, Math.floor(height));
      this.height = Math.max(0, this.paneH - TIME_H);
      this.plotW = Math.max(0, this.width - AXIS_W - PROFILE_W);
      this.surfaces.book.resize(this.plotW, this.height);
      this.surfaces.trades.resize(this.plotW + MAX_RADIUS + 2, this.height);
      this.surfaces.overlay.resize(this.width, this.paneH);
      this.edgeTime = null;
    }

    // The time per pixel column; false when it was that already.
    setStep(stepMs) {
      if (!(stepMs > 0) || stepMs === this.stepMs) return false;
      this.stepMs = stepMs;
      this.edgeTime = null;
      return true;
    }

    // Zooms in (+1) or out (-1); false when already at the end of the range.
    zoomBy(step) {
      const next = Math.max(0, Math.min(ZOOMS.length - 1, this.zoom + step));
      if (next === this.zoom) return false;
      this.zoom = next;
      return true;
    }

    // --- geometry ---------------------------------------------------------------

    // The top pixel row of grid index k.
    rowTop(k) {
      const h0 = Math.floor(this.height / 2 - this.rowPx / 2);
      return h0 - (k - this.centre) * this.rowPx;
    }

    // The grid index under pixel row y.
    indexAtY(y) {
      const h0 = Math.floor(this.height / 2 - this.rowPx / 2);
      return this.centre - Math.floor((y - h0) / this.rowPx);
    }

    // The pixel column of time t with the plot ending at viewEnd.
    xAt(t, viewEnd) {
      return Math.round(this.plotW - (viewEnd - t) / this.stepMs);
    }

    timeAtX(x, viewEnd) {
      return viewEnd - (this.plotW - x) * this.stepMs;
    }

    // The time the plot spans.
    get spanMs() {
      return this.plotW * this.stepMs;
    }

    // The time at the right edge when the plot shows `last` live.
    liveEnd(last) {
      return last.time_ms + this.stepMs;
    }

    // The grid index of a column's mid (or its one side), or null.
    midIndex(column) {
      const bb = column.best_bid;
      const ba = column.best_ask;
      if (typeof bb === 'number' && typeof ba === 'number') return Math.round((gridIndex(bb, this.tick) + gridIndex(ba, this.tick)) / 2);
      if (typeof bb === 'number') return gridIndex(bb, this.tick);
      if (typeof ba === 'number') return gridIndex(ba, this.tick);
      return null;
    }

    // The zoom at which the prices `column` holds (both sides, every level)
    // fill about two thirds of the pane's height, so a trader sees cells and
    // not a thin line; for the first column of a session and after a reset.
    fit(column) {
      let lo = Infinity;
      let hi = -Infinity;
      for (const side of [column.bids || [], column.asks || []]) {
        for (const [p] of side) {
          const k = gridIndex(p, this.tick);
          if (k < lo) lo = k;
          if (k > hi) hi = k;
        }
      }
      if (!(hi >= lo) || this.height <= 0) return false;
      const rows = hi - lo + 1;
      let zoom = 0;
      for (let z = 0; z < ZOOMS.length; z++) if (ZOOMS[z] * rows <= this.height * 0.66) zoom = z;
      const moved = zoom !== this.zoom;
      this.zoom = zoom;
      return moved;
    }

    // Centres the axis on `column`'s mid when there is no centre yet or the
    // mid left the middle half of the pane; true when the centre moved.
    follow(column) {
      const mid = this.midIndex(column);
      if (mid === null) return false;
      const rows = Math.max(1, Math.floor(this.height / this.rowPx));
      if (this.centre !== null && Math.abs(mid - this.centre) <= rows / 4) return false;
      this.centre = mid;
      return true;
    }

    // --- the book -----------------------------------------------------------------

    // Draws `column` over pixel columns [x0, x1). `prev` is the column
    // before it when x0 is where it starts (its marks and the best-price
    // connectors are drawn there), null when only extending it.
    drawColumn(column, x0, x1, prev) {
      const s = this.surfaces.book;
      x0 = Math.max(0, x0);
      x1 = Math.min(this.plotW, x1);
      const w = x1 - x0;
      if (w <= 0) return;
      const H = this.height;
      const rowPx = this.rowPx;
      s.fillRect(x0, 0, w, H, COLORS.background);
      for (const side of ['bid', 'ask']) {
        const levels = column[side === 'bid' ? 'bids' : 'asks'] || [];
        for (const [p, size] of levels) {
          const top = this.rowTop(gridIndex(p, this.tick));
          if (top >= H || top + rowPx <= 0) continue;
          const color = this.scale.color(side, size);
          if (color) s.fillRect(x0, top, w, rowPx, color);
        }
      }
      this.drawBest(column.best_bid, prev && prev.best_bid, x0, w, COLORS.bestBid, prev !== null);
      this.drawBest(column.best_ask, prev && prev.best_ask, x0, w, COLORS.bestAsk, prev !== null);
      if (prev !== null && column.mark) {
        s.fillRect(x0, 0, 1, H, COLORS.marks[column.mark] || COLORS.marks.reset);
      }
    }

    drawBest(price, prevPrice, x0, w, color, starts) {
      if (typeof price !== 'number') return;
      const y = this.rowTop(gridIndex(price, this.tick)) + Math.floor(this.rowPx / 2);
      const s = this.surfaces.book;
      if (y >= 0 && y < this.height) s.fillRect(x0, y, w, 1, color);
      if (starts && typeof prevPrice === 'number' && prevPrice !== price) {
        const py = this.rowTop(gridIndex(prevPrice, this.tick)) + Math.floor(this.rowPx / 2);
        const top = Math.max(0, Math.min(y, py));
        const bottom = Math.min(this.height - 1, Math.max(y, py));
        if (bottom >= top) s.fillRect(x0, top, 1, bottom - top + 1, color);
      }
    }

    drawTrades(column, viewEnd) {
      const s = this.surfaces.trades;
      for (const t of column.trades || []) {
        if (!Number.isFinite(t.price)) continue;
        const x = this.plotW - (viewEnd - t.time_ms) / this.stepMs;
        const y = this.rowTop(gridIndex(t.price, this.tick)) + this.rowPx / 2;
        const r = radiusOf(t.size);
        if (y + r < 0 || y - r > this.height) continue;
        const side = t.side === 'buy' || t.side === 'sell' ? t.side : '';
        s.circle(x, y, r, COLORS.trade[side], COLORS.tradeEdge[side]);
      }
    }

    // Everything again for `columns` (oldest first) with the plot ending at
    // viewEnd; `holdsToEnd`: whether the newest column lasts to the right
    // edge (live, or the last column of a fetched window).
    redraw(columns, viewEnd) {
      const book = this.surfaces.book;
      const trades = this.surfaces.trades;
      book.clear(COLORS.background);
      trades.clear(null);
      this.edgeTime = null;
      if (this.plotW <= 0 || this.height <= 0) return;
      const viewStart = viewEnd - this.plotW * this.stepMs;
      // The first column that still holds at the left edge.
      const first = Math.max(0, columnIndexAt(columns, viewStart));
      this.scale.reset(columns.filter((c) => c.time_ms < viewEnd));
      for (let i = first; i < columns.length; i++) {
        const c = columns[i];
        if (c.time_ms >= viewEnd) break;
        const next = columns[i + 1];
        const x0 = this.xAt(c.time_ms, viewEnd);
        const x1 = next && next.time_ms < viewEnd ? this.xAt(next.time_ms, viewEnd) : this.plotW;
        this.drawColumn(c, x0, x1, i > 0 ? columns[i - 1] : null);
        this.edgeTime = c.time_ms;
      }
      // Trades up to a radius beyond the edges, so circles cut by the edge are whole.
      const margin = (MAX_RADIUS + 2) * this.stepMs;
      for (let i = first; i < columns.length; i++) {
        const c = columns[i];
        if (c.time_ms >= viewEnd + margin) break;
        this.drawTrades(c, viewEnd);
      }
      for (let i = first - 1; i >= 0 && columns[i].time_ms >= viewStart - margin; i--) this.drawTrades(columns[i], viewEnd);
    }

    // One new live column after `prev` (the plot showed prev live): the
    // images move left by the time between them, prev is extended to the
    // new column's start and the new column is drawn at the right edge.
    // Returns false when that is not possible (a gap wider than the plot):
    // the caller redraws.
    append(column, prev) {
      const shift = Math.round((column.time_ms - prev.time_ms) / this.stepMs);
      if (shift < 1 || shift >= this.plotW || this.edgeTime !== prev.time_ms) return false;
      const viewEnd = this.liveEnd(column);
      this.surfaces.book.shift(-shift);
      this.surfaces.trades.shift(-shift);
      const x = this.plotW - 1;
      if (shift > 1) this.drawColumn(prev, x - shift + 1, x, null);
      this.drawColumn(column, x, this.plotW, prev);
      this.drawTrades(column, viewEnd);
      this.edgeTime = column.time_ms;
      return true;
    }

    // A newer copy of the column at the right edge (the cell in progress at
    // a coarse step): its pixel column again, and the trades near the edge
    // again inside the strip their circles reach, so nothing is drawn
    // twice. `columns` holds it last. False when it is not the edge's.
    replaceEdge(columns) {
      const n = columns.length;
      const column = columns[n - 1];
      if (!column || this.edgeTime !== column.time_ms) return false;
      const viewEnd = this.liveEnd(column);
      const x = this.xAt(column.time_ms, viewEnd);
      this.drawColumn(column, x, this.plotW, n > 1 ? columns[n - 2] : null);
      const trades = this.surfaces.trades;
      const stripX = Math.max(0, x - MAX_RADIUS - 1);
      const stripW = this.plotW + MAX_RADIUS + 2 - stripX;
      const reach = (2 * MAX_RADIUS + 2) * this.stepMs;
      trades.withClip(stripX, 0, stripW, this.height, () => {
        trades.clearRect(stripX, 0, stripW, this.height);
        // Oldest first, as a redraw draws them (a newer circle lies on top).
        let i = n - 1;
        while (i > 0 && columns[i - 1].time_ms >= column.time_ms - reach) i--;
        for (; i < n; i++) this.drawTrades(columns[i], viewEnd);
      });
      return true;
    }

    // --- axis and profile -----------------------------------------------------------

    // `viewEnd`: the time at the plot's right edge (the time axis);
    // `bookFrom`: where the book's history begins, marked when in view.
    drawOverlay(profile, best, viewEnd, bookFrom) {
      const s = this.surfaces.overlay;
      s.clear(null);
      const H = this.height;
      const plotW = this.plotW;
      if (plotW <= 0 || H <= 0) return;
      if (typeof viewEnd === 'number') this.drawTimeAxis(viewEnd, bookFrom);
      if (this.centre === null) return;
      const stripX = plotW;
      const axisX = plotW + PROFILE_W;
      s.fillRect(stripX, 0, PROFILE_W, H, PANE_COLORS.profileStrip);
      s.fillRect(axisX, 0, AXIS_W, H, COLORS.axis);
      s.fillRect(stripX, 0, 1, H, COLORS.grid);
      s.fillRect(axisX, 0, 1, H, COLORS.grid);
      const rowPx = this.rowPx;
      const decimals = decimalsOf(this.tick);

      // Volume at price: buy, sell and unknown stacked from the strip's left edge.
      const profileW = this.profileW;
      if (profile && profile.max > 0) {
        const ratio = Math.max(1, Math.round(profile.tick / this.tick));
        const barH = Math.max(1, ratio * rowPx - (ratio * rowPx > 2 ? 1 : 0));
        for (const [k, b] of profile.buckets) {
          const gk = Math.round((k * profile.tick) / this.tick);
          const top = this.rowTop(gk) + Math.floor(rowPx / 2) - Math.floor(barH / 2);
          if (top >= H || top + barH <= 0) continue;
          let x = stripX + 1;
          for (const part of ['buy', 'sell', 'other']) {
            const len = Math.round((b[part] / profile.max) * profileW);
            if (len <= 0) continue;
            s.fillRect(x, top, len, barH, COLORS.profile[part]);
            x += len;
          }
        }
        const poc = profile.poc;
        if (poc !== null) {
          const y = this.rowTop(Math.round(poc / this.tick)) + Math.floor(rowPx / 2);
          if (y >= 0 && y < H) {
            s.fillRect(stripX + 1, y, PROFILE_W - 1, 1, COLORS.poc);
            s.fillRect(axisX + 1, y - 7, AXIS_W - 1, 14, COLORS.poc);
            s.text(poc.toFixed(decimals), axisX + 4, y, '#141414', 'left');
          }
        }
      }

      // Price labels at least 40 px apart, on round multiples of the tick.
      let every = 1;
      for (const m of [1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500, 1000]) {
        every = m;
        if (m * rowPx >= 40) break;
      }
      const top = this.indexAtY(0);
      const bottom = this.indexAtY(H - 1);
      for (let k = Math.ceil(bottom / every) * every; k <= top; k += every) {
        const y = this.rowTop(k) + Math.floor(rowPx / 2);
        if (y < 6 || y > H - 6) continue;
        if (profile && profile.poc !== null && Math.abs(y - (this.rowTop(Math.round(profile.poc / this.tick)) + Math.floor(rowPx / 2))) < 14) continue;
        s.fillRect(axisX, y, 4, 1, COLORS.axisText);
        s.text((k * this.tick).toFixed(decimals), axisX + 6, y, COLORS.axisText, 'left');
      }
      if (best) {
        for (const [price, color] of [[best.best_bid, COLORS.bestBid], [best.best_ask, COLORS.bestAsk]]) {
          if (typeof price !== 'number') continue;
          const y = this.rowTop(gridIndex(price, this.tick)) + Math.floor(rowPx / 2);
          if (y >= 0 && y < H) s.fillRect(axisX + 1, y, 3, 1, color);
        }
      }
    }

    // Labels at round times along the bottom edge, in the clock's zone, and
    // the mark where the book's history begins.
    drawTimeAxis(viewEnd, bookFrom) {
      const s = this.surfaces.overlay;
      const y0 = this.height;
      s.fillRect(0, y0, this.width, TIME_H, COLORS.axis);
      s.fillRect(0, y0, this.plotW, 1, COLORS.grid);
      const from = this.timeAtX(0, viewEnd);
      for (const { time, text } of this.clock.labels(from, viewEnd, this.stepMs)) {
        const x = this.xAt(time, viewEnd);
        if (x < 0 || x >= this.plotW) continue;
        s.fillRect(x, y0, 1, 4, COLORS.axisText);
        // The label stays inside the plot's width.
        const half = 3.5 * text.length;
        const tx = Math.max(half, Math.min(this.plotW - half, x));
        s.text(text, tx, y0 + TIME_H / 2 + 1, COLORS.axisText, 'center');
      }
      if (typeof bookFrom === 'number' && bookFrom > from && bookFrom < viewEnd) {
        const x = this.xAt(bookFrom, viewEnd);
        s.fillRect(x, 0, 1, this.height, PANE_COLORS.bookStart);
        const text = 'book from ' + this.clock.label(bookFrom, true);
        // Right of the mark, or left of it where the plot ends too soon.
        const right = x + 4 + 7 * text.length <= this.plotW;
        s.text(text, right ? x + 4 : x - 4, 8, PANE_COLORS.bookStart, right ? 'left' : 'right');
      }
    }

    // --- reading back -----------------------------------------------------------------

    // What is under pixel (x, y): { time, price, side, size } from the
    // column that holds at that time, or null outside the plot.
    hit(x, y, columns, viewEnd) {
      if (x < 0 || x >= this.plotW || y < 0 || y >= this.height || this.centre === null) return null;
      const time = this.timeAtX(x + 0.5, viewEnd);
      const k = this.indexAtY(y);
      const price = k * this.tick;
      const i = columnIndexAt(columns, time);
      const column = i >= 0 ? columns[i] : null;
      const at = column ? sizeAt(column, price, this.tick) : { side: null, size: 0 };
      return { time, price, side: at.side, size: at.size };
    }
  }

  dg.heatmapView = { HeatmapView, COLORS, MS_PER_PX, AXIS_W, PROFILE_W, TIME_H, MAX_RADIUS, ZOOMS, radiusOf, decimalsOf };
})();
