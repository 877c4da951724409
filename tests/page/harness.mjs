// Runs the page's own four files in Debian's Chromium with a fake bridge in
// place of the program: the test sees every call, answers or rejects it when
// it chooses, and emits progress events.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, beforeEach } from "node:test";
import { chromium } from "playwright-core";

const pageDir = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "page");
const ORIGIN = "http://trovella.test";
const TYPES = { html: "text/html", css: "text/css", js: "text/javascript" };
// The page's files as the program embeds them.
const FILES = readFileSync(join(pageDir, "..", "shell", "page_files.txt"), "utf8")
  .split("\n")
  .filter((line) => line && !line.startsWith("#"));

export const K = 1024;

export async function launch() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
}

// Installed before the page's scripts, as the shell does. The query string of
// the page's address sets up the start: `stored` (local storage of the
// language; "-" clears it) and `language` (what navigator.language reports).
function fakeBridge() {
  const query = new URLSearchParams(location.search);
  // Each test starts without the settings an earlier one saved, unless it
  // reloads on purpose to see them kept.
  if (!query.has("keep")) {
    for (const key of Object.keys(localStorage)) if (key !== "trovella-lang") localStorage.removeItem(key);
  }
  if (query.get("stored") === "-") localStorage.removeItem("trovella-lang");
  else if (query.has("stored")) localStorage.setItem("trovella-lang", query.get("stored"));
  if (query.has("language")) {
    const language = query.get("language");
    Object.defineProperty(Navigator.prototype, "language", { get: () => language, configurable: true });
  }
  // What the program knows, answered at once and kept apart from the calls a
  // test answers itself: its built-in names (`names` in the query, as JSON),
  // and the home folder (`home`; "-" for a program that cannot say).
  const BUILT_IN = query.has("names") ? JSON.parse(query.get("names")) : [
    "node_modules", "target", "__pycache__", ".pytest_cache", ".mypy_cache", ".ruff_cache", "dist",
    "build", ".next", ".nuxt", ".turbo", ".parcel-cache", ".vite", ".svelte-kit", "out", ".gradle",
    ".venv", "venv", ".cache", "coverage", ".angular",
  ];
  const home = query.get("home") ?? "/home/dev";
  const known = {
    default_targets: () => BUILT_IN,
    home_folder: () => (home === "-" ? Promise.reject("Unknown command: home_folder") : home),
    // No caches unless a test sets window.__fake.toolCaches.
    tool_caches: () => window.__fake.toolCaches(),
    // No cleanups recorded unless a test sets window.__fake.history.
    history: () => window.__fake.history(),
  };
  const fake = {
    calls: [],
    dialogs: [],
    listeners: {},
    warnings: [],
    known: [],
    toolCaches: () => ({ caches: [], total_bytes: 0 }),
    history: () => ({ freed_bytes: 0, cleanups: 0, warning: "" }),
  };
  const warn = console.warn.bind(console);
  console.warn = (...args) => {
    fake.warnings.push(JSON.parse(JSON.stringify(args)));
    warn(...args);
  };
  window.__fake = fake;
  const api = {
    call(command, args) {
      if (Object.hasOwn(known, command)) {
        fake.known.push(command);
        return Promise.resolve().then(known[command]);
      }
      return new Promise((resolve, reject) => {
        fake.calls.push({ command, args: JSON.parse(JSON.stringify(args)), resolve, reject });
      });
    },
    on(name, handler) {
      (fake.listeners[name] ||= []).push(handler);
    },
    openFolderDialog(options) {
      return new Promise((resolve, reject) => fake.dialogs.push({ options, resolve, reject }));
    },
  };
  Object.defineProperty(window, "trovella", { value: Object.freeze(api), writable: false, configurable: false });
}

// A browser tab of its own with the page loaded (see `Ui.load` for `start`).
// `clock` installs timers that only the test advances (page.clock.runFor).
export async function openPage(browser, { locale = "en-US", clock = false, ...start } = {}) {
  const context = await browser.newContext({ locale, viewport: { width: 1080, height: 760 } });
  const files = Object.fromEntries(FILES.map((f) => [f, readFileSync(join(pageDir, f))]));
  await context.route(`${ORIGIN}/**`, (route) => {
    const name = new URL(route.request().url()).pathname.slice(1);
    if (!Object.hasOwn(files, name)) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({ contentType: `${TYPES[name.split(".").pop()]}; charset=utf-8`, body: files[name] });
  });
  const page = await context.newPage();
  const epoch = Date.UTC(2026, 0, 1);
  if (clock) await page.clock.install({ time: epoch });
  await page.addInitScript(fakeBridge);
  const ui = new Ui(page, context);
  await ui.load(start);
  // From here on, time moves only when the test says so.
  if (clock) await page.clock.pauseAt(epoch + 60_000);
  return ui;
}

/**
 * The usual set-up of a test file: one browser and one tab for the file, the
 * page loaded afresh before each test with `start` (see `Ui.load`). Returns
 * a stand-in for that tab's Ui, usable inside the tests.
 */
export function sharedUi(start = { stored: "en" }) {
  let browser;
  let ui;
  before(async () => {
    browser = await launch();
    ui = await openPage(browser);
  });
  after(() => browser?.close());
  beforeEach(() => ui.load(start));
  return new Proxy(
    {},
    {
      get(_, prop) {
        const value = ui[prop];
        return typeof value === "function" ? value.bind(ui) : value;
      },
    },
  );
}

export class Ui {
  constructor(page, context) {
    this.page = page;
    this.context = context;
    this.errors = [];
    page.on("pageerror", (e) => this.errors.push(e));
  }

