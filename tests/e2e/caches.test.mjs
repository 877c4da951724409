// The tools' caches in the real window, on a fake home folder: asked after
// the scan's answer, shown in their panel, ticked, confirmed and removed
// beneath their own folders, and nothing else touched. Run by CTest under
// xvfb-run with TROVELLA_BINARY set; by hand:
//   TROVELLA_BINARY=build/shell/trovella xvfb-run -a -s "-screen 0 1280x1024x24" \
//     node --test tests/e2e/caches.test.mjs
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { clickId, shoot } from './lib/page.mjs';
import { fmtSize, makeTree, real, sizeOf, snapshot, without } from './lib/tree.mjs';
import { WebDriver, waitFor } from './lib/webdriver.mjs';

const binary = process.env.TROVELLA_BINARY;
const shots = process.env.TROVELLA_SHOTS || path.join(os.tmpdir(), 'trovella-shots', 'e2e');

// Gradle's and Cargo's caches beside their settings and installs, pip's in
// XDG_CACHE_HOME, and a project to scan.
const HOME = {
  'code/web/package.json': real(200),
  'code/web/node_modules/react/index.js': real(5_000),
  '.gradle/gradle.properties': real(100),
  '.gradle/caches/modules-2/files-2.1/x.jar': real(30_000),
  '.cargo/bin/cargo-watch': real(700),
  '.cargo/credentials.toml': real(40),
  '.cargo/registry/cache/index.crates.io/serde.crate': real(12_000),
};
const CACHE = {
  'pip/http/a/b/wheel': real(9_000),
  'other-tool/data': real(300),
};

describe('tool caches in the window', { timeout: 120_000 }, () => {
  let work;
  let home;
  let cache;
  let app;

  before(() => {
    assert.ok(binary, 'TROVELLA_BINARY must name the built program');
    work = path.join(os.tmpdir(), `trovella-e2e-caches-${process.pid}-${Date.now().toString(36)}`);
    home = path.join(work, 'home');
    cache = path.join(work, 'cache');
    makeTree(home, HOME);
    makeTree(cache, CACHE);
    mkdirSync(path.join(work, 'data'));
  });

  after(async () => {
    await app?.quit();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('the panel lists the caches after the scan; ticked ones are removed and nothing else', async () => {
    app = await WebDriver.start({
      binary,
      // The history of cleanups goes to a state folder of the run's, outside
      // the home whose files are compared.
      env: { HOME: home, XDG_DATA_HOME: path.join(work, 'data'), XDG_CACHE_HOME: cache, XDG_STATE_HOME: path.join(work, 'state') },
    });
    await app.waitForBridge();
    await app.click(await app.findElement('.lang[data-lang="en"]'));
    assert.equal(await app.executeSync('return document.getElementById("caches").classList.contains("hidden")'), true);
    const input = await app.findElement('#root');
    await app.clear(input);
    await app.sendKeys(input, path.join(home, 'code'));
    await clickId(app, 'scan');
    await waitFor(async () => app.executeSync('return !document.getElementById("caches").classList.contains("hidden")'),
      { timeout: 20_000, message: 'the tool caches panel' });

    const gradle = path.join(home, '.gradle/caches');
    const cargo = path.join(home, '.cargo/registry/cache');
    const pip = path.join(cache, 'pip');
    const total = sizeOf(HOME, '.gradle/caches') + sizeOf(HOME, '.cargo/registry/cache') + sizeOf(CACHE, 'pip');
    assert.equal(await app.executeSync('return document.getElementById("caches-heading").textContent'),
      `Tool caches: ${fmtSize(total)} in 3 caches`);
    await clickId(app, 'caches-toggle');
    const rows = await app.executeSync(`
      return [...document.querySelectorAll('#caches-list .cache-row')].map((r) => [
        r.querySelector('.cache-name').textContent, r.querySelector('.cache-path').textContent,
        r.querySelector('.group-size').textContent]);`);
    assert.deepEqual(rows, [
      ['Gradle caches', gradle, fmtSize(30_000)],
      ['Cargo registry downloads', cargo, fmtSize(12_000)],
      ['pip cache', pip, fmtSize(9_000)],
    ]);
    await shoot(app, shots, '30-caches-panel');

    // The program's own caches (WebKit's, Mesa's) go to XDG_CACHE_HOME too.
    const before = snapshot(home);
    const beside = snapshot(path.join(cache, 'other-tool'));
    for (const p of [gradle, pip]) {
      const box = await app.executeSync(
        `return [...document.querySelectorAll('#caches-list .cache-row')].find((r) => r.dataset.path === arguments[0])
           .querySelector('input');`, p);
      await app.click(box['element-6066-11e4-a52e-4f735466cecf']);
    }
    await clickId(app, 'delete');
    assert.equal(await app.executeSync('return document.getElementById("confirm-caches").textContent'),
      `2 tool caches, ${fmtSize(39_000)}: your next builds will download them again`);
    await shoot(app, shots, '31-caches-confirm');
    await clickId(app, 'confirm-ok');
    await waitFor(async () => app.executeSync(
      'return document.getElementById("caches-heading").textContent.includes("in 1 cache")'),
    { timeout: 20_000, message: 'the caches asked again after the cleanup' });
    assert.deepEqual(snapshot(home), without(before, '.gradle/caches'));
    assert.deepEqual(snapshot(path.join(cache, 'other-tool')), beside);
    assert.equal(snapshot(cache).has('pip'), false);
  });
});
