// A small W3C WebDriver client for driving the real Trovella window through
// WebKitWebDriver (Debian package webkit2gtk-driver).
//
//   const app = await WebDriver.start({ binary: process.env.TROVELLA_BINARY });
//   await app.waitForBridge();
//   const names = await app.executeSync('return window.trovella.call("default_targets")');
//   await app.quit();
//
// The driver starts the program with WEBKIT_INSPECTOR_SERVER set, which is
// the only way the program allows automation. Each WebDriver owns one driver
// process and one session (WebKitWebDriver serves one session at a time).
// The program inherits the driver's environment: start() points
// XDG_DATA_HOME and XDG_CACHE_HOME at a fresh temporary folder unless the
// caller passes its own, so tests never touch the user's local storage.
//
// Pictures: use screenshot(). Under Xvfb an automated window is painted on
// the X screen only after its first input event, so `import -window root`
// shows it blank until then. WEBKIT_DISABLE_DMABUF_RENDERER=1 paints it at
// once but makes WebDriver screenshots hang (WebKitGTK 2.50).
//
// Needs a display: run under `xvfb-run -a -s "-screen 0 1280x1024x24"`.
// Waits are for conditions (waitFor), never fixed sleeps.

import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

// New sessions usually take well under a second, but one has been seen to
// take 3.4 s on a loaded machine.
const REQUEST_TIMEOUT_MS = 30_000;

