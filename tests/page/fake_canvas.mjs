// A drawing surface with the interface of the page's heatmap-surface.js,
// kept as a grid of colour texts (null: transparent), so tests can read
// back what was drawn where. Circles colour the pixels whose centres lie
// inside them; texts are only recorded. Every call is counted in `ops`.
export function fakeSurface() {
  let width = 0;
  let height = 0;
  let pixels = [];
  let clip = null;  // { x0, y0, x1, y1 } inside withClip
  const inside = (c, r) => !clip || (c >= clip.x0 && c < clip.x1 && r >= clip.y0 && r < clip.y1);
  const surface = {
    ops: [],
    texts: [],
    get width() {
      return width;
    },
    get height() {
      return height;
    },
    resize(w, h) {
      width = w;
      height = h;
      pixels = Array.from({ length: h }, () => new Array(w).fill(null));
      surface.ops.push(['resize', w, h]);
    },
    clear(color) {
      for (const row of pixels) row.fill(color || null);
      surface.texts = [];
      surface.ops.push(['clear', color]);
    },
    fillRect(x, y, w, h, color) {
      surface.ops.push(['fillRect', x, y, w, h, color]);
      const x0 = Math.max(0, Math.floor(x));
      const y0 = Math.max(0, Math.floor(y));
      const x1 = Math.min(width, Math.floor(x + w));
      const y1 = Math.min(height, Math.floor(y + h));
      for (let r = y0; r < y1; r++) for (let c = x0; c < x1; c++) if (inside(c, r)) pixels[r][c] = color;
    },
    clearRect(x, y, w, h) {
      surface.ops.push(['clearRect', x, y, w, h]);
      const x0 = Math.max(0, Math.floor(x));
      const y0 = Math.max(0, Math.floor(y));
      const x1 = Math.min(width, Math.floor(x + w));
      const y1 = Math.min(height, Math.floor(y + h));
      for (let r = y0; r < y1; r++) for (let c = x0; c < x1; c++) if (inside(c, r)) pixels[r][c] = null;
    },
    withClip(x, y, w, h, fn) {
      surface.ops.push(['withClip', x, y, w, h]);
      const outer = clip;
      clip = { x0: Math.floor(x), y0: Math.floor(y), x1: Math.floor(x + w), y1: Math.floor(y + h) };
      try {
        fn();
      } finally {
        clip = outer;
      }
    },
    shift(dx) {
      surface.ops.push(['shift', dx]);
      for (const row of pixels) {
        const moved = new Array(width).fill(null);
        for (let c = 0; c < width; c++) {
          const to = c + dx;
          if (to >= 0 && to < width) moved[to] = row[c];
        }
        row.splice(0, width, ...moved);
      }
    },
    circle(x, y, r, fill, edge) {
      surface.ops.push(['circle', x, y, r, fill, edge]);
      for (let row = Math.max(0, Math.floor(y - r)); row < Math.min(height, Math.ceil(y + r)); row++) {
        for (let c = Math.max(0, Math.floor(x - r)); c < Math.min(width, Math.ceil(x + r)); c++) {
          if ((c + 0.5 - x) ** 2 + (row + 0.5 - y) ** 2 <= r * r && inside(c, row)) pixels[row][c] = fill;
        }
      }
    },
    text(s, x, y, color, align) {
      surface.ops.push(['text', s, x, y, color, align]);
      surface.texts.push({ s, x, y, color });
    },
    pixel(x, y) {
      return pixels[y][x];
    },
    // A copy of the grid, for comparing two drawings.
    snapshot() {
      return pixels.map((row) => row.slice());
    },
  };
  return surface;
}
