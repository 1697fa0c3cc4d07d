'use strict';

// The link to TWS's colour-grouped windows, in the toolbar: a chip in the
// colour of the group followed (a neutral outline when off) that opens the
// list of groups TWS gave, most used first, with "Off" above them; a pick is
// sent as set_link_group. The native side decides and reports: the chip draws
// what the link-group event (or get_state's `link`) says, never what was
// picked. IB Gateway has no windows and so an empty list: the chip says so.
// Before a connection has asked TWS, the list offers the seven groups in
// order, so a group can be chosen ahead of the connect.
(function () {
  const dg = window.Depthglass;
  const { errorText } = dg.format;

  const GROUPS = [1, 2, 3, 4, 5, 6, 7];
  // One colour per group, told apart at a glance on the dark toolbar; the
  // chip and the list's swatches take them.
  const COLOURS = {
    1: '#8a5cf6',
    2: '#2fbf4a',
    3: '#f08c1c',
    4: '#e5484d',
    5: '#3b82f6',
    6: '#14b8b8',
    7: '#e8d21d',
  };
  const GATEWAY_TEXT = 'no groups (IB Gateway)';

  function validGroup(g) {
    return Number.isInteger(g) && g >= 1 && g <= 7;
  }

  // The link as the native side reports it; anything malformed reads as off.
  function linkOf(p) {
    const o = p !== null && typeof p === 'object' ? p : {};
    return {
      group: validGroup(o.group) ? o.group : 0,
      lead: o.lead === true,
      groups: Array.isArray(o.groups) ? o.groups.filter(validGroup) : null,
      notice: typeof o.notice === 'string' && o.notice !== '' ? o.notice : null,
    };
  }

  // onNotice(text or null): the group's notice changed ("TWS group 3: not a stock").
  function create({ invoke, onNotice }) {
    const chip = document.getElementById('link-chip');
    const menu = document.getElementById('link-menu');
    let link = linkOf(null);

    function chipTitle() {
      if (link.groups !== null && link.groups.length === 0) {
        return 'TWS group: none to follow, IB Gateway has no display groups';
      }
      if (link.group === 0) return 'Follow a TWS group (off)';
      let title = 'Follows TWS group ' + link.group;
      if (link.lead) title += ' and sets it to the symbol typed here';
      if (link.notice !== null) title += '\n' + link.notice;
      return title;
    }

    function drawChip() {
      chip.textContent = link.group === 0 ? 'Link' : 'Link ' + link.group;
      chip.dataset.group = String(link.group);
      chip.style.background = link.group === 0 ? '' : COLOURS[link.group];
      chip.style.borderColor = link.group === 0 ? '' : COLOURS[link.group];
      chip.classList.toggle('linked', link.group !== 0);
      chip.classList.toggle('no-groups', link.groups !== null && link.groups.length === 0);
      chip.title = chipTitle();
    }

    function entry(text, group, enabled) {
      const item = document.createElement('button');
      item.type = 'button';
      item.className = 'link-item';
      item.setAttribute('role', 'menuitemradio');
      item.setAttribute('aria-checked', group === link.group ? 'true' : 'false');
      if (group !== null) item.dataset.group = String(group);
      const swatch = document.createElement('span');
      swatch.className = 'link-swatch';
      if (group !== null && group !== 0) swatch.style.background = COLOURS[group];
      item.appendChild(swatch);
      item.appendChild(document.createTextNode(text));
      item.disabled = !enabled;
      if (enabled) item.addEventListener('click', () => pick(group));
      return item;
    }

    function drawMenu() {
      menu.replaceChildren();
      menu.appendChild(entry('Off', 0, true));
      if (link.groups !== null && link.groups.length === 0) {
        menu.appendChild(entry(GATEWAY_TEXT, null, false));
      } else {
        for (const g of link.groups !== null ? link.groups : GROUPS) menu.appendChild(entry('Group ' + g, g, true));
      }
    }

    function open(on) {
      if (on) drawMenu();
      menu.hidden = !on;
      chip.classList.toggle('open', on);
      chip.setAttribute('aria-expanded', on ? 'true' : 'false');
      if (on) {
        const current = menu.querySelector('.link-item[aria-checked="true"]') || menu.querySelector('.link-item');
        if (current) current.focus();
      }
    }

    async function pick(group) {
      open(false);
      chip.focus();
      try {
        await invoke('set_link_group', { group });
      } catch (err) {
        console.error('set_link_group failed:', errorText(err));
      }
    }

    // A link-group event or get_state's `link`.
    function show(p) {
      const before = link.notice;
      link = linkOf(p);
      drawChip();
      if (!menu.hidden) drawMenu();
      if (link.notice !== before) onNotice(link.notice);
    }

    chip.addEventListener('click', () => open(menu.hidden));
    // A click elsewhere on the page closes it, as a menu does.
    document.addEventListener('mousedown', (e) => {
      if (!menu.hidden && !menu.contains(e.target) && !chip.contains(e.target)) open(false);
    });
    menu.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        open(false);
        chip.focus();
      } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        const items = [...menu.querySelectorAll('.link-item:not([disabled])')];
        const at = items.indexOf(document.activeElement);
        const next = items[(at + (e.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length];
        if (next) next.focus();
      }
    });
    drawChip();

    return { show, colour: (g) => COLOURS[g] || null };
  }

  dg.link = { create };
})();
