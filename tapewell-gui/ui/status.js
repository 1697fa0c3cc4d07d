'use strict';

// The connection's status in the toolbar: the dot, the text and the
// connect button's face, from a connection-status payload or get_state; and
// beside it the TWS connection's round trip (tws-latency) while connected.
// While disconnected the text says where the next connect goes
// ("Disconnected (127.0.0.1:7497)"), after a start-up notice if there is one
// ("Ignored the command line: ...") until the next connect. While the TWS
// group followed shows something that is not a stock, a connected session's
// text ends with that ("AAPL · TWS group 3: not a stock").
(function () {
  const dg = window.Depthglass;

  // The session's state as the native side reports it (connection-status
  // and get_state). Older payloads without `state` mean live or disconnected.
  function stateOf(p) {
    if (typeof p.state === 'string') return p.state;
    return p.connected === true ? 'live' : 'disconnected';
  }

  // What TWS said about the data of a connected session, after its text:
  // " · delayed" (delayed data), " · no tape" (the tape was refused).
  function dataNotes(p) {
    let text = '';
    if (p.delayed === true) text += ' \u00b7 delayed';
    if (typeof p.tape === 'string' && p.tape !== '') text += ' \u00b7 no tape';
    return text;
  }

  // The link's notice after a connected session's text.
  function linkNote() {
    return linkNotice !== null ? ' \u00b7 ' + linkNotice : '';
  }

  function statusTextFor(state, p) {
    const symbol = typeof p.symbol === 'string' && p.symbol !== '' ? p.symbol : null;
    const reason = typeof p.reason === 'string' && p.reason !== '' ? p.reason : null;
    switch (state) {
      case 'live':
        return (symbol || 'Connected') + dataNotes(p) + linkNote();
      case 'stale':
        return (symbol || 'Connected') + (reason ? ': ' + reason : '') + dataNotes(p) + linkNote();
      case 'halted':
        return (symbol || 'Connected') + ': trading halted' + dataNotes(p) + linkNote();
      case 'reconnecting':
        return 'Reconnecting... (attempt ' + (p.attempt || 1) + ')';
      case 'connecting':
        return 'Connecting\u2026';
      default: {
        let text = reason ? 'Error: ' + reason : 'Disconnected';
        // The endpoint, unless the error already names it.
        const where = typeof p.endpoint === 'string' && p.endpoint !== '' ? p.endpoint : null;
        if (where !== null && !(reason && reason.includes(where))) text += ' (' + where + ')';
        return notice !== null ? notice + ' \u00b7 ' + text : text;
      }
    }
  }

  const statusDot = document.getElementById('status-dot');
  const statusText = document.getElementById('status-text');
  const connectBtn = document.getElementById('connect-btn');
  const bookContainer = document.getElementById('book-container');
  const latency = document.getElementById('latency');
  // The state and symbol last shown: a round trip belongs to them.
  let shownState = 'disconnected';
  let shownFor = null;
  // The payload last shown, for a redraw when only the endpoint changes.
  let shownPayload = null;
  // Said before the disconnected text until a connect starts.
  let notice = null;
  // Why the TWS group's contract is not shown, or null (setLinkNotice).
  let linkNotice = null;
  // Whether a line of its own (say) is shown instead of the state's text.
  let said = false;

  // Shows the state `p` reports; returns it.
  function show(p) {
    const state = stateOf(p);
    if (state !== 'disconnected') notice = null;
    shownPayload = p;
    said = false;
    const active = state !== 'disconnected';
    statusDot.className = state === 'live' ? 'connected'
      : state === 'disconnected' ? 'disconnected' : state === 'halted' ? 'halted' : 'stale';
    statusText.textContent = statusTextFor(state, p);
    statusText.title = statusText.textContent;
    connectBtn.textContent = active ? 'Disconnect' : 'Connect';
    connectBtn.classList.toggle('connected', active);
    // A halt stops the market, not the feed: the ladder is still live.
    bookContainer.classList.toggle('not-live', state !== 'live' && state !== 'halted');
    shownState = state;
    shownFor = typeof p.symbol === 'string' ? p.symbol : null;
    // A round trip is only shown for a connection that is up.
    if (state !== 'live' && state !== 'stale' && state !== 'halted') latency.textContent = '';
    return state;
  }

  // "TWS 3 ms" from a tws-latency payload of the session shown.
  function showLatency(p) {
    const ms = p.round_trip_ms;
    if (typeof ms !== 'number' || !Number.isFinite(ms) || ms < 0) return;
    if (shownState !== 'live' && shownState !== 'stale' && shownState !== 'halted') return;
    if (p.symbol !== shownFor) return;
    latency.textContent = 'TWS ' + (ms < 1 ? '<1' : String(Math.round(ms))) + ' ms';
  }

  // A line of its own in the status text (a connect in progress, an error).
  function say(text) {
    said = true;
    statusText.textContent = text;
    statusText.title = text;
    latency.textContent = '';
  }

  // Where the next connect goes changed (set_connection): the disconnected
  // text says so at once.
  function setEndpoint(endpoint) {
    if (shownPayload === null || typeof endpoint !== 'string') return;
    shownPayload = Object.assign({}, shownPayload, { endpoint });
    if (shownState === 'disconnected') {
      statusText.textContent = statusTextFor(shownState, shownPayload);
      statusText.title = statusText.textContent;
    }
  }

  // A start-up notice ("Ignored the command line: unknown option --depht"),
  // shown while disconnected until the next connect.
  function setNotice(text) {
    notice = typeof text === 'string' && text !== '' ? text : null;
    if (shownPayload !== null && shownState === 'disconnected') {
      statusText.textContent = statusTextFor(shownState, shownPayload);
      statusText.title = statusText.textContent;
    }
  }

  // The TWS group's notice ("TWS group 3: not a stock"), or null once the
  // group shows a stock again (or the link is off).
  function setLinkNotice(text) {
    linkNotice = typeof text === 'string' && text !== '' ? text : null;
    if (shownPayload !== null && !said) {
      statusText.textContent = statusTextFor(shownState, shownPayload);
      statusText.title = statusText.textContent;
    }
  }

  dg.status = { show, say, showLatency, setEndpoint, setNotice, setLinkNotice };
})();
