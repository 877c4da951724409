import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { K, dir, launch, openPage, sharedUi } from "./harness.mjs";

const ui = sharedUi();

const MB = K * K;
const toastOf = () =>
  ui.eval(() => {
    const box = document.getElementById("toast");
    return box.classList.contains("hidden") ? null : box.textContent;
  });

describe("a failed scan in the page's words", () => {
  // [what the program said (null: nothing), its rejection, English, Chinese]
  const cases = [
    [
      { code: "root_missing", path: "/home/dev/gone", reason: "", text: "目录不存在: /home/dev/gone" },
      "目录不存在: /home/dev/gone",
      "Scan failed: the folder /home/dev/gone does not exist (or is not a folder)",
      "扫描失败：文件夹 /home/dev/gone 不存在（或不是文件夹）",
    ],
    [
      { code: "root_unreadable", path: "/root", reason: "denied", text: "无法读取目录: /root: Permission denied" },
      "无法读取目录: /root: Permission denied",
      "Scan failed: the folder /root cannot be read: permission denied",
      "扫描失败：无法读取文件夹 /root：没有权限",
    ],
    [
      { code: "root_unreadable", path: "/srv", reason: "other", text: "无法读取目录: /srv: Input/output error" },
      "无法读取目录: /srv: Input/output error",
      "Scan failed: the folder /srv cannot be read",
      "扫描失败：无法读取文件夹 /srv",
    ],
    [
      { code: "too_few_descriptors", path: "/home/dev", reason: "", text: "too few" },
      "too few",
      "Scan failed: too few file descriptors are free to scan /home/dev",
      "扫描失败：可用的文件描述符太少，无法扫描 /home/dev",
    ],
    [
      { code: "invalid_target", path: ".git", reason: "", text: "bad name" },
      "bad name",
      "Scan failed: “.git” can never be a folder name to look for",
      "扫描失败：“.git” 不能作为要查找的目录名",
    ],
    // A code this page does not know, an event about another failure, no event.
    [{ code: "novel", path: "/x", reason: "", text: "新的错误" }, "新的错误", "Scan failed: 新的错误", "扫描失败：新的错误"],
    [{ code: "root_missing", path: "/a", reason: "", text: "目录不存在: /a" }, "目录不存在: /b", "Scan failed: 目录不存在: /b", "扫描失败：目录不存在: /b"],
    [null, "目录不存在: /c", "Scan failed: 目录不存在: /c", "扫描失败：目录不存在: /c"],
  ];

  test("a known code gives the catalogue's words with the path, in each language; anything else the text", async () => {
    for (const lang of ["en", "zh"]) {
      await ui.click(`.lang[data-lang="${lang}"]`);
      for (const [said, text, en, zh] of cases) {
        const i = await ui.startScan();
        if (said) await ui.emit("scan-error", said);
        await ui.reject(i, text);
        assert.equal(await toastOf(), lang === "en" ? en : zh, `${lang}: ${JSON.stringify(said)}`);
      }
    }
  });

  test("what the program said before this scan started does not count", async () => {
    await ui.emit("scan-error", { code: "root_missing", path: "/a", reason: "", text: "目录不存在: /a" });
    const i = await ui.startScan("/a");
    await ui.reject(i, "目录不存在: /a");
    assert.equal(await toastOf(), "Scan failed: 目录不存在: /a");
  });
});

