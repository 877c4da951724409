// The whole program as a person drives it, in its real window: start-up
// language and restart, bad input, a scan of a generated tree, the three
// views, selecting, cleaning up (checked on disk), and a removal that fails.
// Run by CTest under xvfb-run with TROVELLA_BINARY set; by hand:
//   TROVELLA_BINARY=build/shell/trovella xvfb-run -a -s "-screen 0 1280x1024x24" \
//     node --test tests/e2e/app.test.mjs
// Screenshots of the main states go to $TROVELLA_SHOTS (default
// /tmp/trovella-shots/e2e).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, lstatSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  chooseView, clickId, childBox, groupHead, headBox, pageState, readList, recorded, shoot, startRecording,
} from './lib/page.mjs';
import { fmtSize, link, makeTree, real, setImmutable, sizeOf, snapshot, sparse, without } from './lib/tree.mjs';
import { WebDriver, waitFor } from './lib/webdriver.mjs';

const binary = process.env.TROVELLA_BINARY;
const shots = process.env.TROVELLA_SHOTS || path.join(os.tmpdir(), 'trovella-shots', 'e2e');
const ENTER = '\uE007';

// The page's fixed texts, by catalogue key, in both languages.
// Every text of FIXED is shown as it says; elements added since keep theirs
// (the page's own tests check those).
function sameTexts(shown, fixed) {
  assert.deepEqual(Object.fromEntries(Object.keys(fixed).map((k) => [k, shown[k]])), fixed);
}

const FIXED = {
  zh: {
    tagline: '清理可重新生成的构建 / 依赖 / 缓存目录',
    browse: '浏览…',
    scan: '扫描',
    statTotal: '可清理总量',
    statCount: '目录数',
    statSelected: '已选中',
    viewProject: '按项目',
    viewType: '按类型',
    viewAll: '全部目录',
    cleanSelected: '清理选中',
    emptyTitle: '选择一个根目录（例如你的代码总目录），点击 <b>扫描</b>。',
    emptyHint: 'Trovella 只会找 node_modules、target、__pycache__、dist、build、venv 等可随时重建的目录，源码不会被动。',
    confirmTitle: '确认清理',
    confirmHint: '这些目录会被永久删除（不进回收站），但都可以用 <code>npm install</code> / <code>cargo build</code> 等重新生成。',
    cancel: '取消',
    confirmDelete: '确认删除',
    settings: '设置…',
    stop: '停止',
    settingsTitle: '扫描设置',
    settingsExclude: '不进入的文件夹（每行一个完整路径）',
    settingsSkipHidden: '完全跳过隐藏文件夹',
    settingsNames: '要查找的目录名',
    settingsAdd: '添加',
    settingsSave: '保存',
    statShown: '显示中',
    reportClose: '关闭',
    sortLabel: '排序',
    sortSize: '大小',
    sortAge: '时间（最久未改动在前）',
    sortPath: '路径',
    selectAll: '全选',
    clearSelection: '清除选择',
    menuCopy: '复制路径',
    menuReveal: '在文件管理器中显示',
    stopCleanup: '停止清理',
  },
  en: {
    tagline: 'Clean up regenerable build / dependency / cache folders',
    browse: 'Browse…',
    scan: 'Scan',
    statTotal: 'Reclaimable',
    statCount: 'Folders',
    statSelected: 'Selected',
    viewProject: 'By project',
    viewType: 'By type',
    viewAll: 'All folders',
    cleanSelected: 'Clean selected',
    emptyTitle: 'Pick a root folder (e.g. where you keep all your code), then click <b>Scan</b>.',
    emptyHint: 'Trovella only looks for regenerable folders like node_modules, target, __pycache__, dist, build, venv — your source code is never touched.',
    confirmTitle: 'Confirm cleanup',
    confirmHint: 'These folders will be permanently deleted (not sent to the Recycle Bin), but can all be rebuilt with <code>npm install</code> / <code>cargo build</code> etc.',
    cancel: 'Cancel',
    confirmDelete: 'Delete',
    settings: 'Settings…',
    stop: 'Stop',
    settingsTitle: 'Scan settings',
    settingsExclude: 'Folders never to enter (one full path per line)',
    settingsSkipHidden: 'Skip hidden folders entirely',
    settingsNames: 'Folder names to look for',
    settingsAdd: 'Add',
    settingsSave: 'Save',
    statShown: 'Shown',
    reportClose: 'Close',
    sortLabel: 'Sort by',
    sortSize: 'Size',
    sortAge: 'Age (oldest first)',
    sortPath: 'Path',
    selectAll: 'Select all',
    clearSelection: 'Clear selection',
    menuCopy: 'Copy path',
    menuReveal: 'Show in file manager',
    stopCleanup: 'Stop cleanup',
  },
};
const PLACEHOLDER = { zh: '选择要扫描的根目录…', en: 'Pick a root folder to scan…' };

