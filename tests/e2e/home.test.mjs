// A home folder in the real window: a folder inside an installed tool's
// hidden folder is tagged, left alone by the age buttons, and counted in the
// confirmation. Run by CTest under xvfb-run with TROVELLA_BINARY set; by hand:
//   TROVELLA_BINARY=build/shell/trovella xvfb-run -a -s "-screen 0 1280x1024x24" \
//     node --test tests/e2e/home.test.mjs
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, utimesSync } from 'node:fs';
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

describe('a home folder in the window', { timeout: 120_000 }, () => {
  let work;
  let home;
  let app;

  before(() => {
    assert.ok(binary, 'TROVELLA_BINARY must name the built program');
    work = path.join(os.tmpdir(), `trovella-e2e-home-${process.pid}-${Date.now().toString(36)}`);
    mkdirSync(work);
    home = path.join(work, 'home');
    makeTree(home, TREE);
    // Everything untouched for two years, so the age buttons would take both.
    const old = Date.now() / 1000 - 2 * 365 * 86400;
    for (const rel of Object.keys(TREE)) {
      const parts = rel.split('/');
      for (let i = 1; i <= parts.length; i++) utimesSync(path.join(home, ...parts.slice(0, i)), old, old);
    }
  });

  after(async () => {
    await app?.quit();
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
});
