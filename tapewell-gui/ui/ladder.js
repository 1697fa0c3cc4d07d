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
  // Replaced on every depth update; always the element currently in the document.
  let bookBody = document.getElementById('book-body');

  function exchangeName(entry) {
    return entry[0] ? String(entry[0]) : 'L1';
  }

  // Builds the whole ladder in a detached tbody and swaps it in with one
  // replacement, so one depth update costs one table layout.
  function render(bids, asks) {
    const body = document.createElement('tbody');
    body.id = 'book-body';
    const count = Math.max(bids.length, asks.length);
    for (let i = 0; i < count; i++) {
      const bid = bids[i];
      const ask = asks[i];
      const bidEntries = (bid && bid.exchanges) || [];
      const askEntries = (ask && ask.exchanges) || [];
      const subRows = Math.max(bidEntries.length, askEntries.length, 1);
      const levelClass = i % 2 === 0 ? 'level-even' : 'level-odd';
      for (let s = 0; s < subRows; s++) {
        const tr = document.createElement('tr');
        tr.className = levelClass;
        const b = bidEntries[s];
        const a = askEntries[s];
        cell(tr, b ? String(b[1]) : '', 'bid-size');
        cell(tr, b ? exchangeName(b) : '', null);
        cell(tr, bid && s === 0 ? fixed(bid.price, 4) : '', 'bid-price');
        cell(tr, '\u2502', null);
        cell(tr, ask && s === 0 ? fixed(ask.price, 4) : '', 'ask-price');
        cell(tr, a ? exchangeName(a) : '', null);
        cell(tr, a ? String(a[1]) : '', 'ask-size');
        body.appendChild(tr);
      }
    }
    bookBody.replaceWith(body);
    bookBody = body;
  }

  // The ladder, the top of book and the footer of one depth-update.
  function show(p) {
    render(p.bids || [], p.asks || []);
    tobBid.textContent = fixed(p.best_bid, 4);
    tobAsk.textContent = fixed(p.best_ask, 4);
    tobSpread.textContent = fixed(p.spread, 4);
    updateCount.textContent = 'Updates: ' + p.update_count;
    spreadDisplay.textContent = isNumber(p.spread) ? 'Spread: $' + p.spread.toFixed(4) : 'Spread: --';
  }

  // Nothing of a symbol: an empty ladder, "--" on top, a zero footer.
  function clear() {
    render([], []);
    tobBid.textContent = '--';
    tobAsk.textContent = '--';
    tobSpread.textContent = '--';
    updateCount.textContent = 'Updates: 0';
    spreadDisplay.textContent = 'Spread: --';
  }

  dg.ladder = { show, clear };
})();
