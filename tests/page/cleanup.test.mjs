import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { K, dir, sharedUi } from "./harness.mjs";

const ui = sharedUi();

const MB = K * K;
// One project per directory, so group i of the project view is DIRS[i].
const DIRS = [
  dir("/home/dev/code/a/node_modules", 4 * MB, "a"),
  dir("/home/dev/code/b/target", 3 * MB, "b"),
  dir("/home/dev/code/c/.venv/venv", 2 * MB, "c"),
  dir("/home/dev/code/d/dist", 1 * MB, "d"),
];
const paths = (...i) => i.map((n) => DIRS[n].path);

function state() {
  return ui.eval(() => {
    const $ = (id) => document.getElementById(id);
    const fill = $("bar-fill");
    return {
      dialog: !$("confirm").classList.contains("hidden"),
      progress: $("progress").classList.contains("hidden")
        ? null
        : { width: fill.style.width, pulse: fill.classList.contains("pulse"), text: $("progress-text").textContent },
      deleteEnabled: !$("delete").disabled,
      listed: dirs.map((d) => d.path),
      selected: [...selected],
      toast: $("toast").classList.contains("hidden") ? null : `${$("toast").className}: ${$("toast").textContent}`,
    };
  });
}

async function select(...indexes) {
  for (const i of indexes) await ui.click(ui.groupBox(i));
}

async function confirm() {
  await ui.click("#delete");
  await ui.click("#confirm-ok");
  const calls = await ui.calls();
  return calls.length - 1;
}

describe("confirmation", () => {
  test("nothing selected: the button is disabled and no dialog opens", async () => {
    await ui.scanWith(DIRS);
    await ui.click("#delete");
    await ui.eval(() => askDelete());
    assert.equal((await state()).dialog, false);
  });

  test("the dialog states the selection, blocks the page, and cancel changes nothing", async () => {
    await ui.scanWith(DIRS);
    await select(1, 3);
    const before = await state();
    const figures = await ui.figures();
    await ui.click("#delete");
    assert.equal(await ui.textContent("#confirm-text"), "Will delete 2 folders, freeing about 4.0 MB.");

    // Whatever lies under the dimmed backdrop cannot be hit; a toast shows above it.
    const hit = await ui.eval(() => {
      const box = document.querySelector("#list .group-head input").getBoundingClientRect();
      const under = document.elementFromPoint(box.x + 4, box.y + 4);
      toast("x", "ok");
      const t = document.getElementById("toast").getBoundingClientRect();
      return { under: under.closest("#confirm") !== null, toast: document.elementFromPoint(t.x + 4, t.y + 4).id };
    });
    assert.deepEqual(hit, { under: true, toast: "toast" });
    await ui.click("#confirm"); // the backdrop does nothing
    assert.equal((await state()).dialog, true);
    // Nor can the keyboard reach a checkbox behind the dialog.
    for (let i = 0; i < 12; i++) {
      await ui.page.keyboard.press("Tab");
      assert.equal(await ui.eval(() => document.activeElement.closest("header, #summary, #list")), null);
    }
    assert.equal((await state()).dialog, true);

    await ui.click("#confirm-cancel");
    assert.deepEqual({ ...(await state()), toast: null }, { ...before, toast: null });
    assert.deepEqual(await ui.figures(), figures);
    assert.deepEqual(await ui.calls(), [{ command: "scan", args: { root: "/home/dev/code", targets: [] } }]);
  });
});