// The key under which W3C WebDriver returns element references.
const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(method, route, status, value) {
    super(`${method} ${route} -> ${status}: ${value?.error ?? ''} ${value?.message ?? JSON.stringify(value)}`);
    this.status = status;
    this.error = value?.error;
  }
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls `condition` (sync or async) until it returns a truthy value, which is
// returned. Errors thrown by `condition` count as "not yet" and the last one
// is reported on timeout.
export async function waitFor(condition, { timeout = 10_000, interval = 25, message = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      const value = await condition();
      if (value) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${message}` +
        (lastError ? `: ${lastError.message}` : ''));
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// Ids of live processes whose environment holds `entry` ("NAME=value\0").
function processesWithEnv(entry) {
  const found = [];
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      // Exited children linger as zombies here (process 1 does not reap);
      // their environment reads as empty, so they are not counted.
      if (`${readFileSync(`/proc/${pid}/environ`, 'latin1')}\0`.includes(entry)) found.push(Number(pid));
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return found;
}

export class WebDriver {
  #driver;
  #base;
  #sessionId = null;
  #tempHome = null;
  #cacheHome = null;
  #driverLog = '';

  // Starts WebKitWebDriver and a session that runs `binary` with `args`.
  // `env` is added to this process's environment for the driver and so for
  // the program.
  static async start({ binary, args = [], env = {}, driver = 'WebKitWebDriver' } = {}) {
    if (!binary) throw new Error('WebDriver.start: no program binary given');
    const self = new WebDriver();
    const extra = { ...env };
    if (!('XDG_DATA_HOME' in extra) || !('XDG_CACHE_HOME' in extra)) {
      self.#tempHome = mkdtempSync(path.join(os.tmpdir(), 'trovella-e2e-home-'));
      extra.XDG_DATA_HOME ??= path.join(self.#tempHome, 'data');
      extra.XDG_CACHE_HOME ??= path.join(self.#tempHome, 'cache');
    }
    self.#cacheHome = extra.XDG_CACHE_HOME;
    const port = await freePort();
    self.#base = `http://127.0.0.1:${port}`;
    self.#driver = spawn(driver, [`--port=${port}`], {
      env: { ...process.env, ...extra },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const keep = (chunk) => { self.#driverLog = (self.#driverLog + chunk).slice(-8000); };
    self.#driver.stdout.on('data', keep);
    self.#driver.stderr.on('data', keep);
    try {
      await waitFor(async () => (await self.#request('GET', '/status', undefined, false)).ready,
        { timeout: 15_000, message: `${driver} to listen on port ${port}` });
      const created = await self.#request('POST', '/session', {
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
      });
      self.#sessionId = created.sessionId;
      await self.setTimeouts({ pageLoad: 3000, script: 30_000 });
    } catch (error) {
      await self.quit();
      error.message += `\n--- driver output ---\n${self.#driverLog}`;
      throw error;
    }
    return self;
  }

  get sessionId() { return this.#sessionId; }
  get driverLog() { return this.#driverLog; }

  #scriptTimeout = 30_000;

  async #request(method, route, body, throwOnError = true) {
    const response = await fetch(this.#base + route, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      // A script may run as long as the session's script timeout allows.
      signal: AbortSignal.timeout(Math.max(REQUEST_TIMEOUT_MS, this.#scriptTimeout + 5_000)),
    });
    const text = await response.text();
    const value = text ? JSON.parse(text).value : null;
    if (!response.ok && throwOnError) throw new WebDriverError(method, route, response.status, value);
    return value;
  }

  #session(method, route, body) {
    if (!this.#sessionId) throw new Error('no WebDriver session');
    return this.#request(method, `/session/${this.#sessionId}${route}`, body);
  }

  // W3C timeouts in milliseconds: { pageLoad, script, implicit }.
  async setTimeouts(timeouts) {
    await this.#session('POST', '/timeouts', timeouts);
    if (typeof timeouts.script === 'number') this.#scriptTimeout = timeouts.script;
  }

  // --- documents and scripts ---

  url() { return this.#session('GET', '/url'); }
  title() { return this.#session('GET', '/title'); }

  // Runs `script` as a function body in the page; a returned promise is
  // awaited. `args` arrive as `arguments[0..]`.
  executeSync(script, ...args) { return this.#session('POST', '/execute/sync', { script, args }); }

  // Runs `script` with a callback as its last argument (`arguments[arguments.length - 1]`).
  executeAsync(script, ...args) { return this.#session('POST', '/execute/async', { script, args }); }

  // Waits until our page has loaded and the bridge is installed.
  waitForBridge(options = {}) {
    return waitFor(() => this.executeSync(
      'return document.readyState === "complete" && typeof window.trovella === "object"'),
    { message: 'the page and its bridge', ...options });
  }

  // --- elements ---

  async findElement(css) {
    const found = await this.#session('POST', '/element', { using: 'css selector', value: css });
    return found[ELEMENT_KEY];
  }

  async findElements(css) {
    const found = await this.#session('POST', '/elements', { using: 'css selector', value: css });
    return found.map((element) => element[ELEMENT_KEY]);
  }

  // Waits until `css` matches an element and returns it.
  waitForElement(css, options = {}) {
    return waitFor(() => this.findElement(css), { message: `element ${css}`, ...options });
  }

  click(element) { return this.#session('POST', `/element/${element}/click`, {}); }
  clear(element) { return this.#session('POST', `/element/${element}/clear`, {}); }
  sendKeys(element, text) {
    return this.#session('POST', `/element/${element}/value`, { text: String(text) });
  }
  text(element) { return this.#session('GET', `/element/${element}/text`); }
  attribute(element, name) { return this.#session('GET', `/element/${element}/attribute/${name}`); }
  property(element, name) { return this.#session('GET', `/element/${element}/property/${name}`); }

  // --- window and pictures ---

  windowRect() { return this.#session('GET', '/window/rect'); }

  // A PNG of the page. Element pictures come back black with WebKitGTK 2.50
  // under Xvfb; crop the page's picture instead.
  async screenshot(element) {
    const route = element ? `/element/${element}/screenshot` : '/screenshot';
    return Buffer.from(await this.#session('GET', route), 'base64');
  }

  // --- end ---

  // Closes the program's window as the user would; the program then ends.
  closeWindow() { return this.#session('DELETE', '/window'); }

  // Waits until the program and its WebKit processes have exited. They
  // outlive the driver by a moment and still write to their folders, so a
  // test that starts the program again or removes the folders waits first.
  // They are recognised by the XDG_CACHE_HOME they inherited from the driver.
  waitForExit({ timeout = 15_000 } = {}) {
    const marker = `XDG_CACHE_HOME=${this.#cacheHome}\0`;
    const driver = this.#driver?.pid;
    return waitFor(() => processesWithEnv(marker).every((pid) => pid === driver),
      { timeout, message: 'the program and its WebKit processes to exit' });
  }

  // Ends the session (which closes the program's window and so the program)
  // and the driver. Safe to call more than once.
  async quit() {
    if (this.#sessionId) {
      try {
        await this.#request('DELETE', `/session/${this.#sessionId}`);
      } catch {
        // The program may already be gone; the driver is stopped below anyway.
      }
      this.#sessionId = null;
    }
    if (this.#driver && this.#driver.exitCode === null && this.#driver.signalCode === null) {
      const exited = new Promise((resolve) => this.#driver.once('exit', resolve));
      this.#driver.kill('SIGTERM');
      await exited;
    }
    this.#driver = null;
    if (this.#cacheHome) {
      await this.waitForExit().catch(() => {});
      this.#cacheHome = null;
    }
    if (this.#tempHome) {
      rmSync(this.#tempHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
      this.#tempHome = null;
    }
  }
}
