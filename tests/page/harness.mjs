// Loads the real index.html and its scripts into jsdom with a fake bridge in place
// of the native shell: it records every command the page sends, answers them
// from per-command responders and lets a test fire the native events.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { JSDOM, VirtualConsole } from 'jsdom';

const uiDir = fileURLToPath(new URL('../../tapewell-gui/ui/', import.meta.url));
export const indexHtml = readFileSync(uiDir + 'index.html', 'utf8');
// The page's scripts, in the order index.html loads them: { name, source }.
export const pageScripts = [...indexHtml.matchAll(/<script src="([^"]+)"><\/script>/g)].map((m) => ({
  name: m[1],
  source: readFileSync(uiDir + m[1], 'utf8'),
}));
export const stylesCss = readFileSync(uiDir + 'styles.css', 'utf8');

export const INITIAL_STATE = Object.freeze({
  symbol: null,
  connected: false,
  depth: 7,
  ibkr_rows: 10,
  company_info: null,
});

// get_settings' answer at start unless a test gives its own keys.
export const INITIAL_SETTINGS = Object.freeze({
  host: '127.0.0.1',
  port: 7497,
  client_id: 1100,
  endpoint: '127.0.0.1:7497',
  depth: 7,
  always_on_top: false,
  symbol: null,
  heatmap: false,
  file: '/home/u/.config/depthglass/settings.ini',
  file_problem: null,
  file_kept_as: null,
  file_error: null,
  ignored_command_line: null,
});

// A promise with its settle functions exposed, for replies a test releases later.
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Lets every pending promise reaction run (the fake bridge settles at once,
// so one macrotask turn is enough for the page's awaits to continue).
export function settle() {
  return new Promise((resolve) => setImmediate(resolve));
}

// responders: { command: (args) => value | Promise | throws }. get_state
// defaults to INITIAL_STATE (or `state` merged over it), get_settings to
// INITIAL_SETTINGS (or `settings` over it), everything else to null.
// afterScripts(window) runs once the scripts are in, before the page's start
// continues past its first await (to put test doubles in place).
export async function loadPage({ state = {}, settings = {}, responders = {}, afterScripts = null } = {}) {
  const calls = [];
  const listeners = new Map();
  const consoleErrors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('error', (...args) => consoleErrors.push(args));
  virtualConsole.on('jsdomError', (err) => consoleErrors.push([err]));

  const dom = new JSDOM(indexHtml.replace(/<script\b[^>]*><\/script>/g, ''), {
    runScripts: 'outside-only',
    pretendToBeVisual: true,
    virtualConsole,
  });
  const { window } = dom;
  const reply = {
    get_state: () => ({ ...INITIAL_STATE, ...state }),
    get_settings: () => ({ ...INITIAL_SETTINGS, ...settings }),
    ...responders,
  };
  window.__DEPTHGLASS__ = {
    invoke(name, args) {
      // The real bridge carries arguments as JSON; the round trip also turns
      // the page's objects into this realm's, so tests can compare them deeply.
      args = JSON.parse(JSON.stringify(args));
      calls.push({ name, args });
      const responder = reply[name];
      try {
        return Promise.resolve(responder ? responder(args) : null);
      } catch (err) {
        return Promise.reject(err);
      }
    },
    listen(name, handler) {
      listeners.set(name, handler);
      return Promise.resolve(() => listeners.delete(name));
    },
  };
  for (const script of pageScripts) window.eval(script.source);
  if (afterScripts) afterScripts(window);
  await settle();

  const doc = window.document;
  const page = {
    window,
    document: doc,
    calls,
    listeners,
    consoleErrors,
    $: (id) => doc.getElementById(id),
    text: (id) => doc.getElementById(id).textContent,
    // Commands sent, by name, optionally only those after a mark.
    sent(name, since = 0) {
      return calls.slice(since).filter((c) => c.name === name);
    },
    // One event, drawn at once (as if a frame passed right after it).
    emit(event, payload) {
      const handler = listeners.get(event);
      if (!handler) throw new Error(`page does not listen for ${event}`);
      handler({ event, payload });
      window.__DEPTHGLASS_PAGE__.flush();
    },
    // One batch as the shell sends it: [[name, payload, queuedAt?], ...], in
    // order, each to its listener, as the bridge does; nothing is drawn until
    // the next frame (see nextFrame) unless the page draws it itself.
    dispatch(batch) {
      for (const [event, payload, queuedAt] of batch) {
        const handler = listeners.get(event);
        if (handler) handler({ event, payload, queuedAt });
      }
    },
    // Resolves after the page's next animation frame has run.
    nextFrame() {
      return new Promise((resolve) => window.requestAnimationFrame(() => resolve()));
    },
    key(key, { target = doc.body, ctrlKey = false } = {}) {
      const ev = new window.KeyboardEvent('keydown', { key, ctrlKey, bubbles: true, cancelable: true });
      target.dispatchEvent(ev);
      return ev;
    },
    async typeAndEnter(text) {
      const input = doc.getElementById('symbol-input');
      input.focus();
      input.value = text;
      page.key('Enter', { target: input });
      await settle();
    },
    async click(id) {
      doc.getElementById(id).click();
      await settle();
    },
    ladderRows() {
      return [...doc.getElementById('book-body').rows].map((tr) => ({
        cls: tr.className,
        cells: [...tr.cells].map((td) => td.textContent),
        cellClasses: [...tr.cells].map((td) => td.className),
      }));
    },
    tapeRows() {
      return [...doc.getElementById('tas-body').rows].map((tr) => ({
        cells: [...tr.cells].map((td) => td.textContent),
        cellClasses: [...tr.cells].map((td) => td.className),
      }));
    },
  };
  return page;
}

export function level(price, exchanges) {
  return { price, total_size: exchanges.reduce((sum, e) => sum + e[1], 0), exchanges };
}

export function depthPayload(overrides = {}) {
  return {
    bids: [],
    asks: [],
    spread: null,
    best_bid: null,
    best_ask: null,
    update_count: 0,
    pressure: 1.0,
    pressure_z: null,
    cumulative_delta: 0.0,
    upticks: 0,
    downticks: 0,
    ...overrides,
  };
}

export function trade(price, { time = '14:30:00', size = 100, exchange = 'NSDQ' } = {}) {
  return { time, price, size, exchange };
}
