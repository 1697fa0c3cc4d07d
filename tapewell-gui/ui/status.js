'use strict';

// The connection's status in the toolbar: the dot, the text and the
// connect button's face, from a connection-status payload or get_state.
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
    return state;
  }

  // A line of its own in the status text (a connect in progress, an error).
  function say(text) {
    statusText.textContent = text;
  }

  dg.status = { stateOf, show, say };
})();
