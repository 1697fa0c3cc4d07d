// Connection settings in the real window: a start from the menu (no
// arguments) reaches the TWS its settings file names, a preset is one click,
// a malformed file gives the defaults without a word of it lost (nothing
// automatic writes over it; Save replaces it and keeps it as
// settings.ini.bad), and a bad command line is said in the status text. No
// test here connects to the default host, a private address, or to a
// preset's fixed port.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { useDriver, startSim, launchApp, configHome, settingsFile } from './support.mjs';
import { waitFor } from './webdriver.mjs';

const driver = useDriver();
const DEFAULT_ENDPOINT = '192.168.1.50:30401';

async function sim(t) {
  const s = await startSim();
  t.after(() => s.stop());
  return s;
}

async function launch(t, options) {
  const app = await launchApp(driver(), options);
  t.after(() => app.close());
  return app;
}

test('a menu start with no arguments: the settings file names TWS, the last symbol waits in the box', { timeout: 60000 }, async (t) => {
  const s = await sim(t);
  const config = configHome(`[connection]\nhost=127.0.0.1\nport=${s.port}\nclient-id=77\n[view]\ndepth=9\nsymbol=AAPL\n`);
  const app = await launch(t, { args: ['--automation'], config });
  let snap = await app.waitUntil('the endpoint of the file', (x) => x.status === `Disconnected (127.0.0.1:${s.port})`);
  assert.equal(snap.symbol, 'AAPL');
  assert.equal(snap.depthText, '9');
  assert.equal(snap.button, 'Connect');
  await app.session.execute("document.getElementById('connect-btn').click();");
  snap = await app.waitUntil('connected to AAPL', (x) => x.status === 'AAPL');
  assert.equal((await app.invoke('get_settings')).client_id, 77);
});

test('a preset is one click: the next connect goes there, and the file keeps it', { timeout: 60000 }, async (t) => {
  const s = await sim(t);
  const config = configHome();
  const app = await launch(t, { simPort: s.port, config });
  await app.waitUntil('the endpoint of the command line', (x) => x.status === `Disconnected (127.0.0.1:${s.port})`);
  await (await app.session.find('#settings-btn')).click();
  const preset = await app.session.find('#settings-presets .settings-preset:nth-child(1)');
  assert.equal(await app.session.execute("return document.querySelector('#settings-presets .settings-preset').textContent;"),
    'TWS paper 127.0.0.1:7497');
  await preset.click();
  await app.waitUntil('the preset in the status', (x) => x.status === 'Disconnected (127.0.0.1:7497)');
  await waitFor('the settings file', () => {
    try {
      return /port=7497/.test(readFileSync(settingsFile(config), 'utf8'));
    } catch {
      return false;
    }
  });
});

test('a malformed settings file: the defaults, the problem in the panel, the file left as it was', { timeout: 60000 }, async (t) => {
  const text = '[connection]\nhost=127.0.0.1\nport=not-a-port\n';
  const config = configHome(text);
  const app = await launch(t, { args: ['--automation'], config });
  await app.waitUntil('the default endpoint', (x) => x.status === `Disconnected (${DEFAULT_ENDPOINT})`);
  const settings = await app.invoke('get_settings');
  assert.match(settings.file_problem, /\[connection\] port: 'not-a-port'/);
  assert.equal(settings.host, '192.168.1.50');
  assert.equal(readFileSync(settingsFile(config), 'utf8'), text);
});