// Every cleanup failure code, and one from an older engine (no code).
const CODES = [
  ["denied", "permission denied", "没有权限"],
  ["in_use", "in use by another program", "正被其他程序使用"],
  ["not_found", "no longer exists", "已不存在"],
  ["not_directory", "a file, not a folder", "是文件，不是文件夹"],
  ["changed", "changed since the scan", "扫描后已被改动"],
  ["outside_root", "outside the scanned folder, or reached through a link or mount point", "不在扫描的文件夹内，或要经过链接或挂载点"],
  ["root_changed", "the scanned folder is no longer the one that was scanned", "扫描的文件夹已不是扫描时的那个"],
  ["mount_point", "a mount point or another disk, never entered", "是挂载点或其他磁盘，不会进入"],
  ["ambiguous", "its name matches several folders", "名称对应多个目录"],
  ["invalid_path", "not a valid folder path", "不是有效的目录路径"],
  ["repository", "a repository's folder is never removed", "仓库目录永远不会被删除"],
  ["too_few_descriptors", "too few file descriptors free", "可用的文件描述符太少"],
  ["unchecked", "mount points cannot be told apart here, so nothing was entered", "此处无法分辨挂载点，因此没有进入"],
  ["other", "Input/output error", "Input/output error"],
  ["from_a_newer_engine", "Input/output error", "Input/output error"],
  [undefined, "Input/output error", "Input/output error"],
];
const FAILING = CODES.map((_, i) => dir(`/home/dev/code/p${String(i).padStart(2, "0")}/node_modules`, (100 - i) * MB, `p${i}`));
const OK_DIR = dir("/home/dev/code/zz/dist", 1 * MB, "zz");

function failure(d, code, extra = {}) {
  return { path: d.path, error: "Input/output error", removed_bytes: 0, ...(code === undefined ? {} : { code }), ...extra };
}

const report = () =>
  ui.eval(() => {
    const panel = document.getElementById("cleanup-report");
    if (panel.classList.contains("hidden")) return null;
    return {
      title: document.getElementById("cleanup-report-title").textContent,
      rows: [...panel.querySelectorAll("li")].map((li) =>
        li.querySelector(".report-path") ? [li.querySelector(".report-path").textContent, li.querySelector(".report-reason").textContent] : [li.textContent],
      ),
    };
  });

async function cleanUp(answer) {
  await ui.click("#delete");
  await ui.click("#confirm-ok");
  await ui.answer((await ui.calls()).length - 1, answer);
}

