// Alerts and halts in the real window against tws-sim: a large print shows
// the banner and a marker on the map, and its notification reaches the
// notification service of a private session bus (recorded by dbus-monitor:
// the Notify call with the rule's text); with no session bus, the banner
// only. The simulator's halt: the status says halted, the tape has one row
// "Halted" and one "Resumed", and nothing at price 0 anywhere.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { waitFor } from './webdriver.mjs';
import { useDriver, startSim, launchApp, configHome, appArgs, GUI_BIN } from './support.mjs';

const driver = useDriver();

// A session bus of its own on a temporary socket, and a dbus-monitor on it
// that records the notification calls. Stopped when the test ends. The bus
// starts no services: the desktop's session bus would start the
// accessibility bus for the window, whose launcher marks the display as
// having one, and a window of the next test would then wait on that bus
// while it goes away with this one.
async function privateBus(t) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'dg-e2e-bus-'));
  const address = 'unix:path=' + path.join(dir, 'bus');
  const config = path.join(dir, 'bus.conf');
  writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>${address}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  const daemon = spawn('dbus-daemon', ['--config-file=' + config, '--nofork', '--nopidfile'],
    { stdio: 'ignore' });
  t.after(() => {
    daemon.kill('SIGTERM');
    rmSync(dir, { recursive: true, force: true });
  });
  let recorded = '';
  const monitor = await waitFor('dbus-monitor on the private bus', () => {
    const m = spawn('dbus-monitor', ['--address', address,
      "type='method_call',interface='org.freedesktop.Notifications'"], { stdio: ['ignore', 'pipe', 'ignore'] });
    return new Promise((resolve) => {
      m.stdout.setEncoding('utf8');
      m.stdout.on('data', (chunk) => {
        recorded += chunk;
        resolve(m);
      });
      m.once('exit', () => resolve(false));
    });
  }, { timeout: 10000, interval: 100 });
  t.after(() => monitor.kill('SIGTERM'));
  return { address, recorded: () => recorded };
}

const RULES = '[alerts]\nsound=false\n' +
  'rule1={"kind":"large_print","min_size":100,"note":"e2e big print"}\n' +
  'rule2={"kind":"halt"}\n[view]\nheatmap=true\n';

const PROBE = `
const page = window.__DEPTHGLASS_PAGE__;
page.flush();
const $ = (id) => document.getElementById(id);
return {
  banner: $('alert-banner').hidden ? '' : $('alert-banner').textContent,
  bannerHtml: $('alert-banner').outerHTML,
  status: $('status-text').textContent,
  dot: $('status-dot').className,
  tape: Array.from($('tas-body').rows, (tr) => Array.from(tr.cells, (td) => td.textContent)),
  markers: page.heatmap.markers.map((m) => m.kind),
  count: $('alerts-count').hidden ? '' : $('alerts-count').textContent,
};`;

async function launch(t, simPort, busAddress) {
  const app = await launchApp(driver(), {
    binary: '/usr/bin/env',
    args: ['DBUS_SESSION_BUS_ADDRESS=' + busAddress, GUI_BIN, ...appArgs(simPort, ['AAPL'])],
    config: configHome(RULES),
  });
  t.after(() => app.close());
  return app;
}

test('a large print: banner, map marker and a Notify call with the rule\'s text; then the halt', { timeout: 90000 }, async (t) => {
  const bus = await privateBus(t);
  const sim = await startSim(['--trade-rate', '20', '--scenario', 'halt=60']);
  t.after(() => sim.stop());
  const app = await launch(t, sim.port, bus.address);
  let snap = await waitFor('an alert banner', async () => {
    const s = await app.session.execute(PROBE);
    return s.banner.includes('e2e big print') ? s : false;
  }, { timeout: 30000 });
  assert.match(snap.banner, /e2e big print \u2014 AAPL large (buy |sell )?print: \d+ shares at \d/);
  assert.ok(snap.markers.includes('alert'));
  await waitFor('the Notify call on the session bus', () => {
    const r = bus.recorded();
    return r.includes('member=Notify') && r.includes('e2e big print') && r.includes('Depthglass alert');
  }, { timeout: 20000 });

  snap = await waitFor('the halt', async () => {
    const s = await app.session.execute(PROBE);
    return s.tape.some((row) => row[1] === 'Halted') && s.status === 'AAPL: trading halted' ? s : false;
  }, { timeout: 30000 });
  assert.equal(snap.dot, 'halted');
  assert.match(snap.banner, /AAPL trading halted/);
  assert.match(snap.banner, /AAPL trading halted/, snap.bannerHtml);
  assert.ok(snap.markers.includes('halt'));
  snap = await waitFor('the resumption', async () => {
    const s = await app.session.execute(PROBE);
    return s.tape.some((row) => row[1] === 'Resumed') && s.status === 'AAPL' ? s : false;
  }, { timeout: 30000 });
  assert.equal(snap.tape.filter((row) => row[1] === 'Halted').length, 1);
  assert.equal(snap.tape.filter((row) => row[1] === 'Resumed').length, 1);
  assert.ok(!snap.tape.some((row) => row[1] === '0.0000'), 'no print at price 0 on the tape');
  const history = await app.invoke('get_history', { from_ms: 0, to_ms: Date.now() + 60000 });
  assert.ok(!JSON.stringify(history).includes('"price":0,'), 'no trade at price 0 in the history');
});

test('no session bus: the banner alone, the session goes on', { timeout: 60000 }, async (t) => {
  const sim = await startSim(['--trade-rate', '20']);
  t.after(() => sim.stop());
  const dir = mkdtempSync(path.join(os.tmpdir(), 'dg-e2e-nobus-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const app = await launch(t, sim.port, 'unix:path=' + path.join(dir, 'none'));
  const snap = await waitFor('an alert banner', async () => {
    const s = await app.session.execute(PROBE);
    return s.banner.includes('e2e big print') && s.status === 'AAPL' ? s : false;
  }, { timeout: 30000 });
  assert.ok(snap.count !== '');
});