test('a malformed settings file outlives a connect, a depth change and the Map; Save keeps it as settings.ini.bad', { timeout: 90000 }, async (t) => {
  const s = await sim(t);
  const text = '# mine\n[connection]\nport=not-a-port\n';
  const config = configHome(text);
  const app = await launch(t, { simPort: s.port, extra: ['AAPL'], config });
  await app.waitUntil('connected to AAPL', (x) => x.status === 'AAPL');
  assert.equal((await app.invoke('get_settings')).symbol, null);  // the command line's, not kept
  await app.session.execute("document.getElementById('symbol-input').value = '';");
  await app.connect('msft', 'MSFT');
  await app.focusPage();
  await app.press('+');
  await app.press('m');
  await waitFor('depth 8 and the Map', async () => {
    const state = await app.invoke('get_state');
    return state.depth === 8 && state.heatmap === true;
  });
  const panelText = (id) => app.session.execute(`return document.getElementById('${id}').textContent;`);
  await (await app.session.find('#settings-btn')).click();
  assert.match(await panelText('settings-file'), /^Settings file not used: .*port: 'not-a-port'.* \(left as it is; Save sets it aside as settings\.ini\.bad/);
  // The panel holds this run's endpoint (the command line's); saving it is the user's choice.
  await (await app.session.find('#settings-save')).click();
  const kept = settingsFile(config) + '.bad';
  const said = await waitFor('the save', async () => {
    const m = await panelText('settings-message');
    return m.startsWith('Next connect') ? m : false;
  });
  assert.equal(said, `Next connect: 127.0.0.1:${s.port}, client id 1100; the damaged settings file was kept as ${kept}`);
  assert.equal(await panelText('settings-file'), `Kept in ${settingsFile(config)}; the damaged file is kept as ${kept}`);
  // The automatic changes never touched the old file; the new one has the
  // save and what this run changed, and not the command line's AAPL.
  assert.equal(readFileSync(kept, 'utf8'), text);
  const saved = readFileSync(settingsFile(config), 'utf8');
  for (const line of ['host=127.0.0.1', `port=${s.port}`, 'client-id=1100', 'symbol=MSFT', 'depth=8', 'heatmap=true']) {
    assert.ok(saved.split('\n').includes(line), `${line} in\n${saved}`);
  }
  assert.doesNotMatch(saved, /AAPL|not-a-port/);
});

test('a bad command line is said in the status text and nothing of it is used', { timeout: 60000 }, async (t) => {
  const s = await sim(t);
  const app = await launch(t, { args: ['--automation', '--host', '127.0.0.1', '--port', String(s.port), '--depht', '10', 'AAPL'] });
  const snap = await app.waitUntil('the ignored command line',
    (x) => x.status.startsWith('Ignored the command line: unknown option --depht'));
  assert.equal(snap.status, `Ignored the command line: unknown option --depht \u00b7 Disconnected (${DEFAULT_ENDPOINT})`);
  assert.equal(snap.button, 'Connect');
  assert.equal(snap.symbol, '');
});

test('the window opens as it was left: its size and the dragged borders of the tape and the ladder', { timeout: 90000 }, async (t) => {
  const s = await sim(t);
  const config = configHome();
  const first = await launchApp(driver(), { simPort: s.port, config });
  let closed = false;
  t.after(() => closed || first.close());
  // A first start: the built-in size and layout, and nothing of them written.
  assert.deepEqual(await first.session.execute('return [window.innerWidth, window.innerHeight];'), [1100, 600]);
  await first.session.setWindowRect({ width: 1200, height: 520 });
  await waitFor('the resize', async () => (await first.session.execute('return window.innerWidth;')) === 1200);
  // The Map on, then the tape's border dragged 100 px to the left and the
  // ladder's 60 px to the right, as a pointer would.
  await first.session.execute("document.getElementById('heatmap-checkbox').click();");
  const widths = await first.session.execute(`
    const drag = (id, dx) => {
      const border = document.getElementById(id);
      const x = border.getBoundingClientRect().left + 3;
      const at = (type, clientX) => border.dispatchEvent(new PointerEvent(type, { bubbles: true, button: 0, pointerId: 1, clientX }));
      at('pointerdown', x); at('pointermove', x + dx); at('pointerup', x + dx);
    };
    const width = (id) => Math.round(document.getElementById(id).getBoundingClientRect().width);
    const before = [width('book-container'), width('tas-panel')];
    drag('tape-border', -100);
    drag('ladder-border', 60);
    return [before, [width('book-container'), width('tas-panel')]];`);
  assert.deepEqual(widths[1], [widths[0][0] + 60, widths[0][1] + 100]);
  await first.close();
  closed = true;
  // Each drag is its own change, and the writer may take them in one write
  // or two: the file is read until it holds them all.
  const kept = ['width=1200', 'height=520', `ladder-width=${widths[1][0]}`, `tape-width=${widths[1][1]}`];
  let text = '';
  await waitFor('the window in the settings file', () => {
    try {
      text = readFileSync(settingsFile(config), 'utf8');
    } catch {
      return false;
    }
    return kept.every((line) => new RegExp(`^${line}$`, 'm').test(text));
  }).catch((err) => {
    throw new Error(`${err.message}; the file holds:\n${text}`);
  });
  assert.doesNotMatch(text, /maximized/);

  const again = await launch(t, { simPort: s.port, config });
  const shown = await again.session.execute(`
    const width = (id) => Math.round(document.getElementById(id).getBoundingClientRect().width);
    return [window.innerWidth, window.innerHeight, width('book-container'), width('tas-panel')];`);
  assert.deepEqual(shown, [1200, 520, widths[1][0], widths[1][1]]);
});
