'use strict';

// Book viewer page. The native side owns the connection, the book and the
// metrics; this script only draws what the events carry and forwards the
// user's actions as commands. Every piece of network data (symbols, exchange
// and company names) reaches the document through textContent, never as markup.
(function () {
  const MAX_TAS_ROWS = 200;

  const bridge = window.__DEPTHGLASS__;
  const invoke = bridge.invoke.bind(bridge);
  const listen = bridge.listen.bind(bridge);

  const symbolInput = document.getElementById('symbol-input');
  const connectBtn = document.getElementById('connect-btn');
  const statusDot = document.getElementById('status-dot');
  const statusText = document.getElementById('status-text');
  const depthSlider = document.getElementById('depth-slider');
  const depthValue = document.getElementById('depth-value');
  const aotCheckbox = document.getElementById('aot-checkbox');
  const companyInfo = document.getElementById('company-info');
  const statPressure = document.getElementById('stat-pressure');
  const statZscore = document.getElementById('stat-zscore');
  const statDelta = document.getElementById('stat-delta');
  const statTicks = document.getElementById('stat-ticks');
  const tobBid = document.getElementById('tob-bid');
  const tobSpread = document.getElementById('tob-spread');
  const tobAsk = document.getElementById('tob-ask');
  const tasBody = document.getElementById('tas-body');
  const spreadDisplay = document.getElementById('spread-display');
  const updateCount = document.getElementById('update-count');
  const bookContainer = document.getElementById('book-container');
  // Replaced on every depth update; always the element currently in the document.
  let bookBody = document.getElementById('book-body');

  // Whether a session is under way (live, stale, reconnecting or
  // connecting): the button then disconnects.
  let connected = false;
  let lastTradePrice = null;
  // The symbol whose data the ladder and the company line show.
  let shownSymbol = null;
  // While a connect the user started has not yet been reported by the native
  // side ("connecting" for that symbol), events still in flight belong to the
  // previous session and are dropped. connectSeq tells the latest connect.
  let awaitingSymbol = null;
  let connectSeq = 0;

  // Commands whose outcome the page does not use: their failures are dropped on purpose.
  function fireAndForget(name, args) {
    Promise.resolve(invoke(name, args)).catch(() => {});
  }

  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
  }

  // Fixed-point with exactly `digits` decimals. toFixed rounds the exact binary
  // value to nearest, halves away from zero, which is the rounding we want.
  // Non-finite floats arrive as null and are shown as "--".
  function fixed(value, digits) {
    return typeof value === 'number' && Number.isFinite(value) ? value.toFixed(digits) : '--';
  }

  function isNumber(value) {
    return typeof value === 'number' && Number.isFinite(value);
  }

  // --- connection -----------------------------------------------------------

  // The session's state as the native side reports it (connection-status
  // and get_state). Older payloads without `state` mean live or disconnected.
  function stateOf(p) {
    if (typeof p.state === 'string') return p.state;
    return p.connected === true ? 'live' : 'disconnected';
  }

  function statusTextFor(state, p) {
    const symbol = typeof p.symbol === 'string' && p.symbol !== '' ? p.symbol : null;
    const reason = typeof p.reason === 'string' && p.reason !== '' ? p.reason : null;
    switch (state) {
      case 'live':
        return symbol || 'Connected';
      case 'stale':
        return (symbol || 'Connected') + (reason ? ': ' + reason : '');
      case 'reconnecting':
        return 'Reconnecting... (attempt ' + (p.attempt || 1) + ')';
      case 'connecting':
        return 'Connecting\u2026';
      default:
        return reason ? 'Error: ' + reason : 'Disconnected';
    }
  }

  function showStatus(p) {
    const state = stateOf(p);
    const active = state !== 'disconnected';
    connected = active;
    statusDot.className =
      state === 'live' ? 'connected' : state === 'disconnected' ? 'disconnected' : 'stale';
    statusText.textContent = statusTextFor(state, p);
    connectBtn.textContent = active ? 'Disconnect' : 'Connect';
    connectBtn.classList.toggle('connected', active);
    bookContainer.classList.toggle('not-live', state !== 'live');
    if ((state === 'live' || state === 'stale') && typeof p.symbol === 'string') {
      shownSymbol = p.symbol;
    }
  }

  // Empties what belongs to one symbol: the ladder, the top of book, the
  // footer and the company line.
  function clearSymbolData() {
    renderLadder([], []);
    tobBid.textContent = '--';
    tobAsk.textContent = '--';
    tobSpread.textContent = '--';
    updateCount.textContent = 'Updates: 0';
    spreadDisplay.textContent = 'Spread: --';
    companyInfo.textContent = '';
  }

  function setStat(el, text, cls) {
    el.textContent = text;
    el.className = cls ? 'stat-value ' + cls : 'stat-value';
  }

  function resetStats() {
    setStat(statPressure, '--', null);
    setStat(statZscore, '--', null);
    setStat(statDelta, '--', null);
    setStat(statTicks, '--', null);
  }

  async function connect() {
    const symbol = symbolInput.value.trim().toUpperCase();
    if (symbol === '') return;
    symbolInput.value = symbol;
    // The tape starts empty; the ladder too unless the symbol stays.
    pendingTrades.length = 0;
    if (symbol !== shownSymbol) pendingDepth = null;
    statusText.textContent = 'Connecting\u2026';
    connectBtn.disabled = true;
    lastTradePrice = null;
    tasBody.replaceChildren();
    resetStats();
    // Another symbol: nothing of the one shown may stay under the new name.
    if (symbol !== shownSymbol) {
      clearSymbolData();
      shownSymbol = symbol;
    }
    const seq = ++connectSeq;
    awaitingSymbol = symbol;
    try {
      // On success the connection-status event, sent before this reply, has
      // already updated the status and re-enabled the button.
      await invoke('connect', { symbol });
    } catch (err) {
      statusText.textContent = 'Error: ' + errorText(err);
      connectBtn.disabled = false;
    }
    if (seq === connectSeq) awaitingSymbol = null;
  }

  async function disconnect() {
    connectBtn.disabled = true;
    try {
      await invoke('disconnect', {});
    } catch (err) {
      statusText.textContent = 'Error: ' + errorText(err);
    }
    connectBtn.disabled = false;
  }

  // --- display depth --------------------------------------------------------

  function changeDepth(step) {
    const current = parseInt(depthSlider.value, 10);
    const max = parseInt(depthSlider.max, 10);
    const next = Math.min(Math.max(current + step, 1), max);
    if (next === current) return;
    depthSlider.value = String(next);
    depthValue.textContent = String(next);
    fireAndForget('set_depth', { depth: next });
  }

  // --- events ---------------------------------------------------------------

  function onCompanyInfo(info) {
    if (awaitingSymbol !== null) return;  // the previous session's
    drawPending();
    showCompany(info);
  }

  function showCompany(info) {
    let text = typeof info.long_name === 'string' ? info.long_name : '';
    const industry = typeof info.industry === 'string' ? info.industry : '';
    const category = typeof info.category === 'string' ? info.category : '';
    if (industry !== '' || category !== '') {
      text += ' | ' + industry + ' / ' + category;
    }
    companyInfo.textContent = text;
  }

  function cell(row, text, cls) {
    const td = document.createElement('td');
    if (text !== '') td.textContent = text;
    if (cls) td.className = cls;
    row.appendChild(td);
  }

  function exchangeName(entry) {
    return entry[0] ? String(entry[0]) : 'L1';
  }

  // Builds the whole ladder in a detached tbody and swaps it in with one
  // replacement, so one depth update costs one table layout.
  function renderLadder(bids, asks) {
    const body = document.createElement('tbody');
    body.id = 'book-body';
    const count = Math.max(bids.length, asks.length);
    for (let i = 0; i < count; i++) {
      const bid = bids[i];
      const ask = asks[i];
      const bidEntries = (bid && bid.exchanges) || [];
      const askEntries = (ask && ask.exchanges) || [];
      const subRows = Math.max(bidEntries.length, askEntries.length, 1);
      const levelClass = i % 2 === 0 ? 'level-even' : 'level-odd';
      for (let s = 0; s < subRows; s++) {
        const tr = document.createElement('tr');
        tr.className = levelClass;
        const b = bidEntries[s];
        const a = askEntries[s];
        cell(tr, b ? String(b[1]) : '', 'bid-size');
        cell(tr, b ? exchangeName(b) : '', null);
        cell(tr, bid && s === 0 ? fixed(bid.price, 4) : '', 'bid-price');
        cell(tr, '\u2502', null);
        cell(tr, ask && s === 0 ? fixed(ask.price, 4) : '', 'ask-price');
        cell(tr, a ? exchangeName(a) : '', null);
        cell(tr, a ? String(a[1]) : '', 'ask-size');
        body.appendChild(tr);
      }
    }
    bookBody.replaceWith(body);
    bookBody = body;
  }

  function showStats(p) {
    const pressure = p.pressure;
    let cls = null;
    if (isNumber(pressure)) {
      if (pressure > 1.05) cls = 'stat-bull';
      else if (pressure < 0.95) cls = 'stat-bear';
    }
    setStat(statPressure, fixed(pressure, 2), cls);

    const z = p.pressure_z;
    if (isNumber(z)) {
      cls = z > 1 ? 'stat-bull' : z < -1 ? 'stat-bear' : null;
      setStat(statZscore, (z >= 0 ? '+' : '') + z.toFixed(2), cls);
    } else {
      setStat(statZscore, '--', null);
    }

    const delta = p.cumulative_delta;
    if (isNumber(delta)) {
      cls = delta > 0.5 ? 'stat-bull' : delta < -0.5 ? 'stat-bear' : null;
      setStat(statDelta, (delta >= 0 ? '+' : '') + delta.toFixed(1), cls);
    } else {
      setStat(statDelta, '--', null);
    }

    const up = p.upticks;
    const down = p.downticks;
    cls = up > down + 2 ? 'stat-bull' : down > up + 2 ? 'stat-bear' : null;
    setStat(statTicks, '\u2191' + up + ' \u2193' + down, cls);
  }

  // --- drawing once per frame -----------------------------------------------
  //
  // Data events are not drawn as they arrive: the newest depth-update and the
  // trades since the last frame wait for the next animation frame and are
  // drawn there together, so a batch (or several batches within one frame)
  // costs one style, layout and paint pass. Whether an event belongs to the
  // current session is decided on arrival, in arrival order. Anything that
  // changes what the data is drawn under (a state change, the company line)
  // first draws what is pending, so the document goes through the same states
  // in the same order as if every event were drawn at once; a connect by the
  // user drops what it would clear.

  // Trades waiting to be drawn, oldest first; never more than the tape shows
  // times two (a page that gets no frames, e.g. a minimised window, keeps
  // only what it will draw).
  const pendingTrades = [];
  let pendingDepth = null;
  let frameRequested = false;

  // How long trades took from the native side's queue to their row in the
  // document (ms), the newest LATENCY_SAMPLES of them; for benchmarks.
  const LATENCY_SAMPLES = 1024;
  const tapeLatency = new Float64Array(LATENCY_SAMPLES);
  let tapeLatencyCount = 0;

  // A user-timing entry for the first ladder drawn from a depth-update:
  // start-up to a live ladder can then be read through the Performance API.
  let ladderMarked = false;

  function requestFrame() {
    if (frameRequested) return;
    frameRequested = true;
    requestAnimationFrame(() => {
      frameRequested = false;
      drawPending();
    });
  }

  function drawPending() {
    if (pendingDepth !== null) {
      const p = pendingDepth;
      pendingDepth = null;
      drawDepth(p);
    }
    if (pendingTrades.length > 0) drawTrades();
  }

  function drawDepth(p) {
    renderLadder(p.bids || [], p.asks || []);
    tobBid.textContent = fixed(p.best_bid, 4);
    tobAsk.textContent = fixed(p.best_ask, 4);
    tobSpread.textContent = fixed(p.spread, 4);
    updateCount.textContent = 'Updates: ' + p.update_count;
    spreadDisplay.textContent = isNumber(p.spread) ? 'Spread: $' + p.spread.toFixed(4) : 'Spread: --';
    showStats(p);
    if (!ladderMarked) {
      ladderMarked = true;
      if (typeof performance !== 'undefined' && typeof performance.mark === 'function') {
        performance.mark('first-ladder');
      }
    }
  }

  // The pending trades, newest first, above the tape's rows in one insertion.
  function drawTrades() {
    const from = Math.max(0, pendingTrades.length - MAX_TAS_ROWS);
    const rows = document.createDocumentFragment();
    for (let i = pendingTrades.length - 1; i >= from; i--) {
      const t = pendingTrades[i];
      const tr = document.createElement('tr');
      cell(tr, t.time, null);
      cell(tr, t.price, t.cls);
      cell(tr, t.size, t.cls);
      cell(tr, t.exchange, null);
      rows.appendChild(tr);
    }
    tasBody.insertBefore(rows, tasBody.firstChild);
    while (tasBody.rows.length > MAX_TAS_ROWS) tasBody.deleteRow(-1);
    const now = Date.now();
    for (let i = from; i < pendingTrades.length; i++) {
      const queuedAt = pendingTrades[i].queuedAt;
      if (typeof queuedAt === 'number') {
        tapeLatency[tapeLatencyCount % LATENCY_SAMPLES] = now - queuedAt;
        tapeLatencyCount += 1;
      }
    }
    pendingTrades.length = 0;
  }

  function onDepthUpdate(p) {
    if (awaitingSymbol !== null) return;  // the previous session's
    pendingDepth = p;  // only the newest ladder is drawn
    requestFrame();
  }

  function onTradeUpdate(t, queuedAt) {
    if (awaitingSymbol !== null) return;  // the previous session's
    // The direction compares with the trade before, drawn or not.
    const price = t.price;
    let cls;
    if (lastTradePrice === null || price === lastTradePrice) cls = 'tas-flat';
    else if (price > lastTradePrice) cls = 'tas-up';
    else cls = 'tas-down';
    lastTradePrice = price;
    pendingTrades.push({
      time: String(t.time),
      price: fixed(price, 4),
      size: String(t.size),
      exchange: t.exchange ? String(t.exchange) : '',
      cls,
      queuedAt,
    });
    if (pendingTrades.length > 2 * MAX_TAS_ROWS) pendingTrades.splice(0, pendingTrades.length - MAX_TAS_ROWS);
    requestFrame();
  }

  function onConnectionStatus(p) {
    drawPending();  // data received before the change is drawn before it
    // The native side took up the user's connect: what follows is its session.
    if (awaitingSymbol !== null && p.state === 'connecting' && p.symbol === awaitingSymbol) {
      awaitingSymbol = null;
    }
    showStatus(p);
    connectBtn.disabled = false;
  }

  // --- start ----------------------------------------------------------------

  connectBtn.addEventListener('click', () => {
    if (connected) disconnect();
    else connect();
  });

  symbolInput.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) connect();
  });

  depthSlider.addEventListener('input', () => {
    const depth = parseInt(depthSlider.value, 10);
    depthValue.textContent = String(depth);
    fireAndForget('set_depth', { depth });
  });

  aotCheckbox.addEventListener('change', () => {
    fireAndForget('set_always_on_top', { enabled: aotCheckbox.checked });
  });

  // Page-wide keys; the symbol box keeps every key to itself while focused.
  document.addEventListener('keydown', (e) => {
    if (document.activeElement === symbolInput) return;
    if (e.ctrlKey && e.key === 'w') {
      e.preventDefault();
      fireAndForget('close_window', {});
    } else if (e.key === '+' || e.key === '=') {
      changeDepth(1);
    } else if (e.key === '-') {
      changeDepth(-1);
    }
  });

  const handlers = {
    'depth-update': onDepthUpdate,
    'trade-update': onTradeUpdate,
    'company-info': onCompanyInfo,
    'connection-status': onConnectionStatus,
  };
  for (const [name, handler] of Object.entries(handlers)) {
    Promise.resolve(listen(name, (event) => handler(event.payload, event.queuedAt))).catch((err) => {
      console.error('listen ' + name + ' failed:', err);
    });
  }

  // For tests and benchmarks: draw what is pending now instead of at the
  // next frame, and read the tape's latency samples (oldest first).
  Object.defineProperty(window, '__DEPTHGLASS_PAGE__', {
    value: Object.freeze({
      flush: drawPending,
      tapeLatency() {
        const n = Math.min(tapeLatencyCount, LATENCY_SAMPLES);
        const out = [];
        for (let i = tapeLatencyCount - n; i < tapeLatencyCount; i++) out.push(tapeLatency[i % LATENCY_SAMPLES]);
        return out;
      },
    }),
  });

  // A user-timing entry for when the first state arrived from the native
  // side: start-up time can then be read through the Performance API (by
  // WebDriver, say). It changes nothing on the page.
  function markFirstState() {
    if (typeof performance !== 'undefined' && typeof performance.mark === 'function') {
      performance.mark('first-state');
    }
  }

  async function init() {
    try {
      const state = await invoke('get_state', {});
      markFirstState();
      if (state.symbol !== null && state.symbol !== undefined) symbolInput.value = state.symbol;
      // The slider clamps to its own range; the text shows the depth as received.
      depthSlider.value = String(state.depth);
      depthValue.textContent = String(state.depth);
      showStatus(state);
      if (typeof state.symbol === 'string') shownSymbol = state.symbol;
      if (state.company_info) showCompany(state.company_info);
    } catch (err) {
      console.error('init failed:', err);
    }
    if (!connected) symbolInput.focus();
  }

  init();
})();