// The generated tree of projects. Large sizes are sparse files, and only in
// directories that the tests delete, so the byte-for-byte checks stay cheap.
const TREE = {
  'webapp/package.json': real(640),
  'webapp/src/App.tsx': real(3_200),
  'webapp/node_modules/react/index.js': real(48_000),
  'webapp/node_modules/.pnpm/store.bin': sparse(1_387_000_000),
  // Points out of a directory that is deleted: the target must survive.
  'webapp/node_modules/shared-assets': link('../../shared/assets'),
  'webapp/packages/ui/src/Button.tsx': real(1_500),
  'webapp/packages/ui/node_modules/lib.bin': sparse(221_000_000),
  'webapp/packages/ui/node_modules/.package-lock.json': real(3_000),
  'webapp/packages/ui/dist/ui.js': real(96_000),
  'webapp/packages/ui/dist/ui.js.map': real(2_100),
  'webapp/packages/api/node_modules/lib.bin': sparse(78_500_000),
  'webapp/packages/api/node_modules/.modules.yaml': real(1_200),
  'api/Cargo.toml': real(420),
  'api/src/main.rs': real(2_048),
  'api/target/debug/app': real(3_400_000),
  'api/target/debug/deps/libserde.rlib': real(40_000),
  'api/target/.rustc_info.json': real(9_000),
  'ml/train.py': real(5_000),
  'ml/.venv/lib/python3.11/site-packages/numpy/core.so': real(2_600_000),
  'ml/.venv/pyvenv.cfg': real(12_000),
  'ml/__pycache__/train.cpython-311.pyc': real(14_000),
  'ml/.pytest_cache/v/cache/lastfailed': real(300),
  '数据分析/清洗.py': real(1_800),
  '数据分析/__pycache__/清洗.cpython-311.pyc': real(22_000),
  'docs/index.md': real(900),
  'docs/build/html/index.html': real(120_000),
  'docs/build/html/search.bin': sparse(31_000_000),
  'legacy/Makefile': real(700),
  'legacy/build/out.o': real(64_000),
  'legacy/build/locked.bin': real(8_192),
  'node_modules/.yarn-integrity': real(700),
  // A link named like a target is neither reported nor entered.
  'tools/node_modules': link('../shared'),
  'shared/assets/logo.svg': real(900),
  'shared/assets/data.json': real(4_000),
};
// Plain source folders: enough for the discovery progress to show.
for (let i = 0; i < 100; i++) TREE[`webapp/src/components/C${String(i).padStart(3, '0')}/index.tsx`] = real(200 + i);

const TARGETS = [
  'webapp/node_modules', 'webapp/packages/ui/node_modules', 'webapp/packages/ui/dist',
  'webapp/packages/api/node_modules', 'api/target', 'ml/.venv', 'ml/__pycache__', 'ml/.pytest_cache',
  '数据分析/__pycache__', 'docs/build', 'legacy/build', 'node_modules',
];
const IMMUTABLE = 'legacy/build/locked.bin';

// Directories that the scan searches: every folder of the tree that is
// neither a target nor inside one.
function searchedDirCount() {
  const dirs = new Set();
  for (const rel of Object.keys(TREE)) {
    const parts = rel.split('/');
    for (let i = 1; i < parts.length; i++) dirs.add(parts.slice(0, i).join('/'));
  }
  return [...dirs].filter((d) => !TARGETS.some((t) => d === t || d.startsWith(`${t}/`))).length;
}

