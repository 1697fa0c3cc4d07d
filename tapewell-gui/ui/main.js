'use strict';

// Book viewer page: the bridge to the native side and the start. The native
// side owns the connection, the book and the metrics; the page only draws
// what the events carry (format.js, status.js, stats.js, ladder.js, tape.js,
// heatmap*.js) and forwards the user's actions as commands. Every piece of network data
// (symbols, exchange and company names) reaches the document through
// textContent, never as markup.
(function () {
  const dg = window.Depthglass;
  const { errorText } = dg.format;
  const { status, stats, ladder, tape } = dg;

  const bridge = window.__DEPTHGLASS__;
  const invoke = bridge.invoke.bind(bridge);
  const listen = bridge.listen.bind(bridge);

  const symbolInput = document.getElementById('symbol-input');
  const connectBtn = document.getElementById('connect-btn');
  const depthSlider = document.getElementById('depth-slider');
  const depthValue = document.getElementById('depth-value');
  const aotCheckbox = document.getElementById('aot-checkbox');
  const companyInfo = document.getElementById('company-info');
  const dataNotice = document.getElementById('data-notice');
  const tasNotice = document.getElementById('tas-notice');
  // Boxes that keep the page-wide keys to themselves while focused.
  const settingsPanel = dg.settings.create({ invoke, onSaved: (s) => status.setEndpoint(s.endpoint) });
  const panes = dg.panes.create({
    invoke,
    onError: (name, err) => console.error(name + ' failed:', errorText(err)),
  });
  // The TWS group chip; its notice goes into the status.
  const link = dg.link.create({ invoke, onNotice: (text) => status.setLinkNotice(text) });
  const typingBoxes = [symbolInput, document.getElementById('tas-min-size'), document.getElementById('tas-large'),
    ...settingsPanel.boxes];

  // Whether a session is under way (live, stale, reconnecting or
  // connecting): the button then disconnects.
  let connected = false;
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

  // --- connection -----------------------------------------------------------

  // One line of what TWS said about the data, or nothing.
  function showNotice(element, text) {
    const shown = typeof text === 'string' && text !== '' ? text : '';
    element.textContent = shown;
    element.hidden = shown === '';
  }

  function showStatus(p) {
    const state = status.show(p);
    connected = state !== 'disconnected';
    // While connected: the exchanges TWS does not send for lack of
    // permissions, under the company line; a refused tape, in the tape.
    const up = state === 'live' || state === 'stale';
    showNotice(dataNotice, up ? p.data_notice : null);
    showNotice(tasNotice, up ? p.tape : null);
    if ((state === 'live' || state === 'stale') && typeof p.symbol === 'string') {
      shownSymbol = p.symbol;
    }
  }

  // Empties what belongs to one symbol: the ladder, the top of book, the
  // footer and the company line.
  function clearSymbolData() {
    ladder.clear();
    companyInfo.textContent = '';
  }

  async function connect() {
    const symbol = symbolInput.value.trim().toUpperCase();
    if (symbol === '') return;
    symbolInput.value = symbol;
    // The tape starts empty; the ladder too unless the symbol stays.
    tape.reset();
    if (symbol !== shownSymbol) pendingDepth = null;
    status.say('Connecting\u2026');
    connectBtn.disabled = true;
    stats.reset();
    // Another symbol: nothing of the one shown may stay under the new name.
    if (symbol !== shownSymbol) {
      clearSymbolData();
      heatmap.reset();
      shownSymbol = symbol;
    }
    const seq = ++connectSeq;
    awaitingSymbol = symbol;
    try {
      // On success the connection-status event, sent before this reply, has
      // already updated the status and re-enabled the button.
      await invoke('connect', { symbol });
    } catch (err) {
      status.say('Error: ' + errorText(err));
      connectBtn.disabled = false;
    }
    if (seq === connectSeq) awaitingSymbol = null;
  }

  async function disconnect() {
    connectBtn.disabled = true;
    try {
      await invoke('disconnect', {});
    } catch (err) {
      status.say('Error: ' + errorText(err));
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
    heatmap.setExchangeZone(info.time_zone);
    let text = typeof info.long_name === 'string' ? info.long_name : '';
    const industry = typeof info.industry === 'string' ? info.industry : '';
    const category = typeof info.category === 'string' ? info.category : '';
    if (industry !== '' || category !== '') {
      text += ' | ' + industry + ' / ' + category;
    }
    companyInfo.textContent = text;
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

  let pendingDepth = null;
  let frameRequested = false;

  // The alert rules and their firings (alerts.js); a right-click on a
  // ladder price or the map offers a rule at that price.
  const alerts = dg.alerts.create({ invoke });
  typingBoxes.push(...alerts.boxes);
  const heatmap = dg.heatmap.create({
    invoke, requestFrame, hooks: dg.heatmap.hooks,
    onPriceMenu: (x, y, price, side, reference) => alerts.openMenu(x, y, price, side, reference),
  });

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
    if (tape.hasPending()) tape.draw();
    if (heatmap.hasPending()) heatmap.draw();
  }

  function drawDepth(p) {
    ladder.show(p);
    stats.show(p);
    if (!ladderMarked) {
      ladderMarked = true;
      if (typeof performance !== 'undefined' && typeof performance.mark === 'function') {
        performance.mark('first-ladder');
      }
    }
  }

  function onDepthUpdate(p) {
    if (awaitingSymbol !== null) return;  // the previous session's
    pendingDepth = p;  // only the newest ladder is drawn
    requestFrame();
  }

  function onTradeUpdate(t, queuedAt) {
    if (awaitingSymbol !== null) return;  // the previous session's
    tape.add(t, queuedAt);
    requestFrame();
  }

  // An alert: the banner, and a marker on the map at its time and price.
  function onAlert(p) {
    alerts.onAlert(p);
    heatmap.addMarker({ time_ms: p.time_ms, price: p.price, kind: p.kind === 'halt' ? 'halt' : 'alert' });
  }

  // A halt or its resumption: one tape row, a line on the map.
  function onHalt(p) {
    if (awaitingSymbol !== null) return;  // the previous session's
    tape.addHalt(p);
    heatmap.addMarker({ time_ms: p.time_ms, price: null, kind: 'halt' });
    requestFrame();
  }

  // The ladder's price cells: a right-click offers an alert at that price.
  document.getElementById('book-body').addEventListener('contextmenu', (e) => {
    const td = e.target instanceof Element ? e.target.closest('td') : null;
    if (!td) return;
    const side = td.classList.contains('bid-price') ? 'bid' : td.classList.contains('ask-price') ? 'ask' : null;
    const price = Number(td.textContent);
    if (side === null || td.textContent === '' || !Number.isFinite(price)) return;
    e.preventDefault();
    const bid = Number(document.getElementById('tob-bid').textContent);
    const ask = Number(document.getElementById('tob-ask').textContent);
    const mid = Number.isFinite(bid) && Number.isFinite(ask) ? (bid + ask) / 2 : null;
    alerts.openMenu(e.clientX, e.clientY, price, side, mid);
  });

  function onHeatmapColumn(p) {
    if (awaitingSymbol !== null) return;  // the previous session's
    heatmap.onColumn(p);
  }

  function onVolumeProfile(p) {
    if (awaitingSymbol !== null) return;  // the previous session's
    heatmap.onProfile(p);
  }

  function onConnectionStatus(p) {
    drawPending();  // data received before the change is drawn before it
    // The native side took up the user's connect: what follows is its session.
    if (awaitingSymbol !== null && p.state === 'connecting' && p.symbol === awaitingSymbol) {
      awaitingSymbol = null;
    }
    // The native side changed the symbol by itself (TWS's linked group):
    // nothing of the old one may stay under the new name, and the symbol box
    // shows the new one unless the user is typing another.
    if (awaitingSymbol === null && p.state === 'connecting' && typeof p.symbol === 'string' &&
        shownSymbol !== null && p.symbol !== shownSymbol) {
      const typed = symbolInput.value.trim().toUpperCase();
      if (typed === '' || typed === shownSymbol) symbolInput.value = p.symbol;
      pendingDepth = null;
      tape.reset();
      stats.reset();
      clearSymbolData();
      heatmap.reset();
      shownSymbol = p.symbol;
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

  // Page-wide keys; the symbol box and the tape's filter boxes keep every
  // key to themselves while focused.
  document.addEventListener('keydown', (e) => {
    if (typingBoxes.includes(document.activeElement)) return;
    if (e.ctrlKey && e.key === 'w') {
      e.preventDefault();
      fireAndForget('close_window', {});
    } else if (e.key === '+' || e.key === '=') {
      changeDepth(1);
    } else if (e.key === '-') {
      changeDepth(-1);
    } else if ((e.key === 'm' || e.key === 'M') && !e.ctrlKey && !e.altKey && !e.metaKey) {
      heatmap.toggle();
    } else if ((e.key === '[' || e.key === ']') && !e.ctrlKey && !e.altKey && !e.metaKey) {
      heatmap.stepBy(e.key === '[' ? -1 : 1);  // [ finer, ] coarser
    }
  });

  const handlers = {
    'depth-update': onDepthUpdate,
    'trade-update': onTradeUpdate,
    'company-info': onCompanyInfo,
    'connection-status': onConnectionStatus,
    'tws-latency': (p) => status.showLatency(p),
    'heatmap-column': onHeatmapColumn,
    'volume-profile': onVolumeProfile,
    'alert': onAlert,
    'halt': onHalt,
    'link-group': (p) => link.show(p),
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
      tapeLatency: tape.latencySamples,
      heatmap,
      alerts,
      link,
    }),
  });

  // A user-timing entry for when the first state arrived from the native
  // side: start-up time can then be read through the Performance API (by
  // WebDriver, say). It changes nothing on the page.
  function mark(name) {
    if (typeof performance !== 'undefined' && typeof performance.mark === 'function') {
      performance.mark(name);
    }
  }

  async function init() {
    try {
      const state = await invoke('get_state', {});
      mark('first-state');
      if (state.symbol !== null && state.symbol !== undefined) symbolInput.value = state.symbol;
      // The slider clamps to its own range; the text shows the depth as received.
      depthSlider.value = String(state.depth);
      depthValue.textContent = String(state.depth);
      showStatus(state);
      if (typeof state.symbol === 'string') shownSymbol = state.symbol;
      if (state.company_info) showCompany(state.company_info);
      // The Map as the settings left it (its time step and clock too);
      // switching it on again also brings this page the session's volume profile.
      if (typeof state.heatmap_step_ms === 'number') heatmap.setStep(state.heatmap_step_ms, { send: false });
      heatmap.setZoneMode(state.time_zone);
      if (state.heatmap === true) heatmap.show(true);
      if (state.link) link.show(state.link);
    } catch (err) {
      console.error('init failed:', err);
    }
    // The settings: the panel's fields, the AOT switch the window started
    // with, the last symbol (shown, not connected to) and why the command
    // line was ignored, if it was.
    try {
      const s = await invoke('get_settings', {});
      if (s === null || typeof s !== 'object') throw new Error('no settings');
      settingsPanel.fill(s);
      panes.apply(s.window);
      aotCheckbox.checked = s.always_on_top === true;
      if (symbolInput.value === '' && typeof s.symbol === 'string') symbolInput.value = s.symbol;
      if (typeof s.ignored_command_line === 'string') {
        status.setNotice('Ignored the command line: ' + s.ignored_command_line);
      }
    } catch (err) {
      console.error('get_settings failed:', err);
    }
    if (!connected) symbolInput.focus();
    // Everything the start-up fills in is on the page now (the last symbol
    // and the focus come with the settings, after the first state).
    mark('start-up-done');
  }

  init();
})();
