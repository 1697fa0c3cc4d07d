// Depth slider, +/- keys, Ctrl+W, the always-on-top box, and the document itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, indexHtml, pageScripts } from './harness.mjs';

function blurSymbolBox(page) {
  page.$('symbol-input').blur();
  assert.equal(page.document.activeElement, page.document.body);
}

test('slider: every input event shows and sends the depth', async () => {
  const page = await loadPage();
  const slider = page.$('depth-slider');
  for (const value of ['8', '9', '3']) {
    slider.value = value;
    slider.dispatchEvent(new page.window.Event('input', { bubbles: true }));
  }
  assert.deepEqual(page.sent('set_depth').map((c) => c.args), [{ depth: 8 }, { depth: 9 }, { depth: 3 }]);
  assert.equal(page.text('depth-value'), '3');
});

test('keys: + = and - step the depth within 1 to 50', async () => {
  // [start depth, key, expected slider value, expected set_depth or null]
  const cases = [
    [7, '+', '8', 8],
    [7, '=', '8', 8],
    [7, '-', '6', 6],
    [49, '+', '50', 50],
    [50, '+', '50', null],
    [50, '=', '50', null],
    [2, '-', '1', 1],
    [1, '-', '1', null],
    // Out of range from get_state: the slider holds 50, so + sends nothing.
    [60, '+', '50', null],
  ];
  for (const [depth, key, slider, sent] of cases) {
    const page = await loadPage({ state: { depth } });
    blurSymbolBox(page);
    const textBefore = page.text('depth-value');
    page.key(key);
    const label = `${depth} ${key}`;
    assert.equal(page.$('depth-slider').value, slider, label);
    if (sent === null) {
      assert.equal(page.sent('set_depth').length, 0, label);
      assert.equal(page.text('depth-value'), textBefore, label);
    } else {
      assert.deepEqual(page.sent('set_depth').map((c) => c.args), [{ depth: sent }], label);
      assert.equal(page.text('depth-value'), String(sent), label);
    }
  }
});

test('keys: ignored while the symbol box has the focus', async () => {
  const page = await loadPage();
  const input = page.$('symbol-input');
  assert.equal(page.document.activeElement, input);
  page.key('+', { target: input });
  page.key('-', { target: input });
  const ev = page.key('w', { target: input, ctrlKey: true });
  assert.equal(ev.defaultPrevented, false);
  assert.deepEqual(page.calls.map((c) => c.name), ['get_state', 'get_settings']);
});

test('Ctrl+W closes the window, also while connected', async () => {
  for (const connected of [false, true]) {
    const page = await loadPage({ state: { connected, symbol: connected ? 'MSFT' : null } });
    blurSymbolBox(page);
    const plain = page.key('w');
    assert.equal(plain.defaultPrevented, false);
    assert.equal(page.sent('close_window').length, 0);
    const ctrlW = page.key('w', { ctrlKey: true });
    assert.equal(ctrlW.defaultPrevented, true);
    assert.deepEqual(page.sent('close_window'), [{ name: 'close_window', args: {} }]);
    assert.equal(page.sent('disconnect').length, 0);
  }
});

test('a failing fire-and-forget command is not reported', async () => {
  const fail = () => Promise.reject('no');
  const page = await loadPage({
    responders: { set_depth: fail, close_window: fail, set_always_on_top: fail },
  });
  const rejections = [];
  const onRejection = (reason) => rejections.push(reason);
  process.on('unhandledRejection', onRejection);
  try {
    blurSymbolBox(page);
    page.key('+');
    page.key('w', { ctrlKey: true });
    page.$('aot-checkbox').click();
    await new Promise((resolve) => setImmediate(resolve));
    await new Promise((resolve) => setImmediate(resolve));
  } finally {
    process.off('unhandledRejection', onRejection);
  }
  assert.deepEqual(rejections, []);
  assert.equal(page.text('status-text'), 'Disconnected');
  assert.equal(page.text('depth-value'), '8');
});

test('AOT box sends its state on every change', async () => {
  const page = await loadPage();
  const box = page.$('aot-checkbox');
  assert.equal(box.checked, false);
  box.click();
  box.click();
  assert.deepEqual(page.sent('set_always_on_top').map((c) => c.args),
    [{ enabled: true }, { enabled: false }]);
});

test('document: ids, initial texts and the script placement', async () => {
  const page = await loadPage();
  const doc = page.document;
  assert.equal(doc.documentElement.lang, 'en');
  assert.equal(doc.title, 'Depthglass');
  const initial = {
    'connect-btn': 'Connect', 'status-text': 'Disconnected', 'depth-value': '7',
    'company-info': '', 'stat-pressure': '--', 'stat-zscore': '--', 'stat-delta': '--',
    'stat-ticks': '--', 'tob-bid': '--', 'tob-spread': '--', 'tob-ask': '--',
    'tas-header': 'Time & Sales', 'spread-display': 'Spread: --', 'update-count': 'Updates: 0',
    'status-dot': '', 'book-body': '', 'tas-body': '',
  };
  for (const [id, text] of Object.entries(initial)) assert.equal(page.text(id), text, id);
  const input = page.$('symbol-input');
  assert.equal(input.placeholder, 'ABAT');
  assert.equal(input.getAttribute('spellcheck'), 'false');
  assert.equal(input.getAttribute('autocomplete'), 'off');
  const slider = page.$('depth-slider');
  assert.deepEqual([slider.type, slider.min, slider.max, slider.getAttribute('value')], ['range', '1', '50', '7']);
  assert.deepEqual([...doc.querySelectorAll('#book-table col')].map((c) => c.className),
    ['cg-size', 'cg-exch', 'cg-price', 'cg-sep', 'cg-price', 'cg-exch', 'cg-size']);
  assert.deepEqual([...doc.querySelectorAll('#book-table th')].map((c) => [c.textContent, c.className]), [
    ['Size', 'bid-side'], ['Exch', 'bid-side'], ['Bid', 'bid-side'], ['', 'sep-col'],
    ['Ask', 'ask-side'], ['Exch', 'ask-side'], ['Size', 'ask-side'],
  ]);
  assert.deepEqual([...doc.querySelectorAll('#stats-bar .stat-label')].map((e) => e.textContent),
    ['Pressure', 'Z', 'CumΔ', 'Ticks', 'Vol Δ']);
  assert.equal(doc.querySelectorAll('#stats-bar > .stat-sep').length, 4);

  // The page's own scripts end the body, main.js (the start) last, and nothing runs inline.
  assert.match(indexHtml, /<script src="main\.js"><\/script>\s*<\/body>/);
  assert.equal((indexHtml.match(/<script/g) || []).length, pageScripts.length);
  assert.ok(pageScripts.length > 1);
  assert.doesNotMatch(indexHtml, /\son[a-z]+\s*=/i);
  assert.doesNotMatch(indexHtml, /(src|href)="(https?:)?\/\//);
  // Data only ever reaches the document as text.
  for (const { name, source } of pageScripts) {
    assert.doesNotMatch(source, /innerHTML|outerHTML|insertAdjacentHTML|document\.write|\beval\(|new Function/, name);
  }
});
