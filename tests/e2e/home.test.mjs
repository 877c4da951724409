// A home folder in the real window: a folder inside an installed tool's
// hidden folder, and one that no project vouches for, is tagged, left alone
// by the age buttons, and counted in the confirmation. Run by CTest under
// xvfb-run with TROVELLA_BINARY set; by hand:
//   TROVELLA_BINARY=build/shell/trovella xvfb-run -a -s "-screen 0 1280x1024x24" \
//     node --test tests/e2e/home.test.mjs
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { chooseView, clickId, headBox, shoot } from './lib/page.mjs';
import { makeTree, real } from './lib/tree.mjs';
import { WebDriver, waitFor } from './lib/webdriver.mjs';

const binary = process.env.TROVELLA_BINARY;
const shots = process.env.TROVELLA_SHOTS || path.join(os.tmpdir(), 'trovella-shots', 'e2e');

const TREE = {
  '.vscode/extensions/x/package.json': real(300),
  '.vscode/extensions/x/node_modules/dep/index.js': real(9_000),
  'code/web/package.json': real(200),
  'code/web/node_modules/react/index.js': real(5_000),
};

// A home folder where only some folders have a project beside them or a
// cache tag inside: a person's own "out" and Gradle's own folder have none.
const VOUCHED_TREE = {
  'code/web/package.json': real(200),
  'code/web/node_modules/react/index.js': real(5_000),
  'code/rs/target/debug/app': real(7_000),
  'Documents/out/report.pdf': real(6_000),
  '.gradle/gradle.properties': real(100),
  '.gradle/caches/x.bin': real(8_000),
};

const agedTree = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'aged_tree.sh');
const mounted = [];

// Every entry of `tree` below `root`, and their folders, dated two years
// back; gives where the tree reads as old: a copy whose status changes are
// as old too (tests/aged_tree.sh), since dating a file changes its status
// now, and the age buttons count that.
function age(root, tree) {
  const old = Date.now() / 1000 - 2 * 365 * 86400;
  for (const rel of Object.keys(tree)) {
    const parts = rel.split('/');
    for (let i = parts.length; i >= 1; i--) utimesSync(path.join(root, ...parts.slice(0, i)), old, old);
  }
  utimesSync(root, old, old);
  const point = `${root}-aged`;
  execFileSync('sh', [agedTree, root, point]);
  mounted.push(point);
  return point;
}

describe('a home folder in the window', { timeout: 120_000 }, () => {
  let work;
  let home;
  let vouched;
  let app;

  before(() => {
    assert.ok(binary, 'TROVELLA_BINARY must name the built program');
    work = path.join(os.tmpdir(), `trovella-e2e-home-${process.pid}-${Date.now().toString(36)}`);
    mkdirSync(work);
    home = path.join(work, 'home');
    makeTree(home, TREE);
    // Everything untouched for two years, so the age buttons would take both.
    home = age(home, TREE);
    vouched = path.join(work, 'vouched');
    makeTree(vouched, VOUCHED_TREE);
    // Cargo's tag in a target with no Cargo.toml beside it (a shared target).
    const tag = 'code/rs/target/CACHEDIR.TAG';
    writeFileSync(path.join(vouched, tag), 'Signature: 8a477f597d28d172789f06886806bc55\n# cargo\n');
    vouched = age(vouched, { ...VOUCHED_TREE, [tag]: real(0) });
  });

  after(async () => {
    await app?.quit();
    for (const point of mounted) execFileSync('sh', [agedTree, '--remove', point]);
    if (work) rmSync(work, { recursive: true, force: true });
  });

  test('the tool\'s node_modules is tagged, skipped by the age buttons and counted in the confirmation', async () => {
    app = await WebDriver.start({
      binary,
      env: { XDG_DATA_HOME: path.join(work, 'data'), XDG_CACHE_HOME: path.join(work, 'cache') },
    });
    await app.waitForBridge();
    await app.click(await app.findElement('.lang[data-lang="en"]'));
    const input = await app.findElement('#root');
    await app.clear(input);
    await app.sendKeys(input, home);
    await clickId(app, 'scan');
    await waitFor(async () => app.executeSync('return document.getElementById("stat-count").textContent === "2"'),
      { timeout: 20_000, message: 'the scan to list both folders' });
    await chooseView(app, 'all');

    const rows = await app.executeSync(`
      return [...document.querySelectorAll('#list .group-head')].map((r) => [
        r.querySelector('.group-name').textContent, r.querySelector('.hidden-tag')?.textContent ?? null]);`);
    const tool = path.join(home, '.vscode/extensions/x/node_modules');
    const web = path.join(home, 'code/web/node_modules');
    assert.deepEqual(rows, [[tool, 'in a hidden folder'], [web, null]]);

    await app.click(await app.findElement('.age-span[data-days="365"]'));
    assert.deepEqual(await app.executeSync('return [...selected]'), [web]);

    await app.click(await headBox(app, tool));
    await clickId(app, 'delete');
    const line = await app.executeSync(`
      const el = document.getElementById('confirm-hidden');
      return [el.classList.contains('hidden'), el.textContent, getComputedStyle(el).color];`);
    assert.deepEqual(line, [
      false,
      '1 of the selected folders are inside hidden or program folders and may belong to installed tools.',
      'rgb(255, 92, 92)',
    ]);
    await shoot(app, shots, '20-home-confirm-hidden');
    await clickId(app, 'confirm-cancel');
  });

  test('a folder no project vouches for is tagged, skipped by the age buttons and counted in the confirmation', async () => {
    assert.ok(app, 'the window of the test before');
    const input = await app.findElement('#root');
    await app.clear(input);
    await app.sendKeys(input, vouched);
    await clickId(app, 'scan');
    await waitFor(async () => app.executeSync('return document.getElementById("stat-count").textContent === "4"'),
      { timeout: 20_000, message: 'the scan to list the four folders' });
    await chooseView(app, 'all');

    const rows = await app.executeSync(`
      return [...document.querySelectorAll('#list .group-head')].map((r) => [
        r.querySelector('.group-name').textContent, r.querySelector('.marker-tag')?.textContent ?? null, r.title]);`);
    const at = (rel) => path.join(vouched, rel);
    assert.deepEqual(rows, [
      [at('.gradle'), 'no project file', ''],
      [at('code/rs/target'), null, 'CACHEDIR.TAG inside it'],
      [at('Documents/out'), 'no project file', ''],
      [at('code/web/node_modules'), null, 'package.json beside it'],
    ]);

    await app.click(await app.findElement('.age-span[data-days="365"]'));
    assert.deepEqual(await app.executeSync('return [...selected]'), [at('code/rs/target'), at('code/web/node_modules')]);

    await app.click(await headBox(app, at('Documents/out')));
    await clickId(app, 'delete');
    const line = await app.executeSync(`
      const el = document.getElementById('confirm-marker');
      return [el.classList.contains('hidden'), el.textContent, getComputedStyle(el).color];`);
    assert.deepEqual(line, [
      false,
      '1 of the selected folders have no project file beside or inside them: nothing says a tool can rebuild them.',
      'rgb(255, 92, 92)',
    ]);
    await shoot(app, shots, '21-home-confirm-marker');
    await clickId(app, 'confirm-cancel');
  });
});