describe("the cleanup report", () => {
  test("names each failed folder with its reason in the user's language; the toast stays as it was", async () => {
    await ui.scanWith([...FAILING, OK_DIR]);
    await ui.click("#select-all");
    const failed = CODES.map(([code], i) => failure(FAILING[i], code));
    failed[3].removed_bytes = 2 * MB;
    await cleanUp({ freed_bytes: 1 * MB, ok: 1, failed });
    assert.equal(
      await toastOf(),
      `Freed 1.0 MB. 1 succeeded, ${CODES.length} failed (possibly in use). 1 failed folder was partly removed: 2.0 MB freed before it stopped.`,
    );
    const want = (lang) => ({
      title: lang === "en" ? `${CODES.length} folders could not be deleted` : `${CODES.length} 个目录未能删除`,
      rows: CODES.map(([, en, zh], i) => [FAILING[i].path, (lang === "en" ? en : zh) + (i === 3 ? (lang === "en" ? " · 2.0 MB removed before it stopped" : " · 停止前已删除 2.0 MB") : "")]),
    });
    assert.deepEqual(await report(), want("en"));
    await ui.click('.lang[data-lang="zh"]');
    assert.deepEqual(await report(), want("zh"));
    await ui.click('.lang[data-lang="en"]');

    // A second cleanup that removes two of them and fails one again: the
    // removed ones leave the report, the others stay, the new reason wins.
    await ui.click("#clear-selection");
    for (const i of [0, 1, 2]) await ui.click(ui.page.getByRole("checkbox", { name: `p${i}`, exact: true }));
    await cleanUp({ freed_bytes: 2 * MB, ok: 2, failed: [failure(FAILING[2], "in_use")] });
    const rows = (await report()).rows;
    assert.deepEqual(rows[0], [FAILING[2].path, "in use by another program"]);
    assert.deepEqual(rows.slice(1).map(([path]) => path), FAILING.slice(3).map((d) => d.path));
    assert.equal((await report()).title, `${CODES.length - 2} folders could not be deleted`);
  });

  test("a folder removed but for what resisted names the first entry and how many more, and lists what is left", async () => {
    await ui.scanWith([FAILING[0], FAILING[1], OK_DIR]);
    await ui.tab("all");
    await ui.click("#select-all");
    await cleanUp({
      freed_bytes: 1 * MB,
      ok: 1,
      failed: [
        failure(FAILING[0], "denied", { removed_bytes: 99 * MB, blocked: { entry: ".bin/esbuild", count: 4 } }),
        failure(FAILING[1], "mount_point", { blocked: { entry: "sub/bound", count: 1 } }),
      ],
    });
    const want = {
      en: [
        [FAILING[0].path, ".bin/esbuild and 3 more could not be removed: permission denied · the rest removed (99.0 MB)"],
        [FAILING[1].path, "sub/bound could not be removed: a mount point or another disk, never entered"],
      ],
      zh: [
        [FAILING[0].path, ".bin/esbuild 及另外 3 项无法删除：没有权限 · 其余已删除（99.0 MB）"],
        [FAILING[1].path, "sub/bound 无法删除：是挂载点或其他磁盘，不会进入"],
      ],
    };
    assert.deepEqual((await report()).rows, want.en);
    await ui.click('.lang[data-lang="zh"]');
    assert.deepEqual((await report()).rows, want.zh);
    await ui.click('.lang[data-lang="en"]');
    // Each row is listed with what is left of it.
    const sizes = await ui.eval(() =>
      [...document.querySelectorAll("#list .group")].map((g) => [g.querySelector(".flat-path")?.textContent, g.querySelector(".group-size")?.textContent]),
    );
    assert.deepEqual(sizes.sort(), [
      [FAILING[0].path, "1.0 MB"],
      [FAILING[1].path, "99.0 MB"],
    ]);
  });

  test("stays until closed; a new scan clears it; a cleanup without failures shows none", async () => {
    await ui.scanWith([FAILING[0], FAILING[1], OK_DIR]);
    await ui.click("#select-all");
    await cleanUp({ freed_bytes: 1 * MB, ok: 1, failed: [failure(FAILING[0], "denied")] });
    assert.deepEqual(await report(), { title: "1 folder could not be deleted", rows: [[FAILING[0].path, "permission denied"]] });
    await ui.click("#cleanup-report-close");
    assert.equal(await report(), null);
    assert.equal(await ui.eval(() => document.activeElement.id), "delete", "the focus goes to the cleanup button");

    await cleanUp({ freed_bytes: 0, ok: 0, failed: [failure(FAILING[0], "not_found")] });
    assert.deepEqual((await report()).rows, [[FAILING[0].path, "no longer exists"]]);
    await ui.startScan();
    assert.equal(await report(), null);
    await ui.answer((await ui.calls()).length - 1, { dirs: [FAILING[1]], total_bytes: FAILING[1].bytes, total_count: 1 });
    await ui.click("#select-all");
    await cleanUp({ freed_bytes: FAILING[1].bytes, ok: 1, failed: [] });
    assert.equal(await report(), null);
  });

  test("the list stands where it stood after a cleanup", async () => {
    const many = Array.from({ length: 400 }, (_, i) => dir(`/home/dev/code/p${String(i).padStart(3, "0")}/node_modules`, (1000 - i) * K, `p${i}`));
    await ui.scanWith(many);
    await ui.tab("all");
    await ui.eval(() => (document.getElementById("list").scrollTop = 6000));
    await ui.eval(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    const box = ui.page.getByRole("checkbox", { name: many[120].path, exact: true });
    await ui.click(box);
    await cleanUp({ freed_bytes: many[120].bytes, ok: 1, failed: [] });
    assert.equal(await ui.eval(() => document.getElementById("list").scrollTop), 6000);
  });
});

describe("programs that held a folder", () => {
  const busy = () =>
    ui.eval(() => {
      const panel = document.getElementById("cleanup-busy");
      if (panel.classList.contains("hidden")) return null;
      return {
        title: document.getElementById("cleanup-busy-title").textContent,
        rows: [...panel.querySelectorAll("li")].map((li) => [li.querySelector(".report-path").textContent, li.querySelector(".report-reason").textContent]),
      };
    });

  test("a failure in use names its programs; a folder removed in use says which to restart, in both languages", async () => {
    await ui.scanWith([FAILING[0], FAILING[1], FAILING[2], OK_DIR]);
    await ui.click("#select-all");
    const held = [{ name: "node.exe", pid: 4242 }, { name: "Code.exe", pid: 17 }];
    await cleanUp({
      freed_bytes: 3 * MB,
      ok: 3,
      failed: [failure(FAILING[0], "in_use", { held_by: held }), failure(FAILING[1], "in_use", { held_by: [] })],
      busy: [
        { path: FAILING[2].path, held_by: [{ name: "node", pid: 4242 }] },
        { path: OK_DIR.path, held_by: [] },
      ],
    });
    assert.deepEqual((await report()).rows, [
      [FAILING[0].path, "in use by node.exe (pid 4242), Code.exe (pid 17)"],
      [FAILING[1].path, "in use by another program"],
    ]);
    assert.deepEqual(await busy(), {
      title: "1 folder was removed while in use",
      rows: [[FAILING[2].path, "removed while in use by node (pid 4242): restart it"]],
    });
    await ui.click('.lang[data-lang="zh"]');
    assert.deepEqual((await report()).rows[0], [FAILING[0].path, "正被 node.exe (pid 4242), Code.exe (pid 17) 使用"]);
    assert.deepEqual(await busy(), {
      title: "1 个目录在使用中被删除",
      rows: [[FAILING[2].path, "已删除，但 node (pid 4242) 仍在使用它：请重新启动"]],
    });
    await ui.click('.lang[data-lang="en"]');
    await ui.click("#cleanup-busy-close");
    assert.equal(await busy(), null);
    assert.equal(await ui.eval(() => document.activeElement.id), "delete");
  });

  test("a report without busy folders, or from an older program, shows no such panel", async () => {
    await ui.scanWith([FAILING[0], OK_DIR]);
    await ui.click(ui.page.getByRole("checkbox", { name: "p0", exact: true }));
    await cleanUp({ freed_bytes: MB, ok: 1, failed: [], busy: [{ path: FAILING[0].path, held_by: [{ name: "node", pid: 1 }] }] });
    assert.notEqual(await busy(), null);
    await ui.startScan();
    assert.equal(await busy(), null, "a new scan clears it");
    await ui.answer((await ui.calls()).length - 1, { dirs: [OK_DIR], total_bytes: OK_DIR.bytes, total_count: 1 });
    await ui.click("#select-all");
    await cleanUp({ freed_bytes: OK_DIR.bytes, ok: 1, failed: [] });
    assert.equal(await busy(), null);
  });
});

describe("the report outlives the toast", () => {
  let browser;
  let page;
  before(async () => {
    browser = await launch();
    page = await openPage(browser, { clock: true, stored: "en" });
  });
  after(() => browser?.close());

  test("after the toast has gone, the failed folder is still named", async () => {
    await page.scanWith([FAILING[0]]);
    await page.click(page.groupBox(0));
    await page.click("#delete");
    await page.click("#confirm-ok");
    await page.answer(1, { freed_bytes: 0, ok: 0, failed: [failure(FAILING[0], "denied")] });
    await page.page.clock.runFor(10_000);
    assert.equal(await page.hidden("#toast"), true);
    assert.equal(await page.hidden("#cleanup-report"), false);
    assert.equal(await page.textContent("#cleanup-report-list"), `${FAILING[0].path}permission denied`);
  });
});
