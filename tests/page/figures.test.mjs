// What the page gives as space freed or to be freed is what comes back on
// disk (disk_bytes - shared_bytes before a cleanup, freed_disk_bytes and
// disk_so_far during and after it), the files' figure after it, quieter,
// where the two read differently; sizes shown as sizes stay the files'
// figure and gain what would come back only where the two are far apart.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { K, dir, sharedUi } from "./harness.mjs";

const ui = sharedUi();
const MB = K * K;
const mb = (n) => Math.round(n * MB);

// A Cargo target holding a 4.75 MB binary and its hard link: 9.5 MB of
// files, 4.75 MB on disk. A pnpm node_modules of hard links into a store
// outside: 28.7 MB of files, all of it still used elsewhere.
const cargo = { ...dir("/home/dev/code/rs/target", mb(9.5)), disk_bytes: mb(4.75), shared_bytes: 0 };
const pnpm = { ...dir("/home/dev/code/web/node_modules", mb(28.7)), disk_bytes: mb(28.7), shared_bytes: mb(28.7) };
// A common folder: its blocks a little more than its files.
const common = { ...dir("/home/dev/code/py/.venv", mb(100)), disk_bytes: mb(104), shared_bytes: 0 };

// A text and its quieter parts, as drawn.
function drawn(selector) {
  return ui.eval((sel) => {
    const el = document.querySelector(sel);
    return { text: el.textContent, quiet: [...el.querySelectorAll(".quiet-figure")].map((q) => q.textContent) };
  }, selector);
}

async function cleanup(dirs, indexes) {
  await ui.scanWith(dirs);
  for (const i of indexes) await ui.click(ui.groupBox(i));
  await ui.click("#delete");
  const confirmation = await drawn("#confirm-text");
  await ui.click("#confirm-ok");
  const calls = await ui.calls();
  return { call: calls.length - 1, confirmation };
}

describe("figures of what a cleanup frees", () => {
  test("a binary and its hard link: what comes back everywhere, the files' figure after it", async () => {
    const { call, confirmation } = await cleanup([pnpm, cargo], [1]);
    assert.deepEqual(confirmation, {
      text: "Will delete 1 folders, freeing about 4.8 MB. · 9.5 MB of files",
      quiet: ["· 9.5 MB of files"],
    });
    await ui.emit("delete-progress", {
      phase: "delete", done: 1, total: 1, current: cargo.path, found: 1, bytes_so_far: mb(9.5), disk_so_far: mb(4.75),
    });
    assert.deepEqual(await drawn("#progress-text"), {
      text: `🗑 Deleting 1/1 · 4.8 MB freed · ${cargo.path} · 9.5 MB of files`,
      quiet: ["· 9.5 MB of files"],
    });
    await ui.answer(call, { freed_bytes: mb(9.5), ok: 1, failed: [], cancelled: 0, freed_disk_bytes: mb(4.75) });
    assert.deepEqual(await drawn("#toast"), {
      text: "✅ Done — freed 4.8 MB across 1 folders · 9.5 MB of files",
      quiet: ["· 9.5 MB of files"],
    });
  });

  test("hard links into a store: nothing comes back, and no text says otherwise", async () => {
    await ui.click('.lang[data-lang="zh"]');
    const { call, confirmation } = await cleanup([pnpm, cargo], [0]);
    assert.deepEqual(confirmation, {
      text: "将删除 1 个目录，释放约 0 B 空间。 · 文件共 28.7 MB",
      quiet: ["· 文件共 28.7 MB"],
    });
    const failed = [{ path: pnpm.path, error: "e", removed_bytes: 0, code: "denied" }];
    await ui.answer(call, { freed_bytes: 0, ok: 0, failed, cancelled: 0, freed_disk_bytes: 0 });
    // Nothing of it came back and no file went: one figure, 0 B.
    assert.deepEqual(await drawn("#toast"), { text: "释放 0 B，成功 0 个，1 个失败（可能被占用）", quiet: [] });
    await ui.click('.lang[data-lang="en"]');
  });

  test("a common folder says what comes back, its files' figure beside it only in the cleanup's texts", async () => {
    const { call, confirmation } = await cleanup([common], [0]);
    assert.equal(confirmation.text, "Will delete 1 folders, freeing about 104.0 MB. · 100.0 MB of files");
    await ui.answer(call, { freed_bytes: mb(100), ok: 1, failed: [], cancelled: 0, freed_disk_bytes: mb(104) });
    assert.equal((await drawn("#toast")).text, "✅ Done — freed 104.0 MB across 1 folders · 100.0 MB of files");
  });

  test("an older program's records, events and report: the files' figure alone, as before", async () => {
    const old = dir("/home/dev/code/a/dist", mb(3));
    const { call, confirmation } = await cleanup([old], [0]);
    assert.deepEqual(confirmation, { text: "Will delete 1 folders, freeing about 3.0 MB.", quiet: [] });
    await ui.emit("delete-progress", { phase: "delete", done: 1, total: 1, current: old.path, found: 1, bytes_so_far: mb(3) });
    assert.deepEqual(await drawn("#progress-text"), { text: `🗑 Deleting 1/1 · 3.0 MB freed · ${old.path}`, quiet: [] });
    await ui.answer(call, { freed_bytes: mb(3), ok: 1, failed: [] });
    assert.deepEqual(await drawn("#toast"), { text: "✅ Done — freed 3.0 MB across 1 folders", quiet: [] });
  });
});

