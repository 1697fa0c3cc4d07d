'use strict';

// The heatmap pane: the "Map" switch, the canvases between the ladder and
// the tape, scrolling back through the session, the Live button, zoom and
// the readout under the cursor, the time step (Shift+wheel, [ and ]) and
// the clock. While the Map is on the native side sends one heatmap-column
// per publish tick at 100 ms per pixel, or the cells of a coarser step (the
// cell in progress again about once a second, replacing itself), and a
// volume-profile when it is switched on; the pane keeps the newest columns
// (LIVE_COLUMNS) and asks for older ones with get_history at the same step,
// one visible window at a time, when the user drags back. main.js hands it the events of the current session and
// calls draw() in its animation frame.
(function () {
  const dg = window.Depthglass;
  const { ColumnStore, VolumeProfile } = dg.heatmapModel;
  const { HeatmapView, MAX_RADIUS } = dg.heatmapView;
  const { STEPS, stepBy } = dg.heatmapTime;

  // About ten minutes at one column per 100 ms tick: enough for a redraw of
  // the visible window at any pane width after a zoom or a resize.
  const LIVE_COLUMNS = 6000;
  // How far before the window a scroll-back asks (in pixel columns, at least
  // 30 s), so the column that holds at the left edge is among the answer
  // even on a quiet book.
  const LOOKBACK_PX = 300;
  // How far left of the right edge the session's first column may be
  // scrolled.
  const OLDEST_MARGIN_PX = 20;

  // Alert and halt markers kept for the map, at most.
  const MAX_MARKERS = 200;
  const MARKER_COLORS = { alert: '#f0c040', halt: '#e05030' };

  // onPriceMenu(x, y, price, side, reference): a right-click on the plot at
  // client (x, y), over `price` on the `side` ("bid" below the last best
  // ask, else "ask"); `reference` the last best bid/ask midpoint.
  function create({ invoke, requestFrame, hooks, onPriceMenu }) {
    const checkbox = document.getElementById('heatmap-checkbox');
    const pane = document.getElementById('heatmap-pane');
    const mainContent = document.getElementById('main-content');
    const liveBtn = document.getElementById('heatmap-live');
    const hover = document.getElementById('heatmap-hover');
    const canvases = {
      book: document.getElementById('heatmap'),
      trades: document.getElementById('heatmap-trades'),
      overlay: document.getElementById('heatmap-overlay'),
    };

    const store = new ColumnStore(LIVE_COLUMNS);
    const profile = new VolumeProfile();
    let view = null;  // created when the Map is first shown
    let enabled = false;
    let live = true;
    let viewEnd = 0;  // the time at the right edge while scrolled back
    let firstMs = null;  // the oldest column the native side holds
    let pending = [];  // live columns not drawn yet
    let needRedraw = false;
    let needOverlay = false;
    // A scroll-back window fetched from the native side: { from, to, columns }.
    let fetched = null;
    let fetching = false;
    let wantedEnd = null;
    // The first window behind the live edge is fetched once per session.
    let backfilled = false;
    // Whether the zoom was fitted to the book of this session (once; the
    // wheel decides after that).
    let fitted = false;
    // Bumped by reset() and a change of step: answers to older requests are dropped.
    let generation = 0;
    // The time step, as the native side was last told (the view takes it
    // when it exists), and the clock's zone: the exchange's or local.
    let stepMs = STEPS[0];
    let zoneMode = 'exchange';
    let exchangeZone = dg.heatmapTime.DEFAULT_ZONE;
    // Where the book's history begins (the session's first column), marked on the map.
    let bookFrom = null;
    // { time_ms, price (or null: the whole height), kind: 'alert' | 'halt' }
    const markers = [];

    function fail(what, err) {
      console.error('heatmap: ' + what + ' failed:', err);
    }

    function ensureView() {
      if (view) return view;
      const surfaces = {};
      for (const [name, canvas] of Object.entries(canvases)) surfaces[name] = hooks.createSurface(canvas);
      view = new HeatmapView(surfaces);
      view.setStep(stepMs);
      applyZone();
      resize();
      return view;
    }

    function resize() {
      if (!view) return;
      const { width, height } = hooks.measure(pane);
      if (width === view.width && height === view.height) return;
      view.setSize(width, height);
      needRedraw = true;
      requestFrame();
    }

    // --- switching -------------------------------------------------------------

    function show(on, { send = true } = {}) {
      if (on) {
        try {
          ensureView();
        } catch (err) {
          fail('the map pane', err);
          on = false;
        }
      }
      enabled = on;
      checkbox.checked = on;
      pane.hidden = !on;
      mainContent.classList.toggle('with-map', on);
      if (send) {
        Promise.resolve(invoke('set_heatmap', { enabled: on, step_ms: stepMs })).catch((err) => fail('set_heatmap', err));
      }
      if (on) {
        // While it was off no column came: what the page holds has a hole,
        // so it starts again from the native side's history.
        store.clear();
        fetched = null;
        backfilled = false;
        goLive();
        resize();
        needRedraw = true;
        requestFrame();
      } else {
        pending = [];
      }
    }

    function toggle() {
      show(!enabled);
    }

    // A new time step: the columns held are of the old one, so the map
    // starts again from the native side's history at the new step.
    function setStep(ms, { send = true } = {}) {
      if (!STEPS.includes(ms) || ms === stepMs) return false;
      const anchor = live ? null : viewEnd;
      stepMs = ms;
      generation += 1;
      if (view) view.setStep(ms);
      store.clear();
      pending = [];
      fetched = null;
      wantedEnd = null;
      backfilled = false;
      if (send) {
        Promise.resolve(invoke('set_heatmap', { enabled, step_ms: ms })).catch((err) => fail('set_heatmap', err));
      }
      // Scrolled back, the right edge stays where it was; live stays live.
      if (anchor === null) goLive();
      else {
        live = false;
        viewEnd = anchor;
      }
      needRedraw = true;
      if (enabled) requestFrame();
      return true;
    }

    // One step coarser (+1) or finer (-1).
    function stepBy1(by) {
      return setStep(stepBy(stepMs, by));
    }

    function applyZone() {
      if (view) view.clock.setZone(zoneMode === 'local' ? null : exchangeZone);
      needOverlay = true;
    }

    // The exchange's zone (company-info's time_zone; empty keeps the default).
    function setExchangeZone(zone) {
      exchangeZone = typeof zone === 'string' && zone !== '' ? zone : dg.heatmapTime.DEFAULT_ZONE;
      applyZone();
      if (enabled) requestFrame();
    }

    // 'exchange' or 'local' (the settings' [view] time-zone).
    function setZoneMode(mode) {
      zoneMode = mode === 'local' ? 'local' : 'exchange';
      applyZone();
      if (enabled) requestFrame();
    }

    // Forgets the session: a new symbol starts an empty map.
    function reset() {
      generation += 1;
      bookFrom = null;
      markers.length = 0;
      store.clear();
      profile.clear(profile.tick);
      pending = [];
      fetched = null;
      firstMs = null;
      backfilled = false;
      fitted = false;
      goLive();
      if (view) view.centre = null;
      needRedraw = true;
      if (enabled) requestFrame();
    }

    // --- events ------------------------------------------------------------------

    function onColumn(column) {
      if (!column || typeof column.time_ms !== 'number') return;
      // A column of another step than the one shown (sent before a change).
      if ((typeof column.res_ms === 'number' ? column.res_ms : STEPS[0]) !== stepMs) return;
      if (!store.push(column)) return;
      if (view && typeof column.tick === 'number' && column.tick > 0 && column.tick !== view.tick) {
        view.tick = column.tick;
        view.centre = null;
        needRedraw = true;
      }
      for (const t of column.trades || []) profile.addTrade(t);
      if (firstMs === null) firstMs = column.time_ms;
      if (!enabled) return;
      pending.push(column);
      needOverlay = true;
      if (!backfilled) {
        backfilled = true;
        backfill(column.time_ms);
      }
      requestFrame();
    }

    function onProfile(payload) {
      if (!payload) return;
      profile.load(payload);
      needOverlay = true;
      if (enabled) requestFrame();
    }

    // --- history -------------------------------------------------------------------

    // The columns of [from, to] from the native side, oldest first, in as
    // many blocks as it takes.
    async function fetchRange(from, to) {
      const columns = [];
      let next = from;
      for (let blocks = 0; next !== null && next <= to && blocks < 64; blocks++) {
        const args = { from_ms: Math.floor(next), to_ms: Math.ceil(to) };
        if (stepMs !== STEPS[0]) args.step_ms = stepMs;
        const block = await invoke('get_history', args);
        if (!block || !Array.isArray(block.columns)) throw new Error('get_history answered without columns');
        if (typeof block.first_ms === 'number') firstMs = block.first_ms;
        // Where the book's history begins: the columns before it hold only
        // back-filled trades (TWS keeps no depth history).
        if (typeof block.book_from_ms === 'number') bookFrom = block.book_from_ms;
        else if (typeof block.first_ms === 'number' && (bookFrom === null || block.first_ms < bookFrom)) bookFrom = block.first_ms;
        if (typeof block.tick === 'number' && block.tick > 0 && view && block.tick !== view.tick) {
          view.tick = block.tick;
          view.centre = null;
        }
        for (const c of block.columns) {
          if (!columns.length || c.time_ms > columns[columns.length - 1].time_ms) columns.push(c);
        }
        next = typeof block.next_ms === 'number' && block.next_ms > next ? block.next_ms : null;
      }
      return columns;
    }

    function windowMs() {
      return (view ? view.plotW : 0) * stepMs;
    }

    function lookbackMs() {
      return Math.max(30000, LOOKBACK_PX * stepMs);
    }

    // The window behind the live edge when the Map comes on: the columns
    // the page did not receive because it was off, once.
    async function backfill(liveTime) {
      const gen = generation;
      try {
        const columns = await fetchRange(liveTime - windowMs() - lookbackMs(), liveTime - 1);
        if (gen !== generation) return;
        const first = store.first;
        const older = first ? columns.filter((c) => c.time_ms < first.time_ms) : columns;
        if (older.length) {
          // Their trades are in the profile already (volume-profile).
          store.columns = older.concat(store.columns);
          needRedraw = true;
          requestFrame();
        }
      } catch (err) {
        fail('get_history', err);
      }
    }

    // Fetches the scrolled-back window ending at wantedEnd; one request at a
    // time, the newest wish wins.
    async function fetchWanted() {
      if (fetching || wantedEnd === null) return;
      fetching = true;
      const gen = generation;
      try {
        while (wantedEnd !== null && gen === generation) {
          const end = wantedEnd;
          wantedEnd = null;
          const from = end - windowMs() - lookbackMs();
          const to = end + (MAX_RADIUS + 2) * stepMs;
          const columns = await fetchRange(from, to);
          if (gen !== generation) break;
          fetched = { from, to, columns };
          needRedraw = true;
          requestFrame();
        }
      } catch (err) {
        fail('get_history', err);
      } finally {
        fetching = false;
      }
    }

    // The columns that cover the window ending at `end`: the live store's
    // when it reaches back far enough, else the fetched window (asking for
    // it when it does not cover the window).
    function columnsFor(end) {
      const start = end - windowMs();
      const first = store.first;
      if (first && first.time_ms <= start) return store.columns;
      if (fetched && fetched.from <= start - lookbackMs() / 2 && fetched.to >= end) return fetched.columns;
      wantedEnd = end;
      fetchWanted();
      return fetched ? fetched.columns : store.columns;
    }

    // --- scrolling -------------------------------------------------------------------

    function liveEnd() {
      const last = store.last;
      return last && view ? view.liveEnd(last) : 0;
    }

    function scrollTo(end) {
      const top = liveEnd();
      // Back at most until the session's first column is near the right edge.
      const oldest = (firstMs !== null ? firstMs : store.first ? store.first.time_ms : top) + OLDEST_MARGIN_PX * stepMs;
      end = Math.max(Math.min(end, top), Math.min(oldest, top));
      if (end >= top) {
        goLive();
      } else {
        live = false;
        viewEnd = end;
        liveBtn.hidden = false;
      }
      needRedraw = true;
      requestFrame();
    }

    function goLive() {
      live = true;
      liveBtn.hidden = true;
      needRedraw = true;
      if (enabled) requestFrame();
    }

    // --- drawing ------------------------------------------------------------------

    function draw() {
      if (!enabled || !view) {
        pending = [];
        return;
      }
      if (view.plotW <= 0 || view.height <= 0) return;
      const last = store.last;
      if (last && view.centre === null) {
        if (!fitted) {
          view.fit(last);
          fitted = true;
        }
        view.follow(last);
        needRedraw = true;
      }
      if (live) {
        for (const column of pending) {
          view.scale.observe(column);
          if (view.follow(column)) needRedraw = true;
          if (needRedraw) continue;
          const i = store.indexAt(column.time_ms);
          // A later copy of the cell at the edge, held in the store by now.
          if (column.time_ms === view.edgeTime && i === store.length - 1) {
            if (store.columns[i] === column && view.replaceEdge(store.columns)) continue;
            if (store.columns[i] !== column) continue;  // replaced again: drawn with its newer copy
          }
          const prev = i > 0 ? store.columns[i - 1] : null;
          if (!prev || !view.append(column, prev)) needRedraw = true;
        }
        if (needRedraw && last) {
          view.follow(last);
          view.redraw(store.columns, view.liveEnd(last));
        }
        else if (needRedraw) view.redraw([], 0);
      } else if (needRedraw) {
        const columns = columnsFor(viewEnd);
        // The axis follows the window's own prices.
        let i = columns.length - 1;
        while (i > 0 && columns[i].time_ms >= viewEnd) i -= 1;
        if (i >= 0) view.follow(columns[i]);
        view.redraw(columns, viewEnd);
      }
      if (needRedraw || needOverlay || pending.length) {
        const end = live ? (last ? view.liveEnd(last) : null) : viewEnd;
        view.drawOverlay(profile, last, end, bookFrom !== null ? bookFrom : firstMs);
        if (end !== null) drawMarkers(end);
      }
      pending = [];
      needRedraw = false;
      needOverlay = false;
    }

    // The markers on the overlay: a halt as a line the plot's height, an
    // alert as a diamond at its price (a line when it has none).
    function drawMarkers(end) {
      const s = view.surfaces.overlay;
      for (const m of markers) {
        const x = view.xAt(m.time_ms, end);
        if (x < 0 || x >= view.plotW) continue;
        const color = MARKER_COLORS[m.kind] || MARKER_COLORS.alert;
        if (m.price === null || m.kind === 'halt') {
          s.fillRect(x, 0, 1, view.height, color);
          continue;
        }
        const y = view.rowTop(Math.round(m.price / view.tick)) + Math.floor(view.rowPx / 2);
        if (y < 0 || y >= view.height) continue;
        for (let d = 0; d <= 4; d++) s.fillRect(x - 4 + d, y - d, 1 + 2 * (4 - d), 1, color);
        for (let d = 1; d <= 4; d++) s.fillRect(x - 4 + d, y + d, 1 + 2 * (4 - d), 1, color);
      }
    }

    // An alert or a halt at its time (and price).
    function addMarker(m) {
      if (!m || typeof m.time_ms !== 'number') return;
      markers.push({ time_ms: m.time_ms, price: typeof m.price === 'number' ? m.price : null, kind: m.kind });
      if (markers.length > MAX_MARKERS) markers.shift();
      needOverlay = true;
      if (enabled) requestFrame();
    }

    function hasPending() {
      return enabled && (pending.length > 0 || needRedraw || needOverlay);
    }

    // --- the user --------------------------------------------------------------------

    function pointerPos(e) {
      const rect = canvases.overlay.getBoundingClientRect();
      return { x: e.clientX - rect.left, y: e.clientY - rect.top };
    }


    function showHover(x, y) {
      if (!view) return;
      const end = live ? liveEnd() : viewEnd;
      const columns = live ? store.columns : columnsFor(end);
      const hit = view.hit(x, y, columns, end);
      if (!hit) {
        hover.textContent = '';
        return;
      }
      const size = hit.side ? (hit.side === 'bid' ? 'bid ' : 'ask ') + hit.size.toLocaleString('en-US') : '--';
      hover.textContent = view.clock.text(hit.time) + '  ' + hit.price.toFixed(dg.heatmapView.decimalsOf(view.tick)) + '  ' + size;
    }

    canvases.overlay.addEventListener('contextmenu', (e) => {
      if (!view || !onPriceMenu) return;
      const { x, y } = pointerPos(e);
      const end = live ? liveEnd() : viewEnd;
      const hit = view.hit(x, y, live ? store.columns : columnsFor(end), end);
      if (!hit) return;
      e.preventDefault();
      const last = store.last;
      const ask = last && typeof last.best_ask === 'number' ? last.best_ask : null;
      const bid = last && typeof last.best_bid === 'number' ? last.best_bid : null;
      const price = Number(hit.price.toFixed(dg.heatmapView.decimalsOf(view.tick)));
      const mid = bid !== null && ask !== null ? (bid + ask) / 2 : null;
      onPriceMenu(e.clientX, e.clientY, price, mid !== null && price >= mid ? 'ask' : 'bid', mid);
    });

    let drag = null;
    canvases.overlay.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || !store.last) return;
      const { x } = pointerPos(e);
      drag = { x, end: live ? liveEnd() : viewEnd };
      if (canvases.overlay.setPointerCapture && e.pointerId !== undefined) {
        try {
          canvases.overlay.setPointerCapture(e.pointerId);
        } catch (err) {
          void err;  // a synthetic pointer has no capture
        }
      }
      e.preventDefault();
    });
    canvases.overlay.addEventListener('pointermove', (e) => {
      const { x, y } = pointerPos(e);
      if (drag) {
        // Dragging to the left goes back in time.
        const end = drag.end + (x - drag.x) * stepMs;
        if (end !== (live ? liveEnd() : viewEnd)) scrollTo(end);
      }
      showHover(x, y);
    });
    const endDrag = () => {
      drag = null;
    };
    canvases.overlay.addEventListener('pointerup', endDrag);
    canvases.overlay.addEventListener('pointercancel', endDrag);
    canvases.overlay.addEventListener('pointerleave', () => {
      if (!drag) hover.textContent = '';
    });
    canvases.overlay.addEventListener('wheel', (e) => {
      if (!view) return;
      e.preventDefault();
      // Shift+wheel: the time step (up: finer). A wheel that scrolls
      // sideways with Shift held says so in deltaX.
      if (e.shiftKey) {
        const delta = e.deltaY !== 0 ? e.deltaY : e.deltaX;
        if (delta !== 0) stepBy1(delta < 0 ? -1 : 1);
        return;
      }
      if (view.zoomBy(e.deltaY < 0 ? 1 : -1)) {
        fitted = true;
        view.centre = null;
        const last = store.last;
        if (live && last) view.follow(last);
        else if (fetched && fetched.columns.length) view.follow(fetched.columns[fetched.columns.length - 1]);
        needRedraw = true;
        requestFrame();
      }
    }, { passive: false });
    liveBtn.addEventListener('click', goLive);
    checkbox.addEventListener('change', () => show(checkbox.checked));
    if (typeof ResizeObserver === 'function') new ResizeObserver(resize).observe(pane);

    return {
      show,
      toggle,
      reset,
      onColumn,
      onProfile,
      setStep,
      stepBy: stepBy1,
      setExchangeZone,
      setZoneMode,
      get stepMs() {
        return stepMs;
      },
      addMarker,
      draw,
      hasPending,
      get enabled() {
        return enabled;
      },
      // For tests: scroll to an end time as a drag would.
      scrollTo,
      get live() {
        return live;
      },
      get view() {
        return view;
      },
      get profile() {
        return profile;
      },
      get columns() {
        return store.columns;
      },
      get markers() {
        return markers;
      },
    };
  }

  // How the pane gets its surfaces and its size; page tests replace them
  // before the Map is first shown (jsdom has neither canvas nor layout).
  const hooks = {
    createSurface: (canvas) => dg.heatmapSurface.canvasSurface(canvas),
    measure: (pane) => ({ width: pane.clientWidth, height: pane.clientHeight }),
  };

  dg.heatmap = { create, hooks };
})();