  /**
   * Loads the page afresh in this tab: new state, new fake bridge.
   * `stored`: the language in local storage before start (null: none;
   * undefined: whatever the last run left). `language`: what the browser
   * reports as its language ("" for none; undefined: the context's locale).
   * `keep`: the settings and last root saved before stay (otherwise cleared).
   * `home`: what the program says is the home folder (null: it cannot say).
   * `names`: the program's built-in folder names.
   */
  async load({ stored, language, keep, home, names } = {}) {
    this.errors.length = 0;
    const query = new URLSearchParams();
    if (keep) query.set("keep", "");
    if (home !== undefined) query.set("home", home ?? "-");
    if (names !== undefined) query.set("names", JSON.stringify(names));
    if (stored !== undefined) query.set("stored", stored === null ? "-" : stored);
    if (language !== undefined) query.set("language", language ?? "");
    await this.page.goto(`${ORIGIN}/index.html?${query}`);
  }

  close() {
    return this.context.close();
  }

  /** A real mouse click at the element, without waiting for animations to settle. */
  click(target) {
    const locator = typeof target === "string" ? this.page.locator(target) : target;
    return locator.click({ force: true });
  }

  /** Calls made so far, without their settle functions. */
  calls() {
    return this.page.evaluate(() => window.__fake.calls.map(({ command, args }) => ({ command, args })));
  }

  async answer(index, value) {
    await this.page.evaluate(([i, v]) => window.__fake.calls[i].resolve(v), [index, value]);
    await this.settle();
  }

  async reject(index, message) {
    await this.page.evaluate(([i, m]) => window.__fake.calls[i].reject(m), [index, message]);
    await this.settle();
  }

  async emit(name, payload) {
    await this.page.evaluate(([n, p]) => {
      for (const handler of window.__fake.listeners[n] || []) handler(p);
    }, [name, payload]);
  }

  dialogs() {
    return this.page.evaluate(() => window.__fake.dialogs.map(({ options }) => options));
  }

  async answerDialog(index, path) {
    await this.page.evaluate(([i, p]) => window.__fake.dialogs[i].resolve(p), [index, path]);
    await this.settle();
  }

  warnings() {
    return this.page.evaluate(() => window.__fake.warnings);
  }

  /** Lets promise continuations of the page run. */
  settle() {
    return this.page.evaluate(() => new Promise((r) => queueMicrotask(r)).then(() => 0));
  }

  text(selector) {
    return this.page.locator(selector).innerText();
  }

  textContent(selector) {
    return this.page.locator(selector).evaluate((el) => el.textContent);
  }

  hidden(selector) {
    return this.page.locator(selector).evaluate((el) => el.classList.contains("hidden"));
  }

  eval(fn, arg) {
    return this.page.evaluate(fn, arg);
  }

  /** Types a root and presses Scan; returns the index of the scan call. */
  async startScan(root = "/home/dev/code") {
    await this.page.fill("#root", root, { force: true });
    await this.click("#scan");
    const calls = await this.calls();
    return calls.length - 1;
  }

  /** A whole scan answered with these directories (largest first). */
  async scanWith(dirs, root) {
    const i = await this.startScan(root);
    const total = dirs.reduce((s, d) => s + d.bytes, 0);
    await this.answer(i, { dirs, total_bytes: total, total_count: dirs.length });
  }

  /**
   * The list area as plain data: one entry per block of class `group`. A
   * closed group's rows are read by opening it and closing it again, as its
   * rows are made only when it first opens.
   */
  list() {
    return this.page.evaluate(() =>
      [...document.querySelectorAll("#list > .group")].map((g) => {
        const box = g.querySelector(".group-head > input");
        const fill = g.querySelector(".group-head .sizebar > div");
        const text = (sel, root = g) => root.querySelector(sel)?.textContent ?? null;
        const open = g.classList.contains("open");
        const toggle = g.querySelector(".group-head > .chevron") && g.querySelector(".group-head > .group-name");
        if (toggle && !open) toggle.click();
        const rows = [...g.querySelectorAll(".child")];
        if (toggle && !open) toggle.click();
        return {
          name: text(".group-head > .group-name"),
          title: g.querySelector(".group-head > .group-name")?.title ?? null,
          meta: text(".group-head > .group-meta"),
          tag: text(".group-head > .kind-tag"),
          size: text(".group-head > .group-size"),
          bar: fill ? fill.style.width : null,
          open,
          box: box.indeterminate ? "mixed" : box.checked ? "on" : "off",
          children: rows.map((c) => ({
            tag: text(".kind-tag", c),
            path: text(".child-path", c),
            title: c.querySelector(".child-path").title,
            size: text(".child-size", c),
            box: c.querySelector("input").checked ? "on" : "off",
          })),
        };
      }),
    );
  }

  figures() {
    return this.page.evaluate(() => ({
      total: document.getElementById("stat-total").textContent,
      count: document.getElementById("stat-count").textContent,
      selected: document.getElementById("stat-selected").textContent,
      deleteEnabled: !document.getElementById("delete").disabled,
    }));
  }

  groupHead(index) {
    return this.page.locator("#list > .group").nth(index).locator(".group-head");
  }

  groupBox(index) {
    return this.groupHead(index).locator("input");
  }

  async childBox(group, child) {
    const g = this.page.locator("#list > .group").nth(group);
    if (!(await g.evaluate((el) => el.classList.contains("open")))) await this.click(g.locator(".group-name"));
    return g.locator(".child").nth(child).locator("input");
  }

  tab(view) {
    return this.click(`.tab[data-view="${view}"]`);
  }
}

/** A `CleanableDir` below the fixtures' root /home/dev/code. */
export function dir(path, bytes, project) {
  const parts = path.split("/");
  const kind = parts[parts.length - 1];
  const below = parts.slice(4, -1);
  return { path, kind, project: project ?? (below.slice(0, 2).join("/") || kind), bytes };
}
