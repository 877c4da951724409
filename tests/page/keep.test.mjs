import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { K, dir, sharedUi } from "./harness.mjs";

const ui = sharedUi();

const MB = K * K;
const old = () => Math.floor(Date.now() / 1000) - 800 * 86400;

// A year-old record of an engine that reports keep marks.
function rec(path, bytes, kept) {
  const at = old();
  return {
    ...dir(path, bytes),
    disk_bytes: bytes, shared_bytes: 0, newest: at, tracked: 0, in_hidden: false, tracked_unknown: false,
    marker: "package.json", active: at, active_from: "folder", kept,
  };
}

const DIRS = [
  rec("/home/dev/code/web/node_modules", 5 * MB, true),
  rec("/home/dev/code/web/dist", 4 * MB, true),
  rec("/home/dev/code/api/node_modules", 3 * MB, false),
];

const tags = () =>
  ui.eval(() =>
    [...document.querySelectorAll("#list .group-head")].map((r) => {
      const tag = r.querySelector(".kept-tag");
      return [r.querySelector(".group-name").textContent, tag?.textContent ?? null, tag?.title ?? null];
    }),
  );

async function menuOn(index) {
  await ui.groupHead(index).locator(".group-size").click({ button: "right", force: true });
  return ui.page.getByRole("menuitem").allTextContents();
}

describe("keep marks", () => {
  test("a kept folder is tagged with a tooltip naming the file, in each language", async () => {
    await ui.scanWith(DIRS);
    await ui.tab("all");
    const tip = "A .trovella-keep file inside it or in a folder above it keeps it: the age buttons and trovella-cli clean leave it alone";
    assert.deepEqual(await tags(), [
      ["/home/dev/code/web/node_modules", "kept", tip],
      ["/home/dev/code/web/dist", "kept", tip],
      ["/home/dev/code/api/node_modules", null, null],
    ]);
    await ui.click('.lang[data-lang="zh"]');
    assert.deepEqual((await tags())[0].slice(1), [
      "保留",
      "它里面或上层目录中的 .trovella-keep 文件保留了它：按时间勾选和 trovella-cli clean 都不会选中它",
    ]);
    await ui.tab("project"); // a project holding a kept folder says so
    assert.deepEqual((await tags()).map(([name, tag]) => [name, tag]), [["web", "保留"], ["api", null]]);
  });

  test("the age buttons never tick it; ticked by hand, the confirmation counts it in red", async () => {
    await ui.scanWith(DIRS);
    for (const days of [30, 90, 365]) await ui.click(`.age-span[data-days="${days}"]`);
    assert.deepEqual(await ui.eval(() => [...selected]), ["/home/dev/code/api/node_modules"]);
    await ui.tab("all");
    await ui.click(ui.groupBox(0));
    await ui.click("#delete");
    const line = await ui.eval(() => {
      const el = document.getElementById("confirm-kept");
      return [el.classList.contains("hidden"), el.textContent, getComputedStyle(el).color,
        [...document.querySelectorAll("#confirm-kept-names li")].map((li) => li.textContent)];
    });
    assert.deepEqual(line, [false, "1 of the selected folders are kept by a .trovella-keep file.", "rgb(255, 92, 92)",
      ["/home/dev/code/web/node_modules"]]);
    await ui.click("#confirm-cancel");
  });

  test("the row menu keeps a project or stops keeping it, through the program, for that folder only", async () => {
    await ui.scanWith(DIRS);
    await ui.tab("all");
    assert.deepEqual(await menuOn(2), ["Copy path", "Show in file manager", "Keep this project"]);
    assert.equal(await ui.eval(() => document.getElementById("menu-keep").title),
      "Always skip: writes an empty .trovella-keep in /home/dev/code/api");
    await ui.click("#menu-keep");
    let calls = await ui.calls();
    assert.deepEqual(calls.at(-1), { command: "keep_project", args: { path: "/home/dev/code/api/node_modules", keep: true } });
    await ui.answer(calls.length - 1, "/home/dev/code/api/.trovella-keep");
    assert.equal(await ui.textContent("#toast"), "Kept: /home/dev/code/api/.trovella-keep");
    assert.equal((await tags())[2][1], "kept");

    assert.deepEqual(await menuOn(0), ["Copy path", "Show in file manager", "Don't keep"]);
    await ui.click("#menu-unkeep");
    calls = await ui.calls();
    assert.deepEqual(calls.at(-1), { command: "keep_project", args: { path: "/home/dev/code/web/node_modules", keep: false } });
    const refusal = "cannot stop keeping /home/dev/code/web/node_modules: /home/dev/code/web/.trovella-keep is not an empty file, so it is left for you to remove";
    await ui.reject(calls.length - 1, refusal);
    assert.equal(await ui.textContent("#toast"), `Could not change the keep mark: ${refusal}`);
    assert.equal((await tags())[0][1], "kept", "still kept");
    await menuOn(0);
    await ui.click("#menu-unkeep");
    calls = await ui.calls();
    await ui.answer(calls.length - 1, "/home/dev/code/web/.trovella-keep");
    // Both folders of that project lose the tag; the other keeps its own.
    assert.deepEqual((await tags()).map(([, tag]) => tag), [null, null, "kept"]);

    // A record of an engine that knows no marks, and a project's head, offer neither.
    await ui.scanWith([dir("/home/dev/code/x/node_modules", MB)]);
    assert.deepEqual(await menuOn(0), ["Copy path", "Show in file manager"]);
  });
});

describe("the history of cleanups", () => {
  test("a line under the summary once the history holds any, asked after a scan's answer, in both languages", async () => {
    const asked = () => ui.eval(() => window.__fake.known.filter((c) => c === "history").length);
    assert.equal(await asked(), 0, "nothing asked at start-up");
    await ui.eval(() => {
      window.__fake.history = () => ({ freed_bytes: 3 * 1024 * 1024 * 1024, cleanups: 4, warning: "" });
    });
    await ui.scanWith(DIRS);
    assert.equal(await asked(), 1);
    assert.equal(await ui.hidden("#freed-history"), false);
    assert.equal(await ui.textContent("#freed-history"), "Freed so far: 3.00 GB in 4 cleanups");
    await ui.click('.lang[data-lang="zh"]');
    assert.equal(await ui.textContent("#freed-history"), "迄今已释放 3.00 GB，共 4 次清理");

    // A history that could not be read: said once in a toast, the line kept to what was read.
    await ui.eval(() => {
      window.__fake.history = () => ({ freed_bytes: 0, cleanups: 0, warning: "1 line of /h could not be read and was skipped" });
    });
    await ui.scanWith(DIRS);
    assert.equal(await ui.hidden("#freed-history"), true);
    assert.equal(await ui.textContent("#toast"), "清理记录出错：1 line of /h could not be read and was skipped");
  });

  test("a cleanup whose record could not be kept says so in a toast", async () => {
    await ui.scanWith(DIRS);
    await ui.tab("all");
    await ui.click(ui.groupBox(2));
    await ui.click("#delete");
    await ui.click("#confirm-ok");
    const calls = await ui.calls();
    const i = calls.findIndex((c) => c.command === "delete_dirs");
    const warning = "cannot record the cleanup in /h/history.jsonl: Too many levels of symbolic links (os error 40)";
    await ui.answer(i, { freed_bytes: 3 * MB, ok: 1, failed: [], history_warning: warning });
    await ui.page.waitForFunction(() => document.getElementById("toast").textContent.startsWith("The history"));
    assert.equal(await ui.textContent("#toast"), `The history of cleanups: ${warning}`);
  });
});
