// How long the page takes, with thousands of found folders, from an answer
// or a click to the next painted frame: first drawing of a scan result,
// ticking a group box, a flat row and a whole kind, opening the largest
// group, switching views and switching language.
//
//   node bench/page_bench.mjs [--folders 20000] [--projects 2000,14000,100000:70000] [--runs 5]
//                             [--settle MS] [--page DIR] [--window BINARY]
//
// --projects takes one count or several, comma-separated: each is its own
// shape, measured in turn. 2,000 projects is a tidy code folder; 14,000 is a
// whole home folder, where a tick must still cost per folder it changes and
// not per group shown. A shape may name its own count of folders as
// FOLDERS:PROJECTS: 100000:70000 is a big home folder of many small projects.
// Without --window: Debian's Chromium (headless, through playwright-core)
// loads the page's files from --page (default page/) with a fake bridge that
// answers the scan with generated records.
// With --window: the real program in its window (run under
// `xvfb-run -a -s "-screen 0 1280x1024x24"`), driven through WebKitWebDriver;
// the folders are made on disk (empty sparse files, in a scratch folder
// under --work, default the system's temporary folder) and really scanned.
//
// A figure is the time from the start (the scan's answer handed to the page;
// in the real window, the bridge starting to parse the answer's JSON; or a
// click on the control) until the frame showing its result has been drawn:
// a requestAnimationFrame callback posts a message, which runs after that
// frame's style, layout and paint. The click is the element's own click()
// in the page, so both browsers see the same event. Each figure is the
// median of --runs rounds (min and max beside it).
import { mkdirSync, mkdtempSync, readFileSync, closeSync, ftruncateSync, openSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const here = path.dirname(fileURLToPath(import.meta.url));
const { values: opts } = parseArgs({
  options: {
    folders: { type: 'string', default: '20000' },
    projects: { type: 'string', default: '2000,14000,100000:70000' },
    runs: { type: 'string', default: '5' },
    page: { type: 'string', default: path.join(here, '..', 'page') },
    window: { type: 'string' },
    work: { type: 'string', default: os.tmpdir() },
    seed: { type: 'string', default: '1' },
    settle: { type: 'string', default: '1500' },
  },
});
let FOLDERS = Number(opts.folders);
const SHAPES = opts.projects.split(',').map((shape) => {
  const [a, b] = shape.split(':').map(Number);
  return b === undefined ? { folders: FOLDERS, projects: a } : { folders: a, projects: b };
});
let PROJECTS = SHAPES[0].projects;
const RUNS = Number(opts.runs);
// A pause before each click (--settle, ms), so that drawing left over from
// the step before (the rest of a long list, drawn between frames) is not
// counted against the click. A smaller pause shows what a user who clicks
// at once meets.
const SETTLE_MS = Number(opts.settle);

// ---- the generated folders ------------------------------------------------

// FOLDERS records in PROJECTS projects below `root`, largest first (stable),
// as the engine sends them: root/gNN/pNNNN/[packages/pkgK/]kind. Whole in
// itself (no names from outside), so that the page can run it too: an
// answer of a million records made in the page need not be copied into it
// through the driver, whose messages cannot carry one.
function generateRecords({ root, seed, folders, projects }) {
  // splitmix64 in BigInt, so the same seed gives the same folders everywhere.
  let state = BigInt(seed);
  const mask = (1n << 64n) - 1n;
  const random = () => {
    state = (state + 0x9e3779b97f4a7c15n) & mask;
    let z = state;
    z = ((z ^ (z >> 30n)) * 0xbf58476d1ce4e5b9n) & mask;
    z = ((z ^ (z >> 27n)) * 0x94d049bb133111ebn) & mask;
    return Number((z ^ (z >> 31n)) >> 11n) / 2 ** 53;
  };
  // Where a project keeps its found folders: common kinds first, so
  // node_modules dominates as it does on real machines.
  const PLACES = [
    'node_modules', 'dist', 'coverage', '.turbo', 'build', 'target', '__pycache__', '.venv',
    '.next', '.cache', 'out', '.gradle', '.pytest_cache', '.mypy_cache', '.ruff_cache', 'venv',
    '.nuxt', '.parcel-cache', '.vite', '.svelte-kit', '.angular',
  ];
  const perProject = Math.ceil(folders / projects);
  const dirs = [];
  for (let p = 0; p < projects && dirs.length < folders; p++) {
    const project = `g${String(p % 40).padStart(2, '0')}/p${String(p).padStart(4, '0')}`;
    for (let i = 0; i < perProject && dirs.length < folders; i++) {
      // One kind of its own per place in the first few; monorepo packages after.
      const kind = i < 4 ? PLACES[Math.floor(random() * PLACES.length)] : PLACES[Math.floor(random() * 4)];
      const rel = i < 4 ? `${project}/${kind}` : `${project}/packages/pkg${i}/${kind}`;
      // Sizes spread over six orders of magnitude, like real caches.
      const bytes = Math.floor(10 ** (2 + random() * 7));
      dirs.push({ path: `${root}/${rel}`, kind, project, bytes });
    }
  }
  // Places can repeat inside a project: keep the first of each path.
  const seen = new Set();
  const unique = dirs.filter((d) => !seen.has(d.path) && seen.add(d.path));
  return unique.sort((a, b) => b.bytes - a.bytes);
}

function generate(root) {
  return generateRecords({ root, seed: opts.seed, folders: FOLDERS, projects: PROJECTS });
}

// ---- in-page measuring (the same script in both browsers) ----------------

// Installed in the page; `__bench.frame(action)` runs the action and
// resolves with the milliseconds until its frame was drawn.
const PROBE = `
window.__bench = {
  frame(action) {
    return new Promise((resolve) => {
      const start = performance.now();
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve(performance.now() - start);
      requestAnimationFrame(() => channel.port2.postMessage(0));
      action();
    });
  },
  click(selector) {
    const el = document.querySelector(selector);
    if (!el) throw new Error('no element ' + selector);
    return this.frame(() => el.click());
  },
};`;

// The steps after a scan, each a selector to click, with its label. The
// lists are long enough that every selector is drawn.
const STEPS = [
  ['tick a group box', '#list > .group .group-head input'],
  ['switch to the flat view', '.tab[data-view="all"]'],
  ['tick a flat row', '#list > .group .group-head input'],
  ['switch to the type view', '.tab[data-view="type"]'],
  ['tick a whole kind', '#list > .group .group-head input'],
  ['open the largest kind', '#list > .group .group-name'],
  ['language switch', '.lang:not(.active)'],
  ['switch to the project view', '.tab[data-view="project"]'],
];

function report(label, figures) {
  const rows = [['first drawing', figures.first], ...STEPS.map(([name]) => [name, figures[name]])];
  console.log(`\n${label}: ${FOLDERS} folders in ${PROJECTS} projects, ${RUNS} runs, ms (median  min  max)`);
  for (const [name, values] of rows) {
    const sorted = [...values].sort((a, b) => a - b);
    const median = sorted[Math.floor(sorted.length / 2)];
    const fmt = (v) => v.toFixed(1).padStart(8);
    console.log(`  ${name.padEnd(28)}${fmt(median)}${fmt(sorted[0])}${fmt(sorted.at(-1))}`);
  }
}

// ---- Chromium with a fake bridge ------------------------------------------

async function inChromium() {
  const { chromium } = await import('playwright-core');
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  try {
    const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 900 } });
    const types = { html: 'text/html', css: 'text/css', js: 'text/javascript' };
    await context.route('http://trovella.test/**', (route) => {
      const name = new URL(route.request().url()).pathname.slice(1);
      try {
        const body = readFileSync(path.join(opts.page, name));
        return route.fulfill({ contentType: `${types[name.split('.').pop()]}; charset=utf-8`, body });
      } catch {
        return route.fulfill({ status: 404, body: '' });
      }
    });
    const page = await context.newPage();
    await page.addInitScript(`
      localStorage.setItem('trovella-lang', 'en');
      window.__calls = [];
      Object.defineProperty(window, 'trovella', { value: Object.freeze({
        call: (command, args) => new Promise((resolve, reject) => window.__calls.push({ command, args, resolve, reject })),
        on: () => {},
        openFolderDialog: () => new Promise(() => {}),
      }) });
      ${PROBE}`);
    const figures = { first: [] };
    for (const [name] of STEPS) figures[name] = [];
    for (let run = 0; run < RUNS; run++) {
      await page.goto('http://trovella.test/index.html');
      await page.fill('#root', '/home/dev/code');
      await page.click('#scan');
      // The answer is made in the page first, so the clock covers the
      // page's work and not the making of the records, nor their copying.
      await page.evaluate(`(() => {
        const dirs = (${generateRecords.toString()})(${JSON.stringify({
          root: '/home/dev/code', seed: opts.seed, folders: FOLDERS, projects: PROJECTS })});
        const total = dirs.reduce((s, d) => s + d.bytes, 0);
        window.__answer = { dirs, total_bytes: total, total_count: dirs.length };
      })()`);
      figures.first.push(await page.evaluate(() => {
        const call = window.__calls.at(-1);
        return window.__bench.frame(() => call.resolve(window.__answer));
      }));
      for (const [name, selector] of STEPS) {
        await page.waitForTimeout(SETTLE_MS);
        figures[name].push(await page.evaluate((s) => window.__bench.click(s), selector));
      }
    }
    report('Chromium, fake bridge', figures);
  } finally {
    await browser.close();
  }
}

