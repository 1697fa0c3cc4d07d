'use strict';

// Shared helpers of the page's scripts: the page's namespace, number
// formatting and table cells. Loaded first; every other script adds its part
// to window.Depthglass and main.js wires them together.
(function () {
  const dg = (window.Depthglass = {});

  // Fixed-point with exactly `digits` decimals. toFixed rounds the exact binary
  // value to nearest, halves away from zero, which is the rounding we want.
  // Non-finite floats arrive as null and are shown as "--".
  function fixed(value, digits) {
    return typeof value === 'number' && Number.isFinite(value) ? value.toFixed(digits) : '--';
  }

  function isNumber(value) {
    return typeof value === 'number' && Number.isFinite(value);
  }

  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
  }

  // Appends a cell; network text goes in through textContent only.
  function cell(row, text, cls) {
    const td = document.createElement('td');
    if (text !== '') td.textContent = text;
    if (cls) td.className = cls;
    row.appendChild(td);
    return td;
  }

  dg.format = { fixed, isNumber, errorText, cell };
})();
