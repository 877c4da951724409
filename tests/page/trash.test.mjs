import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { K, dir, sharedUi } from "./harness.mjs";

const ui = sharedUi();

const MB = K * K;
// One project per directory, so group i of the project view is DIRS[i]:
// a vouched one, then one tag each that makes a folder doubtful.
const tagged = (path, bytes, project, extra) => ({
  ...dir(path, bytes, project),
  tracked: 0,
  tracked_unknown: false,
  in_hidden: false,
  marker: "package.json",
  ...extra,
});
const DIRS = [
  tagged("/home/dev/code/a/node_modules", 8 * MB, "a", {}),
  tagged("/home/dev/code/b/out", 4 * MB, "b", { marker: "" }),
  tagged("/home/dev/code/c/build", 2 * MB, "c", { tracked: 2 }),
  tagged("/home/dev/code/d/.venv", 1 * MB, "d", { tracked_unknown: true }),
  tagged("/home/dev/code/.e/dist", MB / 2, ".e", { in_hidden: true }),
];
const paths = (...i) => i.map((n) => DIRS[n].path);
const ROOT = "/home/dev/code";

async function select(...indexes) {
  for (const i of indexes) await ui.click(ui.groupBox(i));
}

function state() {
  return ui.eval(() => {
    const $ = (id) => document.getElementById(id);
    return {
      offered: !$("confirm-trash").classList.contains("hidden"),
      ticked: $("confirm-trash-box").checked,
      text: $("confirm-trash-text").textContent,
      progress: $("progress").classList.contains("hidden") ? null : $("bar-fill").style.width,
      listed: dirs.map((d) => d.path),
      selected: [...selected],
      toast: $("toast").classList.contains("hidden") ? null : `${$("toast").className}: ${$("toast").textContent}`,
    };
  });
}

const last = async () => (await ui.calls()).length - 1;