describe('Trovella in its window', { timeout: 170_000 }, () => {
  let work;
  let root;
  let env;
  let app;
  let dirs; // what the scan must report, largest first
  const dir = (rel) => dirs.find((d) => d.rel === rel);
  const bytesOf = (...rels) => rels.reduce((sum, rel) => sum + dir(rel).bytes, 0);
  const shot = (name) => shoot(app, shots, name);
  const state = () => pageState(app);
  // The toast whose text is `text`, or begins with it when `prefix` is set.
  const waitToast = async (text, { prefix = false } = {}) => {
    let last;
    try {
      return await waitFor(async () => {
        last = await state();
        const shown = last.toast?.text;
        return (prefix ? shown?.startsWith(text) : shown === text) && last.toast;
      }, { timeout: 20_000, message: `the toast "${text}"` });
    } catch (error) {
      error.message += `\nthe page showed: ${JSON.stringify(last)}`;
      throw error;
    }
  };

  // What a cleanup of the folders at `rels` gives back, by the page's own
  // records: their blocks less what stays in use elsewhere.
  const backOf = (rels) => app.executeSync(`
    return arguments[0].reduce((sum, p) => {
      const d = dirs.find((r) => r.path === p);
      return sum + d.disk_bytes - Math.min(d.shared_bytes, d.disk_bytes);
    }, 0);`, rels.map((rel) => dir(rel).path));
  // Whether the confirmation offers the Trash, its box ticked.
  const trashOffered = () => app.executeSync(`
    return !document.getElementById('confirm-trash').classList.contains('hidden') &&
      document.getElementById('confirm-trash-box').checked;`);

  async function typeRoot(text) {
    const input = await app.findElement('#root');
    await app.clear(input);
    await app.sendKeys(input, text);
    assert.equal(await app.property(input, 'value'), text, 'the root as typed');
  }

  before(() => {
    assert.ok(binary, 'TROVELLA_BINARY must name the built program');
    // Lower case only: WebKitWebDriver under Xvfb types capital letters as
    // small ones, and the root is typed into the page.
    work = path.join(os.tmpdir(), `trovella-e2e-app-${process.pid}-${Date.now().toString(36)}`);
    mkdirSync(work);
    // WebKitGTK takes its preferred language from the C library's locale, so
    // a first start in Chinese needs a Chinese locale; one is compiled for
    // this run rather than relying on what the machine has generated.
    mkdirSync(path.join(work, 'locale'));
    execFileSync('localedef', ['-i', 'zh_CN', '-f', 'UTF-8', path.join(work, 'locale', 'zh_CN.UTF-8')],
      { stdio: 'pipe' });
    env = {
      LOCPATH: path.join(work, 'locale'),
      LANG: 'zh_CN.UTF-8',
      LC_ALL: 'zh_CN.UTF-8',
      LANGUAGE: 'zh_CN',
      XDG_DATA_HOME: path.join(work, 'data'),
      XDG_CACHE_HOME: path.join(work, 'cache'),
      // A home of its own: the tool caches the page asks for after a scan
      // are this run's, not the machine's.
      HOME: path.join(work, 'home'),
    };
    mkdirSync(env.HOME);
    root = path.join(work, 'code');
    makeTree(root, TREE);
    setImmutable(path.join(root, IMMUTABLE), true);
    dirs = TARGETS.map((rel) => {
      const parts = rel.split('/');
      return {
        rel,
        path: path.join(root, rel),
        kind: parts.at(-1),
        project: parts.slice(0, 2).join('/'),
        bytes: sizeOf(TREE, rel),
      };
    }).sort((a, b) => b.bytes - a.bytes);
    assert.equal(new Set(dirs.map((d) => d.bytes)).size, dirs.length, 'sizes are distinct, so orders are fixed');
  });

  after(async () => {
    await app?.quit();
    if (work) {
      try {
        setImmutable(path.join(root, IMMUTABLE), false);
      } catch {
        // Not created, or already removed.
      }
      rmSync(work, { recursive: true, force: true });
    }
    console.log(`screenshots: ${shots}`);
  });

  test('starts in the language of the environment; English is kept after a restart', async () => {
    app = await WebDriver.start({ binary, env });
    await app.waitForBridge();
    let s = await state();
    assert.equal(s.lang, 'zh-CN');
    assert.deepEqual(s.activeLang, ['zh']);
    sameTexts(s.fixed, FIXED.zh);
    assert.equal(s.placeholder, PLACEHOLDER.zh);
    assert.equal(s.prompt, FIXED.zh.emptyTitle);
    assert.deepEqual([s.progress, s.summary, s.empty, s.confirm, s.toast], [false, false, true, false, null]);
    await shot('01-start-chinese');

    await app.click(await app.findElement('.lang[data-lang="en"]'));
    s = await state();
    assert.equal(s.lang, 'en');
    assert.deepEqual(s.activeLang, ['en']);
    sameTexts(s.fixed, FIXED.en);
    assert.equal(s.placeholder, PLACEHOLDER.en);
    await shot('02-english');

    // Closed as the user closes it; the same profile, the same Chinese
    // environment.
    await app.closeWindow();
    await app.waitForExit();
    await app.quit();
    app = await WebDriver.start({ binary, env });
    await app.waitForBridge();
    s = await state();
    assert.equal(s.lang, 'en');
    assert.deepEqual(s.activeLang, ['en']);
    sameTexts(s.fixed, FIXED.en);
    assert.equal(s.prompt, FIXED.en.emptyTitle);
  });

  test('a root that is missing or a file fails in the page\'s words; a blank root makes no call', async () => {
    const missing = path.join(work, 'no such folder');
    const file = path.join(root, 'api', 'src', 'main.rs');
    const cases = [
      { lang: 'en', root: missing, text: `Scan failed: the folder ${missing} does not exist (or is not a folder)` },
      { lang: 'en', root: file, text: `Scan failed: the folder ${file} does not exist (or is not a folder)` },
      { lang: 'zh', root: file, text: `扫描失败：文件夹 ${file} 不存在（或不是文件夹）` },
      { lang: 'zh', root: missing, text: `扫描失败：文件夹 ${missing} 不存在（或不是文件夹）` },
    ];
    for (const c of cases) {
      await app.click(await app.findElement(`.lang[data-lang="${c.lang}"]`));
      await typeRoot(c.root);
      await startRecording(app);
      await clickId(app, 'scan');
      const toast = await waitToast(c.text);
      assert.equal(toast.kind, 'toast err', c.text);
      await waitFor(async () => !(await state()).scanDisabled, { message: 'the scan button to come back' });
      const s = await state();
      assert.deepEqual([s.progress, s.summary, s.empty, s.rows], [false, false, true, 0], c.text);
      assert.equal(s.prompt, FIXED[c.lang].emptyTitle);
      assert.equal(s.scanText, FIXED[c.lang].scan);
      assert.ok((await recorded(app)).progressShown, 'the failing root was scanned');
      if (c.lang === 'en' && c.root === file) await shot('03-root-is-a-file');
    }
    await app.click(await app.findElement('.lang[data-lang="en"]'));

    await typeRoot('   ');
    await startRecording(app);
    await app.sendKeys(await app.findElement('#root'), ENTER);
    const toast = await waitToast('Please pick a root folder first');
    assert.equal(toast.kind, 'toast err');
    // A scan call is made only after the progress strip is shown and the
    // button is disabled, in the same handler that shows this toast.
    const record = await recorded(app);
    assert.deepEqual([record.progressShown, record.scanDisabled], [false, false]);
    const s = await state();
    assert.deepEqual([s.summary, s.empty, s.rootValue], [false, true, '   ']);
    await shot('04-blank-root');
  });

  test('a scan shows its progress, then figures that equal what the tree holds, in three views', async () => {
    // Typed with spaces around it, sent without them.
    await typeRoot(`  ${root}  `);
    await startRecording(app);
    await app.sendKeys(await app.findElement('#root'), ENTER);
    const total = dirs.reduce((sum, d) => sum + d.bytes, 0);
    assert.equal((await waitToast(`Scan complete: ${dirs.length} folders, ${fmtSize(total)}`)).kind, 'toast ok');
    await waitFor(async () => !(await state()).progress, { message: 'the progress strip to hide' });

    const record = await recorded(app);
    assert.ok(record.progressShown && record.scanDisabled && record.pulsed);
    assert.deepEqual(record.scanTexts, ['Scanning…', 'Scan']);
    const [first, ...lines] = record.progressTexts;
    assert.equal(first, 'Looking for folders…');
    const discover = lines.filter((l) => l.startsWith('🔍'));
    const sizing = lines.filter((l) => l.startsWith('📏'));
    assert.deepEqual(lines, [...discover, ...sizing], 'discovery lines come before measuring lines');
    assert.equal(discover.length, Math.floor(searchedDirCount() / 48));
    for (const l of discover) assert.match(l, /^🔍 Scanning · found \d+ · \//);
    const done = sizing.map((l) => Number(l.match(/^📏 Measuring (\d+)\/(\d+) · /)?.[1]));
    assert.deepEqual(done.sort((a, b) => a - b), dirs.map((_, i) => i + 1));
    assert.ok(sizing.every((l) => l.includes(`/${dirs.length} · `)));
    assert.ok(sizing.some((l) => l.includes(` · ${fmtSize(total)} so far · `)), 'the running size reaches the total');

    const s = await state();
    assert.deepEqual([s.summary, s.empty, s.progress, s.scanDisabled, s.scanText], [true, false, false, false, 'Scan']);
    assert.deepEqual([s.total, s.count, s.selected, s.deleteDisabled], [fmtSize(total), String(dirs.length), '0 B', true]);

    const grouped = (key, names, tagKey) => {
      const groups = names.map((name) => {
        const members = dirs.filter((d) => d[key] === name);
        return { name, members, bytes: members.reduce((sum, d) => sum + d.bytes, 0) };
      });
      assert.equal(groups.reduce((n, g) => n + g.members.length, 0), dirs.length, `every directory in a ${key} group`);
      return groups.map((g) => ({
        name: g.name, title: g.name, tag: null, meta: `${g.members.length} items`, size: fmtSize(g.bytes),
        bar: (g.bytes / groups[0].bytes) * 100, box: false,
        rows: g.members.map((m) => ({ tag: m[tagKey], path: m.path, size: fmtSize(m.bytes), box: false })),
      }));
    };
    const drawn = async () => (await readList(app)).map((g) => ({ ...g, bar: parseFloat(g.bar) }));
    const sameList = (got, want) => {
      // The style serialises the share with a few significant digits.
      for (const [i, g] of got.entries()) {
        assert.ok(Math.abs(g.bar - want[i].bar) < 0.01, `bar of ${g.name}: ${g.bar}% for ${want[i].bar}%`);
      }
      assert.deepEqual(got.map((g) => ({ ...g, bar: 0 })), want.map((g) => ({ ...g, bar: 0 })));
    };

    assert.equal(s.view, 'project');
    sameList(await drawn(), grouped('project', [
      'webapp/node_modules', 'webapp/packages', 'docs/build', 'api/target', 'ml/.venv', 'legacy/build',
      '数据分析/__pycache__', 'ml/__pycache__', 'node_modules', 'ml/.pytest_cache',
    ], 'kind'));
    await app.click(await groupHead(app, 'webapp/packages'));
    await shot('05-results-by-project');

    await chooseView(app, 'type');
    sameList(await drawn(), grouped('kind', [
      'node_modules', 'build', 'target', '.venv', 'dist', '__pycache__', '.pytest_cache',
    ], 'project'));
    await app.click(await groupHead(app, '__pycache__'));
    await shot('06-results-by-type');

    await chooseView(app, 'all');
    sameList(await drawn(), dirs.map((d) => ({
      name: d.path, title: d.path, tag: d.kind, meta: null, size: fmtSize(d.bytes),
      bar: (d.bytes / dirs[0].bytes) * 100, box: false, rows: [],
    })));
    await shot('07-results-flat');
  });

  test('ticking a group and a row, then cleaning up, deletes exactly those directories', async () => {
    await chooseView(app, 'project');
    await app.click(await headBox(app, 'webapp/packages'));
    const group = ['webapp/packages/ui/node_modules', 'webapp/packages/api/node_modules', 'webapp/packages/ui/dist'];
    await waitFor(async () => (await state()).selected === fmtSize(bytesOf(...group)),
      { message: 'the selected figure of the group' });
    assert.equal((await readList(app)).find((g) => g.name === 'webapp/packages').box, true);

    // A single row, in a group opened for it.
    await app.click(await groupHead(app, 'webapp/node_modules'));
    await app.click(await childBox(app, dir('webapp/node_modules').path));
    const request = [...group, 'webapp/node_modules'];
    const sum = bytesOf(...request);
    await waitFor(async () => (await state()).selected === fmtSize(sum), { message: 'the selected figure' });
    assert.equal((await state()).deleteDisabled, false);
    await chooseView(app, 'all');
    const ticked = (await readList(app)).filter((r) => r.box).map((r) => r.name);
    assert.deepEqual(ticked.sort(), request.map((rel) => dir(rel).path).sort(), 'the selection is kept across views');
    await shot('08-selected');

    await clickId(app, 'delete');
    let s = await state();
    assert.equal(s.confirm, true);
    // Deleted for good here: the Trash offered for the doubtful among them
    // (nothing beside webapp/packages/* vouches for them) is its own test's.
    assert.equal(await trashOffered(), true);
    await clickId(app, 'confirm-trash-box');
    // What comes back is the disk's figure (most of this tree's files are
    // sparse), the files' figure after it.
    const back = await backOf(request);
    s = await state();
    assert.equal(s.confirmText, `Will delete 4 folders, freeing about ${fmtSize(back)}. · ${fmtSize(sum)} of files`);
    await shot('09-confirm');

    const before = snapshot(root, { skip: request });
    await startRecording(app);
    await clickId(app, 'confirm-ok');
    const done = await waitToast('✅ Done — freed ', { prefix: true });
    assert.equal(done.kind, 'toast ok');
    assert.match(done.text, / across 4 folders/);
    await waitFor(async () => !(await state()).progress, { message: 'the progress strip to hide' });

    // One progress line per directory, in the order of the selection.
    // (The figures are elements of their own within the line: the recorded
    // texts come in pieces.)
    const record = await recorded(app);
    const said = record.progressTexts.join('');
    let at = 0;
    for (const [i, rel] of request.entries()) {
      const line = said.indexOf(`🗑 Deleting ${i + 1}/4 · `, at);
      assert.ok(line >= at, `line ${i + 1} in order: ${said}`);
      at = said.indexOf(` freed · ${dir(rel).path}`, line);
      assert.ok(at > line, `line ${i + 1} names ${rel}: ${said}`);
    }

    const left = dirs.filter((d) => !request.includes(d.rel));
    s = await state();
    assert.deepEqual([s.confirm, s.total, s.count, s.selected, s.deleteDisabled],
      [false, fmtSize(left.reduce((n, d) => n + d.bytes, 0)), String(left.length), '0 B', true]);
    assert.deepEqual((await readList(app)).map((r) => [r.name, r.box]), left.map((d) => [d.path, false]));

    // On disk: the four trees are gone, every other entry is as it was,
    // byte for byte, the link's target outside them included.
    for (const rel of request) assert.equal(existsSync(path.join(root, rel)), false, rel);
    assert.deepEqual(snapshot(root), without(before, ...request));
    assert.ok(before.has('shared/assets/data.json'), 'the link target is among the entries compared');
    await shot('10-cleaned');
  });

  test('a directory that cannot be removed stays listed and selected', async () => {
    await chooseView(app, 'type');
    await app.click(await headBox(app, 'build'));
    const request = ['docs/build', 'legacy/build'];
    await waitFor(async () => (await state()).selected === fmtSize(bytesOf(...request)),
      { message: 'the selected figure' });

    const locked = path.join(root, IMMUTABLE);
    const lockedBytes = readFileSync(locked);
    const before = snapshot(root, { skip: ['legacy/build'] });
    await clickId(app, 'delete');
    assert.equal(await trashOffered(), true);
    await clickId(app, 'confirm-trash-box');
    assert.equal((await state()).confirmText,
      `Will delete 2 folders, freeing about ${fmtSize(await backOf(request))}. · ${fmtSize(bytesOf(...request))} of files`);
    await clickId(app, 'confirm-ok');
    // What the disk got back (the report's figure), then the counts, then
    // what was removed of the folder that failed.
    const toast = await waitToast('Freed ', { prefix: true });
    assert.equal(toast.kind, 'toast err');
    assert.match(toast.text, /^Freed [^.]+[.] 1 succeeded, 1 failed \(possibly in use\)\. (· [^·]+ of files )?1 failed folder was partly removed: /);
    const outGone = !existsSync(path.join(root, 'legacy/build/out.o'));
    await waitFor(async () => !(await state()).progress, { message: 'the progress strip to hide' });

    const left = dirs.filter((d) => !['webapp/packages/ui/node_modules', 'webapp/packages/api/node_modules',
      'webapp/packages/ui/dist', 'webapp/node_modules', 'docs/build'].includes(d.rel));
    const s = await state();
    // The cleanup took all it could: the row shows what is left of it, the
    // locked file.
    assert.deepEqual([s.count, s.selected, s.deleteDisabled],
      [String(left.length), fmtSize(8_192), false]);
    assert.equal(outGone, true, 'everything but the locked file is gone');
    const build = (await readList(app)).find((g) => g.name === 'build');
    assert.deepEqual([build.box, build.rows.map((r) => [r.path, r.box])],
      [true, [[dir('legacy/build').path, true]]]);
    await shot('11-partial-failure');

    assert.equal(existsSync(path.join(root, 'docs/build')), false);
    assert.ok(readFileSync(locked).equals(lockedBytes), 'the immutable file is untouched');
    assert.deepEqual(snapshot(root, { skip: ['legacy/build'] }), without(before, 'docs/build'));
  });

  test('the report under the summary names the folder that could not be removed and why, until closed', async () => {
    // Left by the cleanup before: legacy/build, held by its immutable file.
    const report = () => app.executeSync(`
      const panel = document.getElementById('cleanup-report');
      return panel.classList.contains('hidden') ? null : {
        title: document.getElementById('cleanup-report-title').textContent,
        rows: [...panel.querySelectorAll('li')].map((li) => [
          li.querySelector('.report-path').textContent, li.querySelector('.report-reason').textContent]),
      };`);
    // The toast has gone by now; the report has not.
    await waitFor(async () => (await state()).toast === null, { message: 'the toast to hide' });
    let shown = await report();
    assert.equal(shown?.title, '1 folder could not be deleted');
    assert.equal(shown.rows.length, 1);
    assert.equal(shown.rows[0][0], dir('legacy/build').path);
    // Unlinking the immutable file is refused: permission denied; the rest went.
    assert.equal(shown.rows[0][1], `locked.bin could not be removed: permission denied · the rest removed (${fmtSize(64_000)})`);
    await shot('12-cleanup-report');
    await app.click(await app.findElement('.lang[data-lang="zh"]'));
    shown = await report();
    assert.equal(shown.title, '1 个目录未能删除');
    assert.equal(shown.rows[0][1], `locked.bin 无法删除：没有权限 · 其余已删除（${fmtSize(64_000)}）`);
    await shot('13-cleanup-report-chinese');
    await app.click(await app.findElement('.lang[data-lang="en"]'));
    await clickId(app, 'cleanup-report-close');
    assert.equal(await report(), null);
    assert.equal((await state()).selected, fmtSize(8_192), 'closing it keeps the selection');
  });

  test('a doubtful folder goes whole to the Trash, where the desktop finds it, and its row leaves', async () => {
    // Nothing beside ml/.venv vouches that a tool rebuilds it; the folder
    // left ticked by the cleanup before is unticked first.
    await chooseView(app, 'all');
    await app.click(await headBox(app, dir('legacy/build').path));
    await app.click(await headBox(app, dir('ml/.venv').path));
    await waitFor(async () => (await state()).selected === fmtSize(dir('ml/.venv').bytes),
      { message: 'the selected figure' });
    const venv = dir('ml/.venv').path;
    const inode = lstatSync(venv).ino;
    const before = snapshot(root, { skip: ['ml/.venv'] });
    await clickId(app, 'delete');
    assert.equal(await trashOffered(), true);
    assert.equal(await app.executeSync("return document.getElementById('confirm-trash-text').textContent"),
      `Move this folder (${fmtSize(dir('ml/.venv').bytes)}) to the Trash instead`);
    await shot('14-confirm-trash');
    await clickId(app, 'confirm-ok');
    assert.equal((await waitToast(`1 folder moved to the Trash (${fmtSize(dir('ml/.venv').bytes)}): restore it from there`)).kind,
      'toast ok');
    await waitFor(async () => !(await state()).progress, { message: 'the progress strip to hide' });
    assert.equal((await readList(app)).some((r) => r.name === venv), false);
    await shot('15-trashed');

    // In the home's Trash (XDG_DATA_HOME), renamed there, never copied, with
    // the info file that restores it to where it was.
    const trash = path.join(env.XDG_DATA_HOME, 'Trash');
    assert.equal(existsSync(venv), false);
    assert.equal(lstatSync(path.join(trash, 'files', '.venv')).ino, inode);
    assert.match(readFileSync(path.join(trash, 'info', '.venv.trashinfo'), 'utf8'),
      new RegExp(`^\\[Trash Info\\]\nPath=${venv.replace(/[.]/g, '\\.')}\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n$`));
    assert.deepEqual(snapshot(root), without(before, 'ml/.venv'));
  });
});
