// A cleanup a person steers: a scan started while it runs, and its Stop.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { K, dir, sharedUi } from "./harness.mjs";

const ui = sharedUi();

const MB = K * K;
// One project per directory, so group i of the project view is DIRS[i].
const DIRS = [
  dir("/home/dev/code/a/node_modules", 4 * MB, "a"),
  dir("/home/dev/code/b/target", 3 * MB, "b"),
  dir("/home/dev/code/c/dist", 2 * MB, "c"),
  dir("/home/dev/code/d/build", 1 * MB, "d"),
];
const paths = (...i) => i.map((n) => DIRS[n].path);
const report = (dirs) => ({ dirs, total_bytes: dirs.reduce((s, d) => s + d.bytes, 0), total_count: dirs.length, root_id: "1:2" });
const progress = (done, total, current, bytes) => ({ phase: "delete", done, total, current, found: total, bytes_so_far: bytes });

function state() {
  return ui.eval(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).classList.contains("hidden");
    return {
      strip: shown("progress") ? $("progress-text").textContent : null,
      cleanup: shown("cleanup-line") ? { text: $("cleanup-progress-text").textContent, stop: !$("cleanup-stop").disabled } : null,
      listed: dirs.map((d) => d.path),
      selected: [...selected],
      report: shown("cleanup-report") ? [...document.querySelectorAll(".report-path")].map((p) => p.textContent) : null,
      toast: shown("toast") ? $("toast").textContent : null,
    };
  });
}

async function cleanUp(...indexes) {
  for (const i of indexes) await ui.click(ui.groupBox(i));
  await ui.click("#delete");
  await ui.click("#confirm-ok");
  return (await ui.calls()).length - 1;
}

const drawn = (count) => ui.page.waitForFunction((n) => dirs.length === n && streamPending.length === 0, count);

describe("a scan while a cleanup runs", () => {
  test("the cleanup keeps its line in the strip, and its answer applies to the new list as it comes and to the scan's answer", async () => {
    await ui.scanWith(DIRS);
    const del = await cleanUp(0, 1);
    await ui.emit("delete-progress", progress(1, 2, DIRS[0].path, 4 * MB));
    assert.deepEqual((await state()).cleanup, { text: "", stop: true });

    const scan = await ui.startScan();
    const during = await state();
    assert.equal(during.strip, "Looking for folders…");
    assert.deepEqual(during.cleanup, { text: `🗑 Deleting 1/2 · 4.0 MB freed · ${DIRS[0].path}`, stop: true });
    // The new list comes while the cleanup goes on; its progress stays on its line.
    await ui.emit("scan-dir", DIRS[0]);
    await ui.emit("scan-dir", DIRS[2]);
    await drawn(2);
    await ui.emit("delete-progress", progress(2, 2, DIRS[1].path, 4 * MB));
    assert.equal((await state()).cleanup.text, `🗑 Deleting 2/2 · 4.0 MB freed · ${DIRS[1].path}`);
    assert.equal((await state()).strip, "Looking for folders…");

    // The cleanup ends first: a is gone from the rows shown, b failed and
    // is said though the new list does not show it yet.
    await ui.answer(del, { freed_bytes: 4 * MB, ok: 1, failed: [{ path: DIRS[1].path, error: "busy", code: "in_use" }] });
    let now = await state();
    assert.equal(now.strip, "Looking for folders…", "the strip stays for the scan");
    assert.equal(now.cleanup, null);
    assert.deepEqual(now.listed, paths(2));
    assert.deepEqual(now.report, paths(1));
    assert.match(now.toast, /^Freed 4\.0 MB\. 1 succeeded, 1 failed/);

    // The scan measured a before it went: its answer lists it no more, and
    // b, which failed, is listed and ticked for another try.
    await ui.answer(scan, report(DIRS));
    now = await state();
    assert.equal(now.strip, null);
    assert.deepEqual(now.listed, paths(1, 2, 3));
    assert.deepEqual(now.selected, paths(1));
    assert.deepEqual(now.report, paths(1));
    assert.match(now.toast, /^Freed 4\.0 MB\. 1 succeeded, 1 failed.* Scan complete: 3 folders, 6\.0 MB$/);
    assert.deepEqual(await ui.figures(), { total: "6.0 MB", count: "3", selected: "3.0 MB", deleteEnabled: true });
  });

  test("a scan that ends first gives the strip back to the cleanup", async () => {
    await ui.scanWith(DIRS);
    const del = await cleanUp(3);
    await ui.emit("delete-progress", progress(0, 1, "", 0));
    const scan = await ui.startScan();
    await ui.emit("scan-progress", { phase: "discover", done: 0, total: 0, current: "/home/dev/code/a", found: 1, bytes_so_far: 0 });
    await ui.answer(scan, report(DIRS));
    let now = await state();
    assert.equal(now.strip, "🗑 Deleting 0/1 · 0 B freed · ");
    assert.deepEqual(now.cleanup, { text: "", stop: true });
    assert.equal((await ui.figures()).deleteEnabled, false, "still cleaning");
    await ui.answer(del, { freed_bytes: MB, ok: 1, failed: [] });
    now = await state();
    assert.deepEqual([now.strip, now.cleanup, now.listed], [null, null, paths(0, 1, 2)]);
  });
});

describe("the cleanup's Stop", () => {
  test("asks the program to stop; the folders left untouched stay listed, unticked, and the toast says how many", async () => {
    await ui.scanWith(DIRS);
    const del = await cleanUp(0, 1, 2, 3);
    await ui.emit("delete-progress", progress(1, 4, DIRS[0].path, 4 * MB));
    await ui.click("#cleanup-stop");
    const calls = await ui.calls();
    assert.deepEqual(calls.at(-1), { command: "cancel_delete", args: {} });
    assert.deepEqual((await state()).cleanup.stop, false, "asked once");
    await ui.answer(calls.length - 1, null);
    // b was being removed when the stop came: it went whole.
    await ui.answer(del, { freed_bytes: 7 * MB, ok: 2, failed: [], cancelled: 2 });
    const now = await state();
    assert.deepEqual([now.strip, now.cleanup], [null, null]);
    assert.deepEqual(now.listed, paths(2, 3));
    assert.deepEqual(now.selected, []);
    assert.equal(now.toast, "✅ Done — freed 7.0 MB across 2 folders · Stopped: 2 folders left untouched.");
    assert.equal(await ui.eval(() => document.activeElement.id), "scan", "the focus left the hidden Stop");

    // In Chinese too; a program without the command lets the cleanup go on.
    await ui.click('.lang[data-lang="zh"]');
    const next = await cleanUp(0);
    assert.equal(await ui.textContent("#cleanup-stop"), "停止清理");
    await ui.click("#cleanup-stop");
    await ui.reject((await ui.calls()).length - 1, "Command cancel_delete not found");
    assert.equal((await state()).cleanup.stop, true);
    await ui.answer(next, { freed_bytes: 2 * MB, ok: 0, failed: [{ path: DIRS[2].path, error: "x", code: "denied" }], cancelled: 0 });
    assert.doesNotMatch((await state()).toast, /未动/);
  });
});
