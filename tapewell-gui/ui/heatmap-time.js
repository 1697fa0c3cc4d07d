'use strict';

// The heatmap's clock: the time steps of the map (ms per pixel column), the
// time zone its times are read in (the exchange's, from the contract, or
// the machine's own) and the round times its axis is labelled at. No
// drawing here: heatmap-view.js draws the labels this file chooses.
(function () {
  const dg = window.Depthglass;

  // ms per pixel column, finest first: the native side's steps.
  const STEPS = [100, 250, 500, 1000, 2000, 5000, 10000, 30000, 60000];
  // The zone of US stocks when the contract names none the page can use.
  const DEFAULT_ZONE = 'America/New_York';
  // Label intervals, shortest first; the axis takes the first that leaves
  // at least MIN_LABEL_PX between two labels.
  const INTERVALS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400]
    .map((s) => s * 1000);
  const MIN_LABEL_PX = 56;

  function twoDigits(n) {
    return String(n).padStart(2, '0');
  }

  // A clock in one zone: `zone` an IANA name, or null for the machine's own.
  // A name the page's Intl does not know falls back to DEFAULT_ZONE.
  class MapClock {
    constructor(zone) {
      this.zone = null;
      this.parts = null;
      this.cache = new Map();  // hour (ms / 3.6e6) -> offset in ms
      if (zone) this.setZone(zone);
    }

    setZone(zone) {
      this.cache.clear();
      this.zone = null;
      this.parts = null;
      if (!zone) return;
      for (const name of [zone, DEFAULT_ZONE]) {
        try {
          this.parts = new Intl.DateTimeFormat('en-US', {
            timeZone: name, hourCycle: 'h23', year: 'numeric', month: 'numeric', day: 'numeric',
            hour: 'numeric', minute: 'numeric', second: 'numeric',
          });
          this.zone = name;
          return;
        } catch (err) {
          void err;  // not a zone this page knows: the next name
        }
      }
    }

    // How far the zone's wall clock is ahead of UTC at `ms`, in ms.
    offset(ms) {
      if (!this.parts) return -new Date(ms).getTimezoneOffset() * 60000;
      const hour = Math.floor(ms / 3600000);
      let off = this.cache.get(hour);
      if (off === undefined) {
        const p = {};
        for (const { type, value } of this.parts.formatToParts(new Date(hour * 3600000))) p[type] = Number(value);
        off = Date.UTC(p.year, p.month - 1, p.day, p.hour, p.minute, p.second) - hour * 3600000;
        if (this.cache.size > 512) this.cache.clear();
        this.cache.set(hour, off);
      }
      return off;
    }

    // The wall-clock fields at `ms`: { h, m, s, tenth }.
    fields(ms) {
      const wall = ms + this.offset(ms);
      const day = ((wall % 86400000) + 86400000) % 86400000;
      return {
        h: Math.floor(day / 3600000),
        m: Math.floor(day / 60000) % 60,
        s: Math.floor(day / 1000) % 60,
        tenth: Math.floor(day / 100) % 10,
      };
    }

    // HH:MM:SS.t (the hover text).
    text(ms) {
      const f = this.fields(ms);
      return twoDigits(f.h) + ':' + twoDigits(f.m) + ':' + twoDigits(f.s) + '.' + f.tenth;
    }

    // HH:MM, or HH:MM:SS when `seconds`.
    label(ms, seconds) {
      const f = this.fields(ms);
      return twoDigits(f.h) + ':' + twoDigits(f.m) + (seconds ? ':' + twoDigits(f.s) : '');
    }

    // The round times in [from, to] for an axis at `stepMs` per pixel:
    // [{ time, text }], on multiples of the interval in the zone's wall clock.
    labels(from, to, stepMs) {
      let interval = INTERVALS[INTERVALS.length - 1];
      for (const iv of INTERVALS) {
        if (iv / stepMs >= MIN_LABEL_PX) {
          interval = iv;
          break;
        }
      }
      const seconds = interval < 60000;
      const out = [];
      const off = this.offset(from);
      let wall = Math.ceil((from + off) / interval) * interval;
      for (let n = 0; n < 200; n++, wall += interval) {
        // The zone's offset where the label falls (a change of summer time
        // inside the span moves the labels after it with the wall clock).
        const t = wall - this.offset(wall - off);
        if (t > to) break;
        if (t >= from) out.push({ time: t, text: this.label(t, seconds) });
      }
      return out;
    }
  }

  // The step before (-1) or after (+1) `stepMs`, staying in range.
  function stepBy(stepMs, by) {
    const i = STEPS.indexOf(stepMs);
    const at = i < 0 ? 0 : i;
    return STEPS[Math.max(0, Math.min(STEPS.length - 1, at + by))];
  }

  dg.heatmapTime = { STEPS, DEFAULT_ZONE, MapClock, stepBy, INTERVALS };
})();
