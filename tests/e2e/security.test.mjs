// What the program lets in and out, checked in the real engine: calls that do
// not come from the app's own top frame, text from the network that looks
// like markup, the content security policy on the page's responses, leaving
// the app's origin, and sockets the program listens on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import { waitFor } from './webdriver.mjs';
import { useDriver, startSim, launchApp, GUI_BIN } from './support.mjs';

const driver = useDriver();

async function setup(t) {
  const sim = await startSim();
  t.after(() => sim.stop());
  const app = await launchApp(driver(), { simPort: sim.port });
  t.after(() => app.close());
  return app;
}

// Posts `message` on the bridge channel from the top frame or from a child
// frame; resolves to how the native side answered.
const POST = `
const done = arguments[arguments.length - 1];
const [message, fromFrame] = arguments;
let target = window;
if (fromFrame) {
  const frame = document.createElement('iframe');
  document.body.appendChild(frame);
  target = frame.contentWindow;
}
const channel = target.webkit.messageHandlers.depthglass;
const bridgeInFrame = fromFrame ? target.__DEPTHGLASS__ !== undefined : null;
channel.postMessage(message).then(
  (value) => done({ ok: true, value, bridgeInFrame }),
  (error) => done({ ok: false, error: String(error), bridgeInFrame }));`;

test('calls without the bridge secret are refused, from the top frame and from a child frame', { timeout: 60000 }, async (t) => {
  const app = await setup(t);
  const forged = JSON.stringify(['0'.repeat(64), 'close_window', {}]);
  for (const fromFrame of [false, true]) {
    const r = await app.session.executeAsync(POST, [forged, fromFrame]);
    assert.equal(r.ok, false, JSON.stringify(r));
    assert.match(r.error, /refused/i);
    if (fromFrame) assert.equal(r.bridgeInFrame, false, 'the bridge is injected into the top frame only');
  }
  const garbage = await app.session.executeAsync(POST, ['not json', false]);
  assert.equal(garbage.ok, false);
  // Nothing ran: the window is still there and answers.
  assert.equal((await app.invoke('get_state')).connected, false);
});

test('the page cannot leave the app origin', { timeout: 60000 }, async (t) => {
  const app = await setup(t);
  const start = await app.session.execute('return location.href;');
  assert.match(start, /^depthglass:\/\/app\//);
  await app.session.execute("location.href = 'http://127.0.0.1:9/'; return true;");
  // Give the refused navigation a round trip through the native side.
  assert.equal((await app.invoke('get_state')).connected, false);
  assert.equal(await app.session.execute('return location.href;'), start);
  assert.ok(await app.session.execute("return !!document.getElementById('book-body');"));
});

test('the page is served with the content security policy, and inline script does not run', { timeout: 60000 }, async (t) => {
  const app = await setup(t);
  const r = await app.session.executeAsync(`
    const done = arguments[arguments.length - 1];
    const xhr = new XMLHttpRequest();
    xhr.open('GET', 'depthglass://app/index.html');
    xhr.onload = () => {
      const policy = xhr.getResponseHeader('Content-Security-Policy');
      const missing = new XMLHttpRequest();
      missing.open('GET', 'depthglass://app/no-such-file');
      missing.onloadend = () => done({ policy, status: xhr.status, missing: missing.status });
      missing.send();
    };
    xhr.onerror = () => done({ error: 'request failed' });
    xhr.send();`);
  assert.equal(r.error, undefined);
  assert.equal(r.policy, "default-src 'self'; style-src 'self' 'unsafe-inline';");
  assert.notEqual(r.missing, 200);
  const ran = await app.session.executeAsync(`
    const done = arguments[arguments.length - 1];
    let ran = null;
    // The violation is reported after the refused script, as an event.
    document.addEventListener('securitypolicyviolation', (e) => done({ ran, violation: e.violatedDirective }));
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(s);
    // An allowed inline script would have run inside appendChild.
    ran = window.__inlineRan === true;`);
  assert.equal(ran.ran, false);
  assert.match(String(ran.violation), /script-src|default-src/);
});

test('exchange, company and market maker names with markup show as literal text', { timeout: 60000 }, async (t) => {
  const app = await setup(t);
  const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
  const level = (price) => ({ price, total_size: 100, exchanges: [[evil, 100]] });
  await app.session.execute(`
    window.__DEPTHGLASS_DISPATCH__([
      ['company-info', { long_name: arguments[0], industry: arguments[0], category: 'x' }],
      ['trade-update', { time: '10:00:00', price: 1.5, size: 10, exchange: arguments[0] }],
      ['depth-update', { bids: [arguments[1]], asks: [arguments[2]], spread: 0.01, best_bid: 1.5,
        best_ask: 1.51, update_count: 1, pressure: 1, pressure_z: null, cumulative_delta: 0,
        upticks: 0, downticks: 0 }],
    ]); return true;`, [evil, level(1.5), level(1.51)]);
  const seen = await waitFor('the events to render', async () => {
    const s = await app.session.execute(`return {
      company: document.getElementById('company-info').textContent,
      tape: document.getElementById('tas-body').textContent,
      ladder: document.getElementById('book-body').textContent,
      elements: document.querySelectorAll('img, #book-body script, #tas-body script, #company-info *').length,
      pwned: window.__pwned === undefined ? null : window.__pwned,
    };`);
    return s.tape.includes(evil) && s.ladder.includes(evil) ? s : false;
  });
  assert.equal(seen.company, `${evil} | ${evil} / x`);
  assert.equal(seen.elements, 0);
  assert.equal(seen.pwned, null);
});

// Every socket inode a process holds open.
function socketInodes(pid) {
  const inodes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch { /* closed meanwhile */ }
  }
  return inodes;
}

