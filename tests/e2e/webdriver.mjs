// A small W3C WebDriver client over Node's built-in fetch, enough to drive a
// WebKitGTK program through WebKitWebDriver: sessions, element lookup, clicks,
// key input, script execution, the title and the window rect.
import { spawn } from 'node:child_process';
import net from 'node:net';

// The W3C element reference key.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// Normalised key values of the W3C key table.
export const Keys = Object.freeze({
  ENTER: '\uE007',
  CONTROL: '\uE009',
  BACKSPACE: '\uE003',
});

export class WebDriverError extends Error {
  constructor(method, path, status, value) {
    const detail = value && typeof value === 'object' ? `${value.error}: ${value.message}` : String(value);
    super(`${method} ${path} -> HTTP ${status}: ${detail}`);
    this.status = status;
    this.error = value && value.error;
  }
}

// A free TCP port on 127.0.0.1 (bound and released at once).
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls `probe` until it returns a value other than undefined/false/null, or
// throws after `timeout` ms with `what` and the last value or error seen.
export async function waitFor(what, probe, { timeout = 10000, interval = 50 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== false && value !== null) return value;
      last = value;
    } catch (err) {
      last = err;
    }
    if (Date.now() >= deadline) {
      const detail = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out after ${timeout} ms waiting for ${what} (last: ${detail})`);
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// No single request may hang a test: the driver answers within this bound or
// the request fails. A session can raise it for long scripts.
const REQUEST_TIMEOUT_MS = 30000;

async function request(base, method, path, body, timeout = REQUEST_TIMEOUT_MS) {
  const init = { method, headers: {}, signal: AbortSignal.timeout(timeout) };
  if (body !== undefined) {
    init.headers['content-type'] = 'application/json; charset=utf-8';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(base + path, init);
  const text = await response.text();
  let parsed;
  try {
    parsed = text ? JSON.parse(text) : {};
  } catch {
    throw new WebDriverError(method, path, response.status, text);
  }
  if (!response.ok) throw new WebDriverError(method, path, response.status, parsed.value);
  return parsed.value;
}

// One WebKitWebDriver process on 127.0.0.1.
export class Driver {
  constructor(child, port) {
    this.child = child;
    this.port = port;
    this.base = `http://127.0.0.1:${port}`;
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  }

  // `stdio` is handed to spawn: the driver's and the programs' output go there.
  static async start({ binary = '/usr/bin/WebKitWebDriver', env = process.env, stdio = 'inherit',
    timeout = 15000 } = {}) {
    const port = await freePort();
    const child = spawn(binary, [`--port=${port}`, '--host=local'], { env, stdio });
    const driver = new Driver(child, port);
    let exit = null;
    driver.exited.then((e) => { exit = e; });
    await waitFor('WebKitWebDriver to answer /status', async () => {
      if (exit) throw new Error(`WebKitWebDriver exited: ${JSON.stringify(exit)}`);
      const status = await request(driver.base, 'GET', '/status');
      return status && status.ready !== undefined;
    }, { timeout });
    return driver;
  }

  async newSession(capabilities) {
    const value = await request(this.base, 'POST', '/session', { capabilities }, 60000);
    return new Session(this, value.sessionId, value.capabilities);
  }

  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
    }
    await this.exited;
  }
}

export class Session {
  constructor(driver, id, capabilities) {
    this.driver = driver;
    this.id = id;
    this.capabilities = capabilities;
    this.requestTimeout = REQUEST_TIMEOUT_MS;
  }

  cmd(method, path, body) {
    return request(this.driver.base, method, `/session/${this.id}${path}`, body, this.requestTimeout);
  }

  async delete() {
    await this.cmd('DELETE', '');
  }

  title() {
    return this.cmd('GET', '/title');
  }

  navigate(url) {
    return this.cmd('POST', '/url', { url });
  }

  // Runs `script` as a function body in the page; `args` are its arguments.
  execute(script, args = []) {
    return this.cmd('POST', '/execute/sync', { script, args });
  }

  // Runs `script` as a function body whose last argument is the callback
  // that ends it with a value.
  executeAsync(script, args = []) {
    return this.cmd('POST', '/execute/async', { script, args });
  }

  async find(css) {
    const value = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return new Element(this, value[ELEMENT]);
  }

  async findAll(css) {
    const values = await this.cmd('POST', '/elements', { using: 'css selector', value: css });
    return values.map((v) => new Element(this, v[ELEMENT]));
  }

  async activeElement() {
    const value = await this.cmd('GET', '/element/active');
    return new Element(this, value[ELEMENT]);
  }

  windowRect() {
    return this.cmd('GET', '/window/rect');
  }

  setWindowRect(rect) {
    return this.cmd('POST', '/window/rect', rect);
  }

  // Presses the keys in order and releases them in reverse: a chord such as
  // [Keys.CONTROL, 'w'], or a single key.
  async pressKeys(keys) {
    const down = keys.map((value) => ({ type: 'keyDown', value }));
    const up = keys.slice().reverse().map((value) => ({ type: 'keyUp', value }));
    await this.cmd('POST', '/actions', {
      actions: [{ type: 'key', id: 'keyboard', actions: [...down, ...up] }],
    });
    await this.cmd('DELETE', '/actions');
  }
}

export class Element {
  constructor(session, id) {
    this.session = session;
    this.id = id;
  }

  cmd(method, path, body) {
    return this.session.cmd(method, `/element/${this.id}${path}`, body);
  }

  click() {
    return this.cmd('POST', '/click', {});
  }

  sendKeys(text) {
    return this.cmd('POST', '/value', { text });
  }

  clear() {
    return this.cmd('POST', '/clear', {});
  }

  text() {
    return this.cmd('GET', '/text');
  }

  property(name) {
    return this.cmd('GET', `/property/${encodeURIComponent(name)}`);
  }

  attribute(name) {
    return this.cmd('GET', `/attribute/${encodeURIComponent(name)}`);
  }

  // Whether this is the same element as `other` (references may differ).
  async equals(other) {
    return this.session.execute('return arguments[0] === arguments[1];', [
      { [ELEMENT]: this.id }, { [ELEMENT]: other.id },
    ]);
  }
}