describe("the Trash for doubtful folders", () => {
  test("the offer shows exactly when a ticked folder carries a doubtful tag", async () => {
    const kept = tagged("/home/dev/code/f/target", MB / 4, "f", { marker: "Cargo.toml", kept: true });
    for (const [ticked, offer] of [
      [[5], "Move this folder (256 KB) to the Trash instead"],
      [[0], ""],
      [[0, 1], "Move this folder (4.0 MB) to the Trash instead"],
      [[2], "Move this folder (2.0 MB) to the Trash instead"],
      [[3], "Move this folder (1.0 MB) to the Trash instead"],
      [[4], "Move this folder (512 KB) to the Trash instead"],
      [[0, 1, 2, 3, 4], "Move these 4 folders (7.5 MB) to the Trash instead"],
    ]) {
      await ui.scanWith([...DIRS, kept]);
      await select(...ticked);
      await ui.click("#delete");
      const s = await state();
      assert.equal(s.offered, offer !== "", String(ticked));
      if (offer !== "") assert.equal(s.text, offer);
      assert.equal(s.ticked, true);
      await ui.click("#confirm-cancel");
    }
  });

  test("ticked: the doubtful go to trash_dirs, the rest to delete_dirs, one bar over both, one toast", async () => {
    await ui.scanWith(DIRS);
    await select(2, 0, 1);
    await ui.click("#delete");
    await ui.click("#confirm-ok");
    const i = await last();
    assert.deepEqual((await ui.calls())[i], { command: "trash_dirs", args: { paths: paths(2, 1), root: ROOT } });
    await ui.emit("delete-progress", { phase: "trash", done: 1, total: 2, current: DIRS[2].path, found: 2, bytes_so_far: 0 });
    assert.equal((await state()).progress, "33%");
    await ui.answer(i, { freed_bytes: 0, ok: 2, failed: [] });

    const j = await last();
    assert.equal(j, i + 1);
    assert.deepEqual((await ui.calls())[j], { command: "delete_dirs", args: { paths: paths(0), root: ROOT } });
    await ui.emit("delete-progress", { phase: "delete", done: 1, total: 1, current: DIRS[0].path, found: 1, bytes_so_far: 8 * MB });
    assert.equal((await state()).progress, "100%");
    await ui.answer(j, { freed_bytes: 8 * MB, ok: 1, failed: [] });
    const s = await state();
    assert.deepEqual(s.listed, paths(3, 4));
    assert.deepEqual(s.selected, []);
    assert.equal(s.progress, null);
    assert.equal(
      s.toast,
      "toast ok: ✅ Done — freed 8.0 MB across 1 folders · 2 folders moved to the Trash (6.0 MB): restore them from there",
    );
  });

  test("unticked: everything is deleted in one call, as before", async () => {
    await ui.scanWith(DIRS);
    await select(0, 1);
    await ui.click("#delete");
    await ui.click("#confirm-trash-box");
    assert.equal((await state()).ticked, false);
    await ui.click("#confirm-ok");
    const i = await last();
    assert.deepEqual((await ui.calls())[i], { command: "delete_dirs", args: { paths: paths(0, 1), root: ROOT } });
    await ui.answer(i, { freed_bytes: 12 * MB, ok: 2, failed: [] });
    assert.equal((await ui.calls()).length, i + 1);
    assert.equal((await state()).toast, "toast ok: ✅ Done — freed 12.0 MB across 2 folders");
  });

  test("a folder no Trash takes stays listed and selected, and nothing is deleted in its place", async () => {
    await ui.click('.lang[data-lang="zh"]');
    await ui.scanWith(DIRS);
    await select(1, 2);
    await ui.click("#delete");
    assert.equal((await state()).text, "改为将这 2 个文件夹（6.0 MB）移到回收站");
    await ui.click("#confirm-ok");
    const i = await last();
    const failed = [{ path: DIRS[2].path, error: "no Trash can be used for it", removed_bytes: 0, code: "no_trash" }];
    await ui.answer(i, { freed_bytes: 0, ok: 1, failed });
    assert.equal((await ui.calls()).length, i + 1, "no deletion follows");
    const s = await state();
    assert.deepEqual(s.listed, paths(0, 2, 3, 4));
    assert.deepEqual(s.selected, paths(2));
    assert.equal(s.toast, "toast err: 释放 0 B，成功 0 个，1 个失败（可能被占用） 1 个文件夹已移到回收站（4.0 MB）：可以从那里恢复");
    await ui.click('.lang[data-lang="en"]');
  });

  test("a trash call that fails deletes nothing and changes nothing", async () => {
    await ui.scanWith(DIRS);
    await select(0, 1);
    await ui.click("#delete");
    await ui.click("#confirm-ok");
    const i = await last();
    await ui.reject(i, "Command trash_dirs not found");
    assert.equal((await ui.calls()).length, i + 1);
    const s = await state();
    assert.deepEqual(s.listed, paths(0, 1, 2, 3, 4));
    assert.deepEqual(s.selected, paths(0, 1));
    assert.equal(s.toast, "toast err: Delete error: Command trash_dirs not found");
  });

  test("a Stop while folders go to the Trash deletes nothing after it, and the untouched stay listed", async () => {
    await ui.scanWith(DIRS);
    await select(0, 1, 2);
    await ui.click("#delete");
    await ui.click("#confirm-ok");
    const i = await last();
    assert.deepEqual((await ui.calls())[i].args.paths, paths(1, 2));
    await ui.click("#cleanup-stop");
    const stop = await last();
    assert.deepEqual((await ui.calls())[stop], { command: "cancel_delete", args: {} });
    await ui.answer(stop, null);
    // b went to the Trash; c was left by the stop, and a is never deleted.
    await ui.answer(i, { freed_bytes: 0, ok: 1, failed: [], cancelled: 1 });
    assert.equal((await ui.calls()).length, stop + 1, "no deletion follows a stop");
    const s = await state();
    assert.deepEqual(s.listed, paths(0, 2, 3, 4));
    assert.equal(s.toast, "toast ok: Stopped: 2 folders left untouched. · 1 folder moved to the Trash (4.0 MB): restore it from there");
  });

  test("the box is a stop of the dialog's focus trap, before its buttons", async () => {
    await ui.scanWith(DIRS);
    await select(1);
    await ui.click("#delete");
    const seen = [];
    for (let n = 0; n < 4; n++) {
      await ui.page.keyboard.press("Tab");
      seen.push(await ui.eval(() => document.activeElement.id));
    }
    assert.deepEqual(seen, ["confirm-ok", "confirm-trash-box", "confirm-cancel", "confirm-ok"]);
    await ui.page.keyboard.press("Escape");
  });
});
