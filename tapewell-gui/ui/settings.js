'use strict';

// The connection settings panel, opened from the toolbar's gear: where the
// next connect goes (host, port, client id), with one-click presets for the
// usual TWS and IB Gateway sockets on this machine. The native side checks
// and keeps what is saved (set_connection) in the settings file; the panel
// only shows what it answers: a file that could not be used and is left as
// it is, the damaged file a save kept aside, a save that did not reach the
// file. A running session keeps its connection.
(function () {
  const dg = window.Depthglass;
  const { errorText } = dg.format;

  // TWS and IB Gateway's default API socket ports, paper and live.
  const PRESETS = [
    { label: 'TWS paper', host: '127.0.0.1', port: 7497 },
    { label: 'TWS live', host: '127.0.0.1', port: 7496 },
    { label: 'Gateway paper', host: '127.0.0.1', port: 4002 },
    { label: 'Gateway live', host: '127.0.0.1', port: 4001 },
  ];

  // `invoke` is the bridge's; `onSaved(settings)` is told each answer of
  // set_connection (the status text shows the new endpoint).
  function create({ invoke, onSaved }) {
    const button = document.getElementById('settings-btn');
    const panel = document.getElementById('settings-panel');
    const presets = document.getElementById('settings-presets');
    const host = document.getElementById('settings-host');
    const port = document.getElementById('settings-port');
    const clientId = document.getElementById('settings-client-id');
    const save = document.getElementById('settings-save');
    const message = document.getElementById('settings-message');
    const file = document.getElementById('settings-file');

    // The text boxes of the panel: page-wide keys leave them alone.
    const boxes = [host, port, clientId];
    // Where a save kept the damaged settings file, once one did.
    let keptAs = null;

    function fill(s) {
      if (typeof s.host === 'string') host.value = s.host;
      if (Number.isInteger(s.port)) port.value = String(s.port);
      if (Number.isInteger(s.client_id)) clientId.value = String(s.client_id);
      file.textContent = fileText(s);
      file.classList.toggle('settings-problem', given(s.file_problem));
      if (given(s.file_kept_as)) keptAs = s.file_kept_as;
    }

    function given(v) {
      return typeof v === 'string' && v !== '';
    }

    // Where the settings are kept. A file that could not be used is left as
    // it is: only a save replaces it, and the native side keeps it aside.
    function fileText(s) {
      if (given(s.file_problem)) {
        return 'Settings file not used: ' + s.file_problem +
          ' (left as it is; Save sets it aside as settings.ini.bad and writes a new one)';
      }
      if (!given(s.file)) return 'Not kept (no settings file)';
      if (given(s.file_kept_as)) return 'Kept in ' + s.file + '; the damaged file is kept as ' + s.file_kept_as;
      return 'Kept in ' + s.file;
    }

    function say(text, bad) {
      message.textContent = text;
      message.classList.toggle('settings-problem', bad === true);
    }

    // Whole decimal numbers only; anything else is sent as text, which the
    // native side refuses with its own words.
    function number(text) {
      const t = text.trim();
      return /^-?\d+$/.test(t) ? Number(t) : t;
    }

    async function submit(target) {
      const args = { host: target.host.trim(), port: number(target.port), client_id: number(target.clientId) };
      save.disabled = true;
      try {
        const s = await invoke('set_connection', args);
        const keptNow = given(s.file_kept_as) && s.file_kept_as !== keptAs;
        fill(s);
        let said = 'Next connect: ' + s.endpoint + ', client id ' + s.client_id;
        if (given(s.file_error)) {
          said += ' (this run only: not saved: ' + s.file_error + ')';
        } else if (keptNow) {
          said += '; the damaged settings file was kept as ' + s.file_kept_as;
        }
        say(said, given(s.file_error));
        onSaved(s);
      } catch (err) {
        say(errorText(err), true);
      }
      save.disabled = false;
    }

    function open(on) {
      panel.hidden = !on;
      button.classList.toggle('open', on);
      button.setAttribute('aria-expanded', on ? 'true' : 'false');
      if (on) {
        say('', false);
        host.focus();
      }
    }

    for (const p of PRESETS) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'settings-preset';
      b.textContent = p.label + ' ' + p.host + ':' + p.port;
      b.addEventListener('click', () => {
        host.value = p.host;
        port.value = String(p.port);
        submit({ host: p.host, port: String(p.port), clientId: clientId.value });
      });
      presets.appendChild(b);
    }

    button.addEventListener('click', () => open(panel.hidden));
    // A click elsewhere on the page closes it, as a menu does.
    document.addEventListener('mousedown', (e) => {
      if (!panel.hidden && !panel.contains(e.target) && !button.contains(e.target)) open(false);
    });
    save.addEventListener('click', () => submit({ host: host.value, port: port.value, clientId: clientId.value }));
    panel.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        open(false);
        button.focus();
      } else if (e.key === 'Enter' && boxes.includes(e.target)) {
        submit({ host: host.value, port: port.value, clientId: clientId.value });
      }
    });

    return { fill, boxes };
  }

  dg.settings = { create };
})();
