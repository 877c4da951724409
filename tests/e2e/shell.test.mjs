// The shell in the real window: what it serves, what the bridge lets through,
// and what it refuses. Run by CTest under xvfb-run with TROVELLA_BINARY set
// to the built program; by hand:
//   TROVELLA_BINARY=build/shell/trovella xvfb-run -a node --test tests/e2e/shell.test.mjs
import assert from 'node:assert/strict';
import {
  existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync,
} from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { WebDriver } from './lib/webdriver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const pageDir = path.join(here, '..', '..', 'page');
const binary = process.env.TROVELLA_BINARY;

describe('the shell', { timeout: 120_000 }, () => {
  let app;
  let tree;

  before(async () => {
    assert.ok(binary, 'TROVELLA_BINARY must name the built program');
    tree = mkdtempSync(path.join(os.tmpdir(), 'trovella-e2e-tree-'));
    app = await WebDriver.start({ binary });
    await app.waitForBridge();
  });

  after(async () => {
    await app?.quit();
    if (tree) rmSync(tree, { recursive: true, force: true });
  });

  test('opens the page from memory in the Trovella window', async () => {
    assert.equal(await app.url(), 'trovella://app/index.html');
    const { width, height } = await app.executeSync(
      'return { width: window.innerWidth, height: window.innerHeight }');
    assert.deepEqual({ width, height }, { width: 1080, height: 760 });
    assert.equal(await app.title(), 'Trovella');
    const png = await app.screenshot();
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [1080, 760]);
  });

  test('serves exactly the four page files with their types, and nothing else', async () => {
    const fetchAll = `
      const toBase64 = (buffer) => {
        let text = '';
        for (const byte of new Uint8Array(buffer)) text += String.fromCharCode(byte);
        return btoa(text);
      };
      return Promise.all(arguments[0].map((url) => fetch(url).then(
        async (r) => ({ url, status: r.status, type: r.headers.get('content-type'),
                        body: toBase64(await r.arrayBuffer()) }),
        (error) => ({ url, failed: String(error) }))));`;
    // The page's files as the program embeds them, each with its type.
    const types = { html: 'text/html', css: 'text/css', js: 'text/javascript' };
    const names = readFileSync(path.join(here, '..', '..', 'shell', 'page_files.txt'), 'utf8')
      .split('\n').filter((line) => line && !line.startsWith('#'));
    assert.deepEqual([...names].sort(), readdirSync(pageDir).sort(), 'the list names the page');
    const files = Object.fromEntries(
      names.map((name) => [name, `${types[name.split('.').pop()]}; charset=utf-8`]));
    const served = await app.executeSync(fetchAll, Object.keys(files).map((f) => `trovella://app/${f}`));
    for (const [name, type] of Object.entries(files)) {
      const got = served.find((r) => r.url.endsWith(`/${name}`));
      assert.equal(got.status, 200, name);
      assert.equal(got.type, type, name);
      assert.ok(Buffer.from(got.body, 'base64').equals(readFileSync(path.join(pageDir, name))),
        `${name} is served byte for byte`);
    }

    const others = await app.executeSync(fetchAll, [
      'trovella://app/favicon.ico', 'trovella://app/', 'trovella://app/index.htm',
      'trovella://app/page/main.js', 'trovella://app/INDEX.HTML',
    ]);
    for (const got of others) assert.equal(got.status, 404, got.url);

    const [foreignHost] = await app.executeSync(fetchAll, ['trovella://evil/index.html']);
    assert.ok(foreignHost.failed, 'another host of our scheme is refused');
  });

  test('the bridge object is read-only', async () => {
    const result = await app.executeSync(`
      const before = window.trovella;
      try { window.trovella = {}; } catch {}
      try { delete window.trovella; } catch {}
      try { window.trovella.call = () => 'hijacked'; } catch {}
      return { same: window.trovella === before, frozen: Object.isFrozen(window.trovella),
               keys: Object.keys(window.trovella).sort() };`);
    assert.deepEqual(result, { same: true, frozen: true, keys: ['call', 'on', 'openFolderDialog'] });
  });

  test('a call reaches the dispatcher and resolves with its JSON', async () => {
    const names = await app.executeSync('return window.trovella.call("default_targets")');
    assert.equal(names.length, 21);
    assert.deepEqual(names.slice(0, 3), ['node_modules', 'target', '__pycache__']);
  });

  test('rejections reach the page as the plain text', async () => {
    const reject = (command, args) => app.executeSync(
      'return window.trovella.call(arguments[0], arguments[1]).then(' +
      '(v) => ({ resolved: v }), (e) => ({ type: typeof e, text: e }))', command, args);
    assert.deepEqual(await reject('Scan', {}), { type: 'string', text: 'Command Scan not found' });
    assert.deepEqual(await reject('scan', { root: null, targets: [] }), {
      type: 'string',
      text: 'invalid args `root` for command `scan`: invalid type: null, expected a string',
    });
    assert.deepEqual(await reject('scan', { root: path.join(tree, 'missing'), targets: [] }), {
      type: 'string', text: `目录不存在: ${path.join(tree, 'missing')}`,
    });
  });

  test('a failed scan says why in a scan-error event that arrives before its rejection', async () => {
    const missing = path.join(tree, 'gone');
    const got = await app.executeSync(`
      const seen = [];
      // Key order is checked here: the driver's own serialisation reorders keys.
      const off = window.trovella.on('scan-error', (e) => seen.push({ ...e, keys: Object.keys(e).join() }));
      return window.trovella.call('scan', { root: arguments[0], targets: [] }).then(
        () => ({ resolved: true }),
        (text) => { off(); return { text, seen: seen.slice() }; });`, missing);
    const text = `目录不存在: ${missing}`;
    assert.deepEqual(got, {
      text,
      seen: [{ code: 'root_missing', path: missing, reason: '', text, keys: 'code,path,reason,text' }],
    });
  });

  test('a scan runs in the engine, its progress arrives first, then its report', async () => {
    mkdirSync(path.join(tree, 'web', 'node_modules', 'pkg'), { recursive: true });
    writeFileSync(path.join(tree, 'web', 'node_modules', 'pkg', 'index.js'), 'x'.repeat(1000));
    mkdirSync(path.join(tree, 'tool', 'target'), { recursive: true });
    writeFileSync(path.join(tree, 'tool', 'target', 'app'), 'y'.repeat(250));

    const { report, events } = await app.executeSync(`
      const events = [];
      // Key order is checked here: the driver's own serialisation reorders keys.
      window.trovella.on('scan-progress', (e) => events.push({ ...e, keys: Object.keys(e).join() }));
      return window.trovella.call('scan', { root: arguments[0], targets: [] })
        .then((report) => ({ report, events: events.slice() }));`, tree);
    // Space on disk and age depend on the file system and the clock: checked
    // for their presence and sense here, exactly in the engine's own tests.
    const now = Date.now() / 1000;
    for (const d of report.dirs) {
      assert.ok(d.disk_bytes >= 0 && d.shared_bytes === 0 && d.tracked === 0, JSON.stringify(d));
      assert.ok(Math.abs(d.newest - now) < 600, `newest ${d.newest} is about now`);
    }
    const pick = ({ path, kind, project, bytes }) => ({ path, kind, project, bytes });
    // root_id names the folder walked by its device and inode, and by its
    // birth time and inode generation where the system gives them.
    const { root_id: rootId, ...rest } = report;
    assert.match(rootId, /^[0-9]+:[0-9]+(:b[0-9]+)?(:g[0-9]+)?$/);
    assert.deepEqual({ ...rest, dirs: report.dirs.map(pick) }, {
      dirs: [
        { path: `${tree}/web/node_modules`, kind: 'node_modules', project: 'web/node_modules', bytes: 1000 },
        { path: `${tree}/tool/target`, kind: 'target', project: 'tool/target', bytes: 250 },
      ],
      total_bytes: 1250,
      total_count: 2,
      unreadable: 0,
      stopped: false,
      not_entered: 0,
    });
    const sizes = events.filter((e) => e.phase === 'size');
    assert.equal(sizes.length, 2, 'every size event was delivered before the call resolved');
    assert.equal(sizes[0].keys, 'phase,done,total,current,found,bytes_so_far');
  });

  test('~ stands for the home folder in a scan and in its cleanup', async () => {
    const home = os.homedir();
    assert.equal(await app.executeSync('return window.trovella.call("home_folder")'), home);
    const dir = mkdtempSync(path.join(home, 'trovella-e2e-home-'));
    try {
      mkdirSync(path.join(dir, 'web', 'node_modules'), { recursive: true });
      writeFileSync(path.join(dir, 'web', 'node_modules', 'f'), 'z'.repeat(10));
      // The page sends the root back as the user wrote it.
      const { report, cleanup } = await app.executeSync(`
        const root = '~/' + arguments[0];
        return window.trovella.call('scan', { root, targets: [] }).then((report) =>
          window.trovella.call('delete_dirs', {
            paths: report.dirs.map((d) => d.path), root, root_id: report.root_id,
          }).then((cleanup) => ({ report, cleanup })));`, path.basename(dir));
      assert.deepEqual(report.dirs.map((d) => d.path), [`${dir}/web/node_modules`]);
      // The space given back depends on the file system's blocks.
      const { freed_disk_bytes: disk, ...counts } = cleanup;
      assert.ok(disk > 0, JSON.stringify(cleanup));
      assert.deepEqual(counts, { freed_bytes: 10, ok: 1, failed: [], cancelled: 0, busy: [] });
      assert.ok(!existsSync(path.join(dir, 'web', 'node_modules')));
      assert.ok(existsSync(path.join(dir, 'web')));
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test('a foreign frame gets no bridge and cannot call', async () => {
    const frame = await app.executeAsync(`
      const done = arguments[arguments.length - 1];
      window.addEventListener('message', (event) => done(event.data), { once: true });
      const iframe = document.createElement('iframe');
      iframe.sandbox = 'allow-scripts';
      iframe.srcdoc = \`<script>
        const handlers = window.webkit && window.webkit.messageHandlers;
        const post = handlers && handlers.trovella
          ? handlers.trovella.postMessage({ secret: 'guess', kind: 'call', command: 'default_targets', args: '{}' })
              .then((v) => 'resolved: ' + JSON.stringify(v), (e) => 'rejected: ' + (e && e.message))
          : Promise.resolve('no handler');
        post.then((call) => parent.postMessage({ bridge: typeof window.trovella, call }, '*'));
      </script>\`;
      document.body.appendChild(iframe);`);
    assert.equal(frame.bridge, 'undefined');
    // WebKit exposes the message handler to every frame; the per-run secret
    // is what stops the call.
    assert.equal(frame.call, 'rejected: Command default_targets not allowed by ACL');
  });

  test('navigation away from the page is refused', async () => {
    await app.executeSync(`
      window.__stay = 'here';
      location.href = 'file:///etc/hostname';`);
    // A round trip through the program lets the refused navigation settle.
    await app.executeSync('return window.trovella.call("default_targets")');
    assert.equal(await app.url(), 'trovella://app/index.html');
    assert.equal(await app.executeSync('return window.__stay'), 'here');
    assert.equal(await app.executeSync('return window.open("trovella://app/index.html")'), null);
  });
});

describe('local storage', { timeout: 120_000 }, () => {
  let home;
  before(() => { home = mkdtempSync(path.join(os.tmpdir(), 'trovella-e2e-storage-')); });
  after(() => rmSync(home, { recursive: true, force: true }));

  test('survives closing the window and lives under $XDG_DATA_HOME/com.trovella.app', async () => {
    const env = { XDG_DATA_HOME: path.join(home, 'data'), XDG_CACHE_HOME: path.join(home, 'cache') };
    const first = await WebDriver.start({ binary, env });
    try {
      await first.waitForBridge();
      await first.executeSync('localStorage.setItem("e2e-probe", "kept")');
      await first.closeWindow();
      await first.waitForExit();
    } finally {
      await first.quit();
    }
    assert.ok(existsSync(path.join(home, 'data', 'com.trovella.app')));

    const second = await WebDriver.start({ binary, env });
    try {
      await second.waitForBridge();
      assert.equal(await second.executeSync('return localStorage.getItem("e2e-probe")'), 'kept');
    } finally {
      await second.quit();
    }
  });
});