describe("sizes shown as sizes", () => {
  // What shows beside a size: rows of the flat view, the project view's
  // groups and their members, and the summary's total.
  function beside() {
    return ui.eval(() => {
      const back = (el) => el?.querySelector(".size-back")?.textContent ?? null;
      const total = document.getElementById("stat-total-back");
      return {
        rows: [...document.querySelectorAll("#list > .group > .group-head")].map((h) => [
          h.querySelector(".group-size").textContent,
          back(h),
        ]),
        total: total.classList.contains("hidden") ? null : total.textContent,
      };
    });
  }

  test("only where the two differ by more than a tenth and more than 1 MB", async () => {
    const rows = [
      [cargo, "frees 4.8 MB"], // half: beside
      [pnpm, "frees 0 B"], // nothing comes back: beside
      [common, null], // 4 %: one figure
      [{ ...dir("/home/dev/code/s/dist", mb(0.5)), disk_bytes: mb(0.1), shared_bytes: 0 }, null], // 80 % but 0.4 MB
      [{ ...dir("/home/dev/code/t/build", mb(2)), disk_bytes: mb(3.2), shared_bytes: 0 }, "frees 3.2 MB"], // more on disk
      [dir("/home/dev/code/u/out", mb(5)), null], // an older program's record
    ];
    const dirs = rows.map(([d]) => d).sort((a, b) => b.bytes - a.bytes);
    await ui.scanWith(dirs);
    await ui.tab("all");
    const want = new Map(rows.map(([d, back]) => [d.bytes, back]));
    const got = await beside();
    assert.deepEqual(got.rows.map(([, back]) => back), dirs.map((d) => want.get(d.bytes)));
    // The sizes themselves stay the files' figure, and so does the order.
    assert.deepEqual(got.rows.map(([size]) => size), ["100.0 MB", "28.7 MB", "9.5 MB", "5.0 MB", "2.0 MB", "512 KB"]);
    // A record from an older program leaves the total's alone.
    assert.equal(got.total, null);
    await ui.tab("project");

    // Without it, the total gains what the list would give back, and a
    // group sums its members'.
    await ui.scanWith([pnpm, { ...cargo, project: "web" }]);
    const grouped = await beside();
    assert.deepEqual(grouped, { rows: [["38.2 MB", "frees 4.8 MB"]], total: "frees 4.8 MB" });
    await ui.click('.lang[data-lang="zh"]');
    assert.deepEqual(await beside(), { rows: [["38.2 MB", "可释放 4.8 MB"]], total: "可释放 4.8 MB" });
    await ui.click('.lang[data-lang="en"]');
    await ui.scanWith([common]);
    assert.deepEqual(await beside(), { rows: [["100.0 MB", null]], total: null });
  });
});
