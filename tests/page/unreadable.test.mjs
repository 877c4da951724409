import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { K, dir, sharedUi } from "./harness.mjs";

const ui = sharedUi();

const A = dir("/home/dev/code/shop/web/node_modules", 700 * K);

// The line under the summary: null while hidden, else its text.
function note() {
  return ui.eval(() => {
    const el = document.getElementById("unreadable-note");
    return el.classList.contains("hidden") ? null : el.textContent;
  });
}

async function scanWith(report) {
  const i = await ui.startScan();
  await ui.answer(i, { dirs: [A], total_bytes: A.bytes, total_count: 1, ...report });
}

describe("folders a scan could not read", () => {
  test("a count above 0 is said under the summary, in both languages", async () => {
    assert.equal(await note(), null);
    await scanWith({ unreadable: 3 });
    assert.equal(await note(), "3 folders could not be read");
    const order = await ui.eval(() => {
      const note = document.getElementById("unreadable-note");
      return note.previousElementSibling.id;
    });
    assert.equal(order, "summary");
    await ui.click('.lang[data-lang="zh"]');
    assert.equal(await note(), "3 个文件夹无法读取");
    await scanWith({ unreadable: 1 });
    assert.equal(await note(), "1 个文件夹无法读取");
    await ui.click('.lang[data-lang="en"]');
    assert.equal(await note(), "1 folder could not be read");
    // The figures stay those of the folders listed.
    assert.deepEqual(await ui.figures(), { total: "700 KB", count: "1", selected: "0 B", deleteEnabled: false });
  });

  test("0, no count (an older engine) or a new scan hide the line", async () => {
    for (const report of [{ unreadable: 0 }, {}, { unreadable: "2" }, { unreadable: -1 }]) {
      await scanWith({ unreadable: 4 });
      assert.equal(await note(), "4 folders could not be read");
      await scanWith(report);
      assert.equal(await note(), null, JSON.stringify(report));
    }
    await scanWith({ unreadable: 2 });
    const i = await ui.startScan();
    assert.equal(await note(), null, "hidden while the next scan runs");
    await ui.reject(i, "无法读取目录: /home/dev/code: Permission denied (os error 13)");
    assert.equal(await note(), null);
    assert.deepEqual(ui.errors, []);
  });

  test("folders on other disks the scan did not enter are said on a line of their own", async () => {
    const line = () =>
      ui.eval(() => {
        const el = document.getElementById("not-entered-note");
        return el.classList.contains("hidden") ? null : el.textContent;
      });
    await scanWith({ unreadable: 2, not_entered: 3 });
    assert.equal(await note(), "2 folders could not be read");
    assert.equal(await line(), "3 folders on other disks were not entered");
    await ui.click('.lang[data-lang="zh"]');
    assert.equal(await line(), "3 个位于其他磁盘的文件夹未进入");
    await scanWith({ not_entered: 1 });
    assert.equal(await note(), null);
    assert.equal(await line(), "1 个位于其他磁盘的文件夹未进入");
    await ui.click('.lang[data-lang="en"]');
    assert.equal(await line(), "1 folder on another disk was not entered");
    for (const report of [{ not_entered: 0 }, {}, { not_entered: "2" }]) {
      await scanWith({ not_entered: 5 });
      await scanWith(report);
      assert.equal(await line(), null, JSON.stringify(report));
    }
    assert.deepEqual(ui.errors, []);
  });
});
