'use strict';

// Alerts on the page: the bell button and its list of rules (add, edit,
// delete, the switches of the desktop notification and the sound, mute
// all), the banner of each firing, and the menu of a right-click on a
// ladder price or the map (a price or a liquidity alert at that price). The
// rules are checked and evaluated natively (add_alert, get_alerts,
// remove_alert, set_alert_delivery); the page shows what the native side
// answers, its errors included, and never evaluates a rule itself. Texts
// reach the document through textContent only.
(function () {
  const dg = window.Depthglass;
  const { errorText } = dg.format;

  // How long a banner stays, ms (a click dismisses it sooner).
  const BANNER_MS = 8000;
  // The size a right-click's liquidity alert starts with.
  const DEFAULT_LIQUIDITY = 5000;

  const TEMPLATES = {
    price: { kind: 'price', source: 'last', above: 100 },
    large_print: { kind: 'large_print', min_size: 10000, side: 'any' },
    liquidity: { kind: 'liquidity', side: 'bid', price: 100, min_size: DEFAULT_LIQUIDITY, on: 'pull' },
    imbalance: { kind: 'imbalance', above: 3, for_s: 5 },
    feed: { kind: 'feed', for_s: 30 },
    halt: { kind: 'halt' },
  };

  // A rule in words, for its row in the list.
  function describe(rule) {
    const note = typeof rule.note === 'string' && rule.note !== '' ? ' \u2014 ' + rule.note : '';
    switch (rule.kind) {
      case 'price': {
        const dir = 'above' in rule ? 'above ' + rule.above : 'below ' + rule.below;
        return rule.source + ' ' + dir + note;
      }
      case 'large_print':
        return 'print \u2265 ' + rule.min_size + (rule.side !== 'any' ? ' ' + rule.side : '') + note;
      case 'liquidity':
        return rule.min_size + ' ' + (rule.on === 'pull' ? 'pulled from ' : 'added to ') + rule.side +
          (typeof rule.price === 'number' ? ' at ' + rule.price : '') + note;
      case 'imbalance': {
        const dir = 'above' in rule ? '> ' + rule.above : '< ' + rule.below;
        return 'pressure ' + dir + ' for ' + rule.for_s + ' s' + note;
      }
      case 'feed':
        return 'feed down ' + rule.for_s + ' s' + note;
      case 'halt':
        return 'halt / resumption' + note;
      default:
        return JSON.stringify(rule);
    }
  }

  function create({ invoke, onAlertShown }) {
    const bell = document.getElementById('alerts-btn');
    const count = document.getElementById('alerts-count');
    const panel = document.getElementById('alerts-panel');
    const list = document.getElementById('alerts-list');
    const kindSelect = document.getElementById('alerts-kind');
    const ruleBox = document.getElementById('alerts-rule');
    const addBtn = document.getElementById('alerts-add');
    const message = document.getElementById('alerts-message');
    const notifyBox = document.getElementById('alerts-notify');
    const soundBox = document.getElementById('alerts-sound');
    const muteBox = document.getElementById('alerts-mute');
    const banner = document.getElementById('alert-banner');
    const menu = document.getElementById('alert-menu');

    let rules = [];
    let editing = null;  // the id of the rule in the box, when editing one
    let unseen = 0;
    let bannerTimer = null;

    function say(text, isError) {
      message.textContent = text;
      message.classList.toggle('error', isError === true);
    }

    function drawList() {
      const rows = document.createDocumentFragment();
      for (const { id, rule } of rules) {
        const row = document.createElement('div');
        row.className = 'alerts-row';
        row.dataset.id = String(id);
        const text = document.createElement('span');
        text.className = 'alerts-text';
        text.textContent = describe(rule);
        text.title = JSON.stringify(rule);
        const edit = document.createElement('button');
        edit.type = 'button';
        edit.textContent = 'Edit';
        edit.addEventListener('click', () => {
          editing = id;
          ruleBox.value = JSON.stringify(rule);
          addBtn.textContent = 'Save';
          say('Editing rule ' + id, false);
        });
        const del = document.createElement('button');
        del.type = 'button';
        del.textContent = 'Delete';
        del.className = 'alerts-delete';
        del.addEventListener('click', () => remove(id));
        row.append(text, edit, del);
        rows.appendChild(row);
      }
      if (rules.length === 0) {
        const empty = document.createElement('div');
        empty.className = 'alerts-empty';
        empty.textContent = 'No alert rules';
        rows.appendChild(empty);
      }
      list.replaceChildren(rows);
    }

    async function refresh() {
      try {
        const answer = await invoke('get_alerts', {});
        rules = Array.isArray(answer.rules) ? answer.rules : [];
        notifyBox.checked = answer.notify !== false;
        soundBox.checked = answer.sound !== false;
        muteBox.checked = answer.muted === true;
        bell.classList.toggle('muted', muteBox.checked);
        drawList();
      } catch (err) {
        say('Cannot read the alert rules: ' + errorText(err), true);
      }
    }

    // Adds `rule` (an object); editing: the new one first, then the old one
    // goes, so a rule that does not check leaves the old one in place.
    async function add(rule) {
      try {
        const answer = await invoke('add_alert', { rule });
        if (editing !== null) {
          await invoke('remove_alert', { id: editing });
          say('Rule ' + editing + ' is now rule ' + answer.id, false);
        } else {
          say('Added rule ' + answer.id, false);
        }
        editing = null;
        addBtn.textContent = 'Add';
        await refresh();
        return true;
      } catch (err) {
        say(errorText(err), true);
        return false;
      }
    }

    async function remove(id) {
      try {
        await invoke('remove_alert', { id });
        if (editing === id) {
          editing = null;
          addBtn.textContent = 'Add';
        }
        say('Deleted rule ' + id, false);
      } catch (err) {
        say(errorText(err), true);
      }
      await refresh();
    }

    function addFromBox() {
      let rule;
      try {
        rule = JSON.parse(ruleBox.value);
      } catch (err) {
        say('The rule is not valid JSON', true);
        return;
      }
      add(rule);
    }

    function sendDelivery() {
      bell.classList.toggle('muted', muteBox.checked);
      Promise.resolve(invoke('set_alert_delivery', {
        notify: notifyBox.checked, sound: soundBox.checked, muted: muteBox.checked,
      })).catch((err) => say(errorText(err), true));
    }

    function open(on) {
      panel.hidden = !on;
      bell.setAttribute('aria-expanded', on ? 'true' : 'false');
      if (on) {
        unseen = 0;
        count.hidden = true;
        refresh();
      }
    }

    // --- a firing ---------------------------------------------------------------

    function onAlert(p) {
      if (p === null || typeof p !== 'object') return;
      const text = typeof p.text === 'string' ? p.text : '';
      banner.replaceChildren();
      const time = document.createElement('span');
      time.className = 'alert-time';
      time.textContent = typeof p.time === 'string' ? p.time : '';
      const body = document.createElement('span');
      body.textContent = text;
      banner.append(time, body);
      banner.className = 'alert-' + (typeof p.kind === 'string' ? p.kind : 'other');
      banner.hidden = false;
      if (bannerTimer !== null) clearTimeout(bannerTimer);
      bannerTimer = setTimeout(() => {
        banner.hidden = true;
        bannerTimer = null;
      }, BANNER_MS);
      if (panel.hidden) {
        unseen += 1;
        count.textContent = unseen > 99 ? '99+' : String(unseen);
        count.hidden = false;
      }
      if (onAlertShown) onAlertShown(p);
    }

    // --- the right-click menu -------------------------------------------------------

    function closeMenu() {
      menu.hidden = true;
      menu.replaceChildren();
    }

    // A menu at (x, y) for `price` (a number): the last price crossing it
    // (above when it is over `reference`, else below), and liquidity on
    // `side` at it.
    function openMenu(x, y, price, side, reference) {
      if (typeof price !== 'number' || !Number.isFinite(price) || price <= 0) return;
      const above = typeof reference === 'number' ? price >= reference : true;
      const items = [
        ['Alert when the last price goes ' + (above ? 'above ' : 'below ') + price,
          above ? { kind: 'price', source: 'last', above: price } : { kind: 'price', source: 'last', below: price }],
        ['Alert when ' + DEFAULT_LIQUIDITY + '+ shares are pulled from the ' + side + ' at ' + price,
          { kind: 'liquidity', side, price, min_size: DEFAULT_LIQUIDITY, on: 'pull' }],
        ['Alert when ' + DEFAULT_LIQUIDITY + '+ shares are added to the ' + side + ' at ' + price,
          { kind: 'liquidity', side, price, min_size: DEFAULT_LIQUIDITY, on: 'appear' }],
      ];
      menu.replaceChildren();
      for (const [label, rule] of items) {
        const item = document.createElement('button');
        item.type = 'button';
        item.className = 'alert-menu-item';
        item.textContent = label;
        item.addEventListener('click', async () => {
          closeMenu();
          const added = await add(rule);
          if (added) flash('Alert added: ' + label.replace(/^Alert when /, ''));
          else open(true);
        });
        menu.appendChild(item);
      }
      menu.style.left = Math.max(0, Math.min(x, window.innerWidth - 360)) + 'px';
      menu.style.top = Math.max(0, Math.min(y, window.innerHeight - 90)) + 'px';
      menu.hidden = false;
    }

    // A short confirmation in the banner's place.
    function flash(text) {
      banner.replaceChildren();
      banner.textContent = text;
      banner.className = 'alert-info';
      banner.hidden = false;
      if (bannerTimer !== null) clearTimeout(bannerTimer);
      bannerTimer = setTimeout(() => {
        banner.hidden = true;
        bannerTimer = null;
      }, 3000);
    }

    bell.addEventListener('click', () => open(panel.hidden));
    addBtn.addEventListener('click', addFromBox);
    kindSelect.addEventListener('change', () => {
      const t = TEMPLATES[kindSelect.value];
      if (t) ruleBox.value = JSON.stringify(t);
      editing = null;
      addBtn.textContent = 'Add';
    });
    for (const box of [notifyBox, soundBox, muteBox]) box.addEventListener('change', sendDelivery);
    banner.addEventListener('click', () => {
      banner.hidden = true;
    });
    document.addEventListener('click', (e) => {
      if (!menu.hidden && !menu.contains(e.target)) closeMenu();
    });
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        closeMenu();
        if (!panel.hidden) open(false);
      }
    });
    ruleBox.value = JSON.stringify(TEMPLATES.large_print);

    return { onAlert, openMenu, closeMenu, refresh, open, boxes: [ruleBox], get rules() { return rules; } };
  }

  dg.alerts = { create, describe };
})();
