'use strict';

// The ladder: one row per exchange entry of each level, bids on the left and
// asks on the right, under the top-of-book row; the footer's spread and
// update count.
(function () {
  const dg = window.Depthglass;
  const { fixed, isNumber, cell } = dg.format;

  const tobBid = document.getElementById('tob-bid');
  const tobSpread = document.getElementById('tob-spread');
  const tobAsk = document.getElementById('tob-ask');
  const spreadDisplay = document.getElementById('spread-display');
  const updateCount = document.getElementById('update-count');
  const bookBody = document.getElementById('book-body');

  // The cell classes of a ladder row, left to right; they never change.
  const CELL_CLASSES = ['bid-size', null, 'bid-price', null, 'ask-price', null, 'ask-size'];
  const SEPARATOR = '\u2502';

  // The rows in the document, top first, each with its cells and the texts
  // they show, so an update touches only what changed: a depth-update
  // usually changes a few sizes, and rewriting every cell of a 150-row
  // ladder would make the engine lay out all of its text again.
  const rows = [];

  function exchangeName(entry) {
    return entry[0] ? String(entry[0]) : 'L1';
  }

  function newRow() {
    const tr = document.createElement('tr');
    const cells = CELL_CLASSES.map((cls, c) => cell(tr, c === 3 ? SEPARATOR : '', cls));
    const texts = ['', '', '', SEPARATOR, '', '', ''];
    return { tr, cells, texts, cls: '' };
  }

  function setRow(row, cls, texts) {
    if (row.cls !== cls) {
      row.tr.className = cls;
      row.cls = cls;
    }
    for (let c = 0; c < 7; c++) {
      if (row.texts[c] !== texts[c]) {
        row.cells[c].textContent = texts[c];
        row.texts[c] = texts[c];
      }
    }
  }

  // Brings book-body to the rows of `bids` and `asks`: one row per exchange
  // entry of each level pair, the level's price on its first row, all rows
  // of a level shaded alike (level-even, level-odd). Rows are kept and
  // rewritten in place; new ones are appended in one insertion, surplus
  // ones removed from the end.
  function render(bids, asks) {
    const count = Math.max(bids.length, asks.length);
    const texts = ['', '', '', SEPARATOR, '', '', ''];
    const added = document.createDocumentFragment();
    let r = 0;
    for (let i = 0; i < count; i++) {
      const bid = bids[i];
      const ask = asks[i];
      const bidEntries = (bid && bid.exchanges) || [];
      const askEntries = (ask && ask.exchanges) || [];
      const subRows = Math.max(bidEntries.length, askEntries.length, 1);
      const levelClass = i % 2 === 0 ? 'level-even' : 'level-odd';
      for (let s = 0; s < subRows; s++, r++) {
        const b = bidEntries[s];
        const a = askEntries[s];
        texts[0] = b ? String(b[1]) : '';
        texts[1] = b ? exchangeName(b) : '';
        texts[2] = bid && s === 0 ? fixed(bid.price, 4) : '';
        texts[4] = ask && s === 0 ? fixed(ask.price, 4) : '';
        texts[5] = a ? exchangeName(a) : '';
        texts[6] = a ? String(a[1]) : '';
        if (r === rows.length) {
          rows.push(newRow());
          added.appendChild(rows[r].tr);
        }
        setRow(rows[r], levelClass, texts);
      }
    }
    if (added.firstChild) bookBody.appendChild(added);
    while (rows.length > r) rows.pop().tr.remove();
  }

  // Writes `text` only when it differs: the same text written again still
  // makes the engine repaint the element.
  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  // The ladder, the top of book and the footer of one depth-update.
  function show(p) {
    render(p.bids || [], p.asks || []);
    setText(tobBid, fixed(p.best_bid, 4));
    setText(tobAsk, fixed(p.best_ask, 4));
    setText(tobSpread, fixed(p.spread, 4));
    setText(updateCount, 'Updates: ' + p.update_count);
    setText(spreadDisplay, isNumber(p.spread) ? 'Spread: $' + p.spread.toFixed(4) : 'Spread: --');
  }

  // Nothing of a symbol: an empty ladder, "--" on top, a zero footer.
  function clear() {
    render([], []);
    setText(tobBid, '--');
    setText(tobAsk, '--');
    setText(tobSpread, '--');
    setText(updateCount, 'Updates: 0');
    setText(spreadDisplay, 'Spread: --');
  }

  dg.ladder = { show, clear };
})();