// ---- the real window through WebDriver -----------------------------------

function makeTree(root, dirs) {
  for (const d of dirs) {
    mkdirSync(d.path, { recursive: true });
    const fd = openSync(path.join(d.path, 'blob'), 'w');
    ftruncateSync(fd, d.bytes);
    closeSync(fd);
  }
}

async function inWindow(binary) {
  const { WebDriver } = await import('../tests/e2e/lib/webdriver.mjs');
  const work = mkdtempSync(path.join(opts.work, 'trovella-page-bench-'));
  const root = path.join(work, 'code');
  let app;
  try {
    makeTree(root, generate(root));
    app = await WebDriver.start({ binary });
    await app.waitForBridge();
    await app.setTimeouts({ script: 120_000 });
    // Under automation the window is painted only after its first input event.
    await app.click(await app.findElement('.lang[data-lang="en"]'));
    await app.executeSync(PROBE);
    const figures = { first: [] };
    for (const [name] of STEPS) figures[name] = [];
    for (let run = 0; run < RUNS; run++) {
      if (run > 0) await app.click(await app.findElement('.lang[data-lang="en"]'));
      // The bridge parses the scan's answer with JSON.parse just before the
      // page's code gets it: the clock starts there.
      figures.first.push(await app.executeAsync(`
        const [root, done] = [arguments[0], arguments[arguments.length - 1]];
        const parse = JSON.parse;
        JSON.parse = function (text) {
          if (typeof text === 'string' && text.startsWith('{"dirs":')) {
            JSON.parse = parse;
            window.__bench.frame(() => {}).then(done);
          }
          return parse.apply(this, arguments);
        };
        document.querySelector('.tab[data-view="project"]').click();
        document.getElementById('root').value = root;
        document.getElementById('scan').click();`, root));
      const count = await app.executeSync('return document.getElementById("stat-count").textContent');
      if (count === '0') throw new Error('the scan found nothing');
      for (const [name, selector] of STEPS) {
        await new Promise((resolve) => setTimeout(resolve, SETTLE_MS));
        figures[name].push(await app.executeAsync(`
          const done = arguments[arguments.length - 1];
          window.__bench.click(arguments[0]).then(done);`, selector));
      }
    }
    report(`Real window (${path.basename(binary)})`, figures);
  } finally {
    await app?.quit();
    rmSync(work, { recursive: true, force: true });
  }
}

for (const shape of SHAPES) {
  FOLDERS = shape.folders;
  PROJECTS = shape.projects;
  if (opts.window) await inWindow(path.resolve(opts.window));
  else await inChromium();
}
