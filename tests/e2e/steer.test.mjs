// A scan and a cleanup a person watches and steers, in the real window, on a
// tree read from the disk: an ext4 image on a loop device with direct I/O,
// mounted afresh, so that no cache holds it. The rows come while the scan
// reads the disk, before its answer; a cleanup stopped half-way removes the
// folders up to the one it was removing and leaves the rest untouched, as the
// page then says. Needs root (a loop mount) and e2fsprogs. Run by CTest under
// xvfb-run with TROVELLA_BINARY set; by hand:
//   TROVELLA_BINARY=build/shell/trovella xvfb-run -a -s "-screen 0 1280x1024x24" \
//     node --test tests/e2e/steer.test.mjs
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { clickId, shoot } from './lib/page.mjs';
import { WebDriver, waitFor } from './lib/webdriver.mjs';

const binary = process.env.TROVELLA_BINARY;
const shots = process.env.TROVELLA_SHOTS || path.join(os.tmpdir(), 'trovella-shots', 'e2e');
const root = process.getuid?.() === 0;

const PROJECTS = 40;
const BIG = 20; // the project whose node_modules holds most of the files
const projectName = (i) => `p${String(i).padStart(2, '0')}`;
// Files per folder of each node_modules, and their sizes: every project's
// folder is small but one, which holds 60,000 files of one byte, and so sits
// in the middle of the size order: measured long after the others, and
// removed for a while half-way through a cleanup of all of them.
const shape = (i) => (i === BIG ? { dirs: 200, files: 300, bytes: 1 } : { dirs: 1, files: 50, bytes: 2400 - i * 50 });
const filesOf = (i) => shape(i).dirs * shape(i).files;

function makeProjects(dir) {
  for (let i = 0; i < PROJECTS; i++) {
    const project = path.join(dir, projectName(i));
    mkdirSync(path.join(project, 'src', 'lib'), { recursive: true });
    writeFileSync(path.join(project, 'package.json'), '{}\n');
    writeFileSync(path.join(project, 'src', 'lib', 'index.js'), 'export {};\n');
    const { dirs, files, bytes } = shape(i);
    for (let d = 0; d < dirs; d++) {
      const sub = path.join(project, 'node_modules', `m${d}`);
      mkdirSync(sub, { recursive: true });
      for (let f = 0; f < files; f++) writeFileSync(path.join(sub, `f${f}.js`), 'x'.repeat(bytes));
    }
  }
}

const filesIn = (dir) => {
  let n = 0;
  for (const e of readdirSync(dir, { withFileTypes: true })) n += e.isDirectory() ? filesIn(path.join(dir, e.name)) : 1;
  return n;
};