describe("cleanup", () => {
  test("all succeed: progress per directory, deleted ones leave, selection empties", async () => {
    await ui.scanWith(DIRS);
    await select(3, 0, 2); // selection order is the request order
    const i = await confirm();
    assert.deepEqual((await ui.calls())[i], { command: "delete_dirs", args: { paths: paths(3, 0, 2), root: "/home/dev/code" } });
    assert.deepEqual(await state(), {
      dialog: false,
      progress: { width: "0%", pulse: false, text: "" },
      deleteEnabled: false,
      listed: paths(0, 1, 2, 3),
      selected: paths(3, 0, 2),
      toast: "toast ok: Scan complete: 4 folders, 10.0 MB",
    });

    const freed = [1, 5, 7].map((m) => m * MB);
    for (const [n, width] of [[1, "33%"], [2, "67%"], [3, "100%"]]) {
      await ui.emit("delete-progress", { phase: "delete", done: n, total: 3, current: paths(3, 0, 2)[n - 1], found: 3, bytes_so_far: freed[n - 1] });
      const { progress } = await state();
      assert.equal(progress.width, width);
      assert.equal(progress.text, `🗑 Deleting ${n}/3 · ${(freed[n - 1] / MB).toFixed(1)} MB freed · ${paths(3, 0, 2)[n - 1]}`);
    }

    await ui.answer(i, { freed_bytes: 7 * MB, ok: 3, failed: [] });
    assert.deepEqual(await state(), {
      dialog: false,
      progress: null,
      deleteEnabled: false,
      listed: paths(1),
      selected: [],
      toast: "toast ok: ✅ Done — freed 7.0 MB across 3 folders",
    });
    assert.deepEqual(await ui.figures(), { total: "3.0 MB", count: "1", selected: "0 B", deleteEnabled: false });
    assert.deepEqual(await ui.warnings(), []);
  });

  test("partial failure while the selection changes underneath", async () => {
    await ui.click('.lang[data-lang="zh"]');
    await ui.scanWith(DIRS);
    await select(0, 1, 2);
    const i = await confirm();

    // During the cleanup the list stays usable, but the button stays disabled.
    await ui.click(ui.groupBox(0)); // untick a sent directory
    await ui.click(ui.groupBox(3)); // tick one that was not sent
    await ui.tab("all");
    assert.deepEqual((await state()).selected, paths(1, 2, 3));
    assert.equal((await state()).deleteEnabled, false);
    assert.deepEqual((await ui.figures()).selected, "6.0 MB");

    const failed = [{ path: DIRS[2].path, error: "Device or resource busy (os error 16)" }];
    await ui.answer(i, { freed_bytes: 7 * MB, ok: 2, failed });
    assert.deepEqual(await state(), {
      dialog: false,
      progress: null,
      deleteEnabled: true,
      listed: paths(2, 3),
      selected: paths(2),
      toast: "toast err: 释放 7.0 MB，成功 2 个，1 个失败（可能被占用）",
    });
    assert.deepEqual(await ui.warnings(), [["删除失败:", failed]]);
    assert.deepEqual((await ui.list()).map((r) => r.box), ["on", "off"]);

    // A second cleanup without other changes retries exactly the failed one.
    const j = await confirm();
    assert.deepEqual((await ui.calls())[j].args, { paths: paths(2), root: "/home/dev/code" });
  });

  test("failed folders that were partly removed say what went before they stopped", async () => {
    const failure = (n, removed) => ({ path: DIRS[n].path, error: "Operation not permitted (os error 1)", removed_bytes: removed });
    const cases = [
      ["en", [failure(0, 0)], "Freed 1.0 MB. 3 succeeded, 1 failed (possibly in use)."],
      [
        "en",
        [failure(0, 2 * MB)],
        "Freed 1.0 MB. 3 succeeded, 1 failed (possibly in use). 1 failed folder was partly removed: 2.0 MB freed before it stopped.",
      ],
      [
        "en",
        [failure(0, 2 * MB), failure(1, 0), failure(2, MB / 2)],
        "Freed 1.0 MB. 1 succeeded, 3 failed (possibly in use). 2 failed folders were partly removed: 2.5 MB freed before they stopped.",
      ],
      [
        "zh",
        [failure(0, 2 * MB), failure(2, MB)],
        "释放 1.0 MB，成功 2 个，2 个失败（可能被占用） 其中 2 个失败的目录已被部分删除：停止前释放了 3.0 MB。",
      ],
      [
        "zh",
        [failure(1, 5)],
        "释放 1.0 MB，成功 3 个，1 个失败（可能被占用） 其中 1 个失败的目录已被部分删除：停止前释放了 5 B。",
      ],
    ];
    for (const [lang, failed, text] of cases) {
      await ui.click(`.lang[data-lang="${lang}"]`);
      await ui.scanWith(DIRS);
      await select(0, 1, 2, 3);
      const i = await confirm();
      await ui.answer(i, { freed_bytes: MB, ok: 4 - failed.length, failed });
      const after = await state();
      assert.equal(after.toast, `toast err: ${text}`);
      assert.deepEqual(after.selected, failed.map((f) => f.path));
    }
  });

  test("sizes at the largest value a report can hold show as such", async () => {
    // 2^64 - 1, as the engine's sums stop there; JSON gives the page the nearest double.
    const most = JSON.parse("18446744073709551615");
    await ui.scanWith([dir("/home/dev/code/a/node_modules", most, "a"), DIRS[1]]);
    assert.deepEqual((await ui.figures()).total, "17179869184.00 GB");
    await select(0);
    const i = await confirm();
    await ui.answer(i, { freed_bytes: most, ok: 0, failed: [{ path: DIRS[0].path, error: "x", removed_bytes: most }] });
    assert.equal(
      (await state()).toast,
      "toast err: Freed 17179869184.00 GB. 0 succeeded, 1 failed (possibly in use). 1 failed folder was partly removed: 17179869184.00 GB freed before it stopped.",
    );
  });

  test("a cleanup names the folder its list came from by the scan's root_id", async () => {
    // A scan that answers with root_id: the cleanup sends it back beside
    // root, so the program can refuse a root that now names another folder.
    let i = await ui.startScan("/srv/app/current");
    await ui.answer(i, { dirs: DIRS, total_bytes: 10 * MB, total_count: 4, root_id: "2049:131" });
    await select(0);
    let j = await confirm();
    assert.deepEqual((await ui.calls())[j].args, { paths: paths(0), root: "/srv/app/current", root_id: "2049:131" });
    await ui.answer(j, { freed_bytes: 4 * MB, ok: 1, failed: [] });

    // A later scan's list carries its own id; one without an id sends none.
    i = await ui.startScan("/srv/app/current");
    await ui.answer(i, { dirs: DIRS, total_bytes: 10 * MB, total_count: 4, root_id: "2049:977" });
    await select(1);
    j = await confirm();
    assert.equal((await ui.calls())[j].args.root_id, "2049:977");
    await ui.answer(j, { freed_bytes: 3 * MB, ok: 1, failed: [] });
    await ui.scanWith(DIRS);
    await select(1);
    j = await confirm();
    assert.deepEqual((await ui.calls())[j].args, { paths: paths(1), root: "/home/dev/code" });
  });

  test("a rejected call leaves list and selection as they were", async () => {
    await ui.scanWith(DIRS);
    await select(1, 2);
    const list = await ui.list();
    const i = await confirm();
    await ui.reject(i, "delete job failed: cancelled");
    assert.deepEqual(await state(), {
      dialog: false,
      progress: null,
      deleteEnabled: true,
      listed: paths(0, 1, 2, 3),
      selected: paths(1, 2),
      toast: "toast err: Delete error: delete job failed: cancelled",
    });
    assert.deepEqual(await ui.list(), list);
  });

  test("deleting everything leaves an empty list, zero figures and no empty-state text", async () => {
    await ui.scanWith(DIRS);
    await select(0, 1, 2, 3);
    const i = await confirm();
    await ui.answer(i, { freed_bytes: 10 * MB, ok: 4, failed: [] });
    assert.deepEqual(await ui.figures(), { total: "0 B", count: "0", selected: "0 B", deleteEnabled: false });
    assert.equal(await ui.eval(() => document.getElementById("list").children.length), 0);
    assert.equal(await ui.hidden("#empty"), true);
    assert.equal(await ui.hidden("#summary"), false);
  });

  test("a scan that replaces the list during a cleanup keeps unlisted failures out of the selection", async () => {
    await ui.scanWith(DIRS);
    await select(0, 1);
    const del = await confirm();
    const scan = await ui.startScan();
    await ui.answer(scan, { dirs: [DIRS[1], DIRS[3]], total_bytes: 4 * MB, total_count: 2 });
    await ui.answer(del, { freed_bytes: 3 * MB, ok: 1, failed: [{ path: DIRS[0].path, error: "gone" }] });
    const after = await state();
    assert.deepEqual([after.listed, after.selected, after.deleteEnabled], [paths(3), [], false]);
  });
});
