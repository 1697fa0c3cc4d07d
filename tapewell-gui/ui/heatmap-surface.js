'use strict';

// The drawing surface the heatmap draws on: a small interface over a 2D
// canvas, so the drawing logic can be tested against a fake one. Methods
// (pixels, colours as CSS texts):
//   resize(width, height)       new size; the content is cleared
//   clear(color)                everything to `color`, or transparent when null
//   fillRect(x, y, w, h, color)
//   shift(dx)                   moves the content dx pixels to the right
//                               (left when negative); the strip it leaves is
//                               transparent
//   circle(x, y, r, fill, edge) a filled disc with a 1 px edge
//   text(s, x, y, color, align) one line, vertically centred on y
//   clearRect(x, y, w, h)       that rectangle to transparent
//   withClip(x, y, w, h, fn)    runs fn with drawing limited to the rectangle
(function () {
  const dg = window.Depthglass;

  const FONT = '11px Consolas, "Courier New", monospace';

  function canvasSurface(canvas) {
    const ctx = canvas.getContext('2d', { alpha: true });
    if (!ctx) throw new Error('the heatmap canvas has no 2D context');
    return {
      canvas,
      resize(width, height) {
        canvas.width = width;
        canvas.height = height;
        canvas.style.width = width + 'px';
        canvas.style.height = height + 'px';
      },
      clear(color) {
        if (color) {
          ctx.fillStyle = color;
          ctx.fillRect(0, 0, canvas.width, canvas.height);
        } else {
          ctx.clearRect(0, 0, canvas.width, canvas.height);
        }
      },
      fillRect(x, y, w, h, color) {
        ctx.fillStyle = color;
        ctx.fillRect(x, y, w, h);
      },
      shift(dx) {
        ctx.save();
        ctx.globalCompositeOperation = 'copy';
        ctx.drawImage(canvas, dx, 0);
        ctx.restore();
      },
      circle(x, y, r, fill, edge) {
        ctx.beginPath();
        ctx.arc(x, y, r, 0, 2 * Math.PI);
        ctx.fillStyle = fill;
        ctx.fill();
        if (edge) {
          ctx.lineWidth = 1;
          ctx.strokeStyle = edge;
          ctx.stroke();
        }
      },
      clearRect(x, y, w, h) {
        ctx.clearRect(x, y, w, h);
      },
      withClip(x, y, w, h, fn) {
        ctx.save();
        ctx.beginPath();
        ctx.rect(x, y, w, h);
        ctx.clip();
        try {
          fn();
        } finally {
          ctx.restore();
        }
      },
      text(s, x, y, color, align) {
        ctx.font = FONT;
        ctx.textBaseline = 'middle';
        ctx.textAlign = align || 'left';
        ctx.fillStyle = color;
        ctx.fillText(s, x, y);
      },
    };
  }

  dg.heatmapSurface = { canvasSurface };
})();