describe('a scan and a cleanup on a cold disk', { skip: !root && 'needs root for a loop mount', timeout: 240_000 }, () => {
  let work;
  let image;
  let point;
  let device = null;
  let app;

  // The image attached with direct I/O (its reads bypass the page cache) and
  // mounted: what is read of it comes from the disk.
  const attach = () => {
    device = execFileSync('losetup', ['--find', '--show', '--direct-io=on', image]).toString().trim();
    execFileSync('mount', [device, point]);
  };
  const detach = () => {
    if (device === null) return;
    execFileSync('umount', [point]);
    execFileSync('losetup', ['-d', device]);
    device = null;
  };

  before(() => {
    assert.ok(binary, 'TROVELLA_BINARY must name the built program');
    work = path.join('/var/tmp', `trovella-e2e-steer-${process.pid}-${Date.now().toString(36)}`);
    const src = path.join(work, 'src');
    makeProjects(src);
    image = path.join(work, 'tree.img');
    point = path.join(work, 'home');
    mkdirSync(point);
    execFileSync('truncate', ['-s', '512M', image]);
    execFileSync('mkfs.ext4', ['-q', '-F', '-N', '100000', '-d', src, image]);
    rmSync(src, { recursive: true, force: true });
    attach();
    // Mounted afresh: nothing of it is cached but what mounting read.
    detach();
    attach();
  });

  after(async () => {
    await app?.quit();
    try {
      detach();
    } finally {
      if (work) rmSync(work, { recursive: true, force: true });
    }
  });

  test('rows come while the disk is read, before the scan answers', async () => {
    app = await WebDriver.start({ binary, env: { XDG_DATA_HOME: path.join(work, 'data'), XDG_CACHE_HOME: path.join(work, 'cache') } });
    await app.waitForBridge();
    await app.click(await app.findElement('.lang[data-lang="en"]'));
    const input = await app.findElement('#root');
    await app.clear(input);
    await app.sendKeys(input, point);
    // What the list held each time it was drawn while the scan ran, and when
    // the scan's answer came.
    await app.executeSync(`
      window.__e2eRows = { during: [], answered: null };
      new MutationObserver(() => {
        if (scanning) window.__e2eRows.during.push({ count: dirs.length, summary: !document.getElementById('summary').classList.contains('hidden') });
      }).observe(document.getElementById('list'), { childList: true });
      new MutationObserver(() => {
        if (!document.getElementById('scan').disabled && window.__e2eRows.answered === null) window.__e2eRows.answered = dirs.length;
      }).observe(document.getElementById('scan'), { attributes: true });`);
    await clickId(app, 'scan');
    // A picture of the rows with the scan still going, if it is slow enough
    // for a round trip of the driver to see it.
    await waitFor(async () => app.executeSync('return (scanning && dirs.length > 0) || window.__e2eRows.answered !== null'),
      { timeout: 60_000, interval: 10, message: 'rows or the answer' });
    if (await app.executeSync('return scanning')) await shoot(app, shots, 'steer-rows-while-scanning');
    await waitFor(async () => app.executeSync('return window.__e2eRows.answered !== null'),
      { timeout: 60_000, message: 'the scan to answer' });
    const rows = await app.executeSync('return window.__e2eRows');
    assert.equal(rows.answered, PROJECTS);
    const shown = rows.during.filter((r) => r.count > 0);
    assert.ok(shown.length > 0, 'rows were drawn before the answer');
    assert.ok(shown[0].count < PROJECTS, `the first rows came before the last folder was measured (${shown[0].count})`);
    assert.ok(shown.every((r) => r.summary), 'the summary counts up with them');
    assert.equal(await app.executeSync('return document.getElementById("stat-count").textContent'), String(PROJECTS));
  });

  test('a cleanup stopped half-way leaves the folders after the one it was removing', async () => {
    await clickId(app, 'select-all');
    await clickId(app, 'delete');
    // Stopped when the big folder is next or being removed: the ones before
    // it go fast, it takes a while.
    const order = await app.executeSync('return dirs.map((d) => d.path)');
    const big = order.indexOf(path.join(point, projectName(BIG), 'node_modules'));
    assert.ok(big > 0 && big < PROJECTS - 1, `the big folder in the middle of the order (${big})`);
    // Pressed from inside the page as the event arrives: a round trip of
    // the driver could come after the end.
    await app.executeSync(`
      const big = arguments[0];
      window.__e2eStop = null;
      window.trovella.on('delete-progress', (e) => {
        if (window.__e2eStop === null && e.done >= big) {
          const stop = document.getElementById('cleanup-stop');
          stop.click();
          window.__e2eStop = { done: e.done, taken: stop.disabled };
        }
      });`, big);
    await clickId(app, 'confirm-ok');
    await waitFor(async () => app.executeSync('return window.__e2eStop !== null'),
      { timeout: 60_000, message: 'the folders before the big one removed' });
    await shoot(app, shots, 'steer-cleanup-stopping');
    assert.deepEqual(await app.executeSync('return window.__e2eStop'), { done: big, taken: true },
      'the Stop was taken while the cleanup ran');
    await waitFor(async () => app.executeSync('return !cleaning'), { timeout: 60_000, message: 'the cleanup to answer' });
    const end = await app.executeSync(`
      const $ = (id) => document.getElementById(id);
      return { toast: $('toast').textContent, strip: !$('progress').classList.contains('hidden'),
               listed: dirs.map((d) => d.path), selected: [...selected] };`);
    await shoot(app, shots, 'steer-cleanup-stopped');
    const untouched = Number(/Stopped: (\d+) folders left untouched/.exec(end.toast)?.[1]);
    assert.ok(untouched > 0 && untouched < PROJECTS, end.toast);
    assert.equal(end.strip, false);
    assert.deepEqual(end.selected, []);
    // On the disk: the folders the page still lists are whole, every other
    // one is gone, and the page lists as many as it says were left.
    const left = [];
    for (let i = 0; i < PROJECTS; i++) {
      const folder = path.join(point, projectName(i), 'node_modules');
      if (!existsSync(folder)) continue;
      assert.equal(filesIn(folder), filesOf(i), `${folder} is whole`);
      left.push(folder);
      assert.ok(existsSync(path.join(point, projectName(i), 'package.json')));
    }
    assert.deepEqual(end.listed.slice().sort(), left.sort());
    assert.equal(left.length, untouched);
  });
});
