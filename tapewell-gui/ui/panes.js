'use strict';

// The borders between the ladder, the map and the tape: dragged with the
// pointer, they set the ladder's width (beside the Map) and the tape's, which
// the native side keeps in the settings (set_layout); a double click gives the
// pane back its own width. Until a border is dragged the panes keep the
// layout of styles.css. The widths are CSS variables on #main-content.
(function () {
  const dg = window.Depthglass;

  // The narrowest each pane may be dragged to (px); the map's is its CSS
  // min-width, the ladder's beside the Map too.
  const MIN = Object.freeze({ ladder: 300, map: 160, tape: 200, book: 200 });

  function create({ invoke, onError }) {
    const main = document.getElementById('main-content');
    const book = document.getElementById('book-container');
    const tapePanel = document.getElementById('tas-panel');
    const ladderBorder = document.getElementById('ladder-border');
    const tapeBorder = document.getElementById('tape-border');
    // The chosen widths; 0: the layout's own.
    const widths = { ladder: 0, tape: 0 };

    function show() {
      for (const [key, name] of [['ladder', '--ladder-width'], ['tape', '--tape-width']]) {
        if (widths[key] > 0) main.style.setProperty(name, widths[key] + 'px');
        else main.style.removeProperty(name);
      }
    }

    function validWidth(value) {
      return Number.isInteger(value) && value >= 100 && value <= 16384 ? value : 0;
    }

    // The kept widths, from get_settings' `window`.
    function apply(window) {
      if (window === null || typeof window !== 'object') return;
      widths.ladder = validWidth(window.ladder_width);
      widths.tape = validWidth(window.tape_width);
      show();
    }

    function save() {
      Promise.resolve(invoke('set_layout', { ladder_width: widths.ladder, tape_width: widths.tape }))
        .catch((err) => onError('set_layout', err));
    }

    function withMap() {
      return main.classList.contains('with-map');
    }

    // The width `key`'s pane gets with the pointer moved by `dx` from where
    // the drag began at width `from`, kept inside what leaves the other panes
    // their minimum.
    function widthAfter(key, from, dx) {
      const area = main.getBoundingClientRect().width;
      if (key === 'ladder') {
        const max = area - tapePanel.getBoundingClientRect().width - MIN.map;
        return Math.round(Math.max(MIN.ladder, Math.min(from + dx, max)));
      }
      const others = withMap() ? book.getBoundingClientRect().width + MIN.map : MIN.book;
      return Math.round(Math.max(MIN.tape, Math.min(from - dx, area - others)));
    }

    function attach(border, key) {
      const pane = key === 'ladder' ? book : tapePanel;
      let dragging = false;
      let startX = 0;
      let startWidth = 0;
      border.addEventListener('pointerdown', (e) => {
        if (e.button !== 0) return;
        e.preventDefault();
        dragging = true;
        startX = e.clientX;
        startWidth = pane.getBoundingClientRect().width;
        if (typeof border.setPointerCapture === 'function' && e.pointerId !== undefined) {
          border.setPointerCapture(e.pointerId);
        }
        border.classList.add('dragging');
      });
      border.addEventListener('pointermove', (e) => {
        if (!dragging) return;
        widths[key] = widthAfter(key, startWidth, e.clientX - startX);
        show();
      });
      const end = () => {
        if (!dragging) return;
        dragging = false;
        border.classList.remove('dragging');
        save();
      };
      border.addEventListener('pointerup', end);
      border.addEventListener('pointercancel', end);
      border.addEventListener('dblclick', () => {
        widths[key] = 0;
        show();
        save();
      });
    }

    attach(ladderBorder, 'ladder');
    attach(tapeBorder, 'tape');
    return { apply, widths: () => ({ ...widths }) };
  }

  dg.panes = { create, MIN };
})();
