'use strict';

// The connection's status in the toolbar: the dot, the text and the
// connect button's face, from a connection-status payload or get_state; and
// beside it the TWS connection's round trip (tws-latency) while connected.
(function () {
  const dg = window.Depthglass;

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

  const statusDot = document.getElementById('status-dot');
  const statusText = document.getElementById('status-text');
  const connectBtn = document.getElementById('connect-btn');
  const bookContainer = document.getElementById('book-container');
  const latency = document.getElementById('latency');
  // The state and symbol last shown: a round trip belongs to them.
  let shownState = 'disconnected';
  let shownFor = null;

  // Shows the state `p` reports; returns it.
  function show(p) {
    const state = stateOf(p);
    const active = state !== 'disconnected';
    statusDot.className =
      state === 'live' ? 'connected' : state === 'disconnected' ? 'disconnected' : 'stale';
    statusText.textContent = statusTextFor(state, p);
    connectBtn.textContent = active ? 'Disconnect' : 'Connect';
    connectBtn.classList.toggle('connected', active);
    bookContainer.classList.toggle('not-live', state !== 'live');
    shownState = state;
    shownFor = typeof p.symbol === 'string' ? p.symbol : null;
    // A round trip is only shown for a connection that is up.
    if (state !== 'live' && state !== 'stale') latency.textContent = '';
    return state;
  }

  // "TWS 3 ms" from a tws-latency payload of the session shown.
  function showLatency(p) {
    const ms = p.round_trip_ms;
    if (typeof ms !== 'number' || !Number.isFinite(ms) || ms < 0) return;
    if (shownState !== 'live' && shownState !== 'stale') return;
    if (p.symbol !== shownFor) return;
    latency.textContent = 'TWS ' + (ms < 1 ? '<1' : String(Math.round(ms))) + ' ms';
  }

  // A line of its own in the status text (a connect in progress, an error).
  function say(text) {
    statusText.textContent = text;
    latency.textContent = '';
  }

  dg.status = { stateOf, show, say, showLatency };
})();