function descendants(pid) {
  const out = [pid];
  for (let i = 0; i < out.length; i++) {
    try {
      const children = readFileSync(`/proc/${out[i]}/task/${out[i]}/children`, 'utf8').trim();
      if (children) out.push(...children.split(/\s+/).map(Number));
    } catch { /* ended meanwhile */ }
  }
  return out;
}

// Sockets of `inodes` in the kernel's tables: TCP by state, unix by whether
// they accept connections.
function socketStates(pid, inodes) {
  const tcp = [];
  for (const table of ['tcp', 'tcp6']) {
    let text = '';
    try { text = readFileSync(`/proc/${pid}/net/${table}`, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && inodes.has(f[9])) tcp.push({ local: f[1], remote: f[2], listening: f[3] === '0A' });
    }
  }
  const unixListening = [];
  const unix = readFileSync(`/proc/${pid}/net/unix`, 'utf8').split('\n').slice(1);
  for (const line of unix) {
    const f = line.trim().split(/\s+/);
    // Flags 00010000: the socket accepts connections.
    if (f.length > 6 && inodes.has(f[6]) && (parseInt(f[3], 16) & 0x10000) !== 0) unixListening.push(f[7] || '(unnamed)');
  }
  return { tcp, unixListening };
}

test('the program, connected and streaming, listens on no socket', { timeout: 60000 }, async (t) => {
  const sim = await startSim(['--depth-rate', '50']);
  t.after(() => sim.stop());
  const child = spawn(GUI_BIN, ['--host', '127.0.0.1', '--port', String(sim.port), 'MSFT'],
    { stdio: 'ignore' });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
  });
  const portHex = sim.port.toString(16).toUpperCase().padStart(4, '0');
  // Connected: a TCP socket of the program's whose peer is the simulator.
  await waitFor('the program to connect to the simulator', () => {
    const { tcp } = socketStates(child.pid, socketInodes(child.pid));
    return tcp.some((s) => s.remote.endsWith(`:${portHex}`));
  }, { timeout: 20000 });
  for (const pid of descendants(child.pid)) {
    let states;
    try { states = socketStates(pid, socketInodes(pid)); } catch { continue; }
    assert.deepEqual(states.tcp.filter((s) => s.listening), [], `process ${pid} listens on TCP`);
    assert.deepEqual(states.unixListening, [], `process ${pid} listens on a unix socket`);
  }
});
