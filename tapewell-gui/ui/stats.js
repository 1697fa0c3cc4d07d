'use strict';

// The stats bar: pressure, its z-score, the cumulative delta, the tick
// counts and the volume delta (buy volume minus sell volume) of a
// depth-update, each coloured bull or bear past its threshold.
(function () {
  const dg = window.Depthglass;
  const { fixed, isNumber } = dg.format;

  const statPressure = document.getElementById('stat-pressure');
  const statZscore = document.getElementById('stat-zscore');
  const statDelta = document.getElementById('stat-delta');
  const statTicks = document.getElementById('stat-ticks');
  const statVolDelta = document.getElementById('stat-voldelta');

  // Only what changed is written: an equal text or class written again
  // still makes the engine repaint the element (see bench/README.md, what a
  // frame repaints).
  function setStat(el, text, cls) {
    const className = cls ? 'stat-value ' + cls : 'stat-value';
    if (el.textContent !== text) el.textContent = text;
    if (el.className !== className) el.className = className;
  }

  function reset() {
    setStat(statPressure, '--', null);
    setStat(statZscore, '--', null);
    setStat(statDelta, '--', null);
    setStat(statTicks, '--', null);
    setStat(statVolDelta, '--', null);
  }

  function show(p) {
    const pressure = p.pressure;
    let cls = null;
    if (isNumber(pressure)) {
      if (pressure > 1.05) cls = 'stat-bull';
      else if (pressure < 0.95) cls = 'stat-bear';
    }
    setStat(statPressure, fixed(pressure, 2), cls);

    const z = p.pressure_z;
    if (isNumber(z)) {
      cls = z > 1 ? 'stat-bull' : z < -1 ? 'stat-bear' : null;
      setStat(statZscore, (z >= 0 ? '+' : '') + z.toFixed(2), cls);
    } else {
      setStat(statZscore, '--', null);
    }

    const delta = p.cumulative_delta;
    if (isNumber(delta)) {
      cls = delta > 0.5 ? 'stat-bull' : delta < -0.5 ? 'stat-bear' : null;
      setStat(statDelta, (delta >= 0 ? '+' : '') + delta.toFixed(1), cls);
    } else {
      setStat(statDelta, '--', null);
    }

    const up = p.upticks;
    const down = p.downticks;
    cls = up > down + 2 ? 'stat-bull' : down > up + 2 ? 'stat-bear' : null;
    setStat(statTicks, '\u2191' + up + ' \u2193' + down, cls);

    // Shares, a plain integer with its sign; absent from older payloads.
    const vd = p.vol_delta;
    if (isNumber(vd)) {
      setStat(statVolDelta, (vd > 0 ? '+' : '') + String(vd), vd > 0 ? 'stat-bull' : vd < 0 ? 'stat-bear' : null);
    } else {
      setStat(statVolDelta, '--', null);
    }
  }

  dg.stats = { show, reset };
})();
