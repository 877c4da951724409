import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { K, dir, openPage, sharedUi } from "./harness.mjs";

const ui = sharedUi();

const A = dir("/home/dev/code/shop/web/node_modules", 700 * K);
const B = dir("/home/dev/code/shop/api/target", 324 * K);

// What a user sees of the scan flow, region by region.
function screen() {
  return ui.eval(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).classList.contains("hidden");
    return {
      scan: { enabled: !$("scan").disabled, text: $("scan").textContent },
      progress: shown("progress"),
      summary: shown("summary"),
      list: $("list").children.length,
      empty: shown("empty") ? $("empty").querySelector("p").innerHTML : null,
      toast: shown("toast") ? `${$("toast").className}: ${$("toast").textContent}` : null,
    };
  });
}

const PROMPT = "Pick a root folder (e.g. where you keep all your code), then click <b>Scan</b>.";
const START = { scan: { enabled: true, text: "Scan" }, progress: false, summary: false, list: 0, empty: PROMPT, toast: null };

describe("fmtSize", () => {
  test("rounds to the unit's decimals with exact halves up, at every boundary", async () => {
    const table = [
      [0, "0 B"],
      [1023, "1023 B"],
      [K, "1 KB"],
      [1.5 * K - 1, "1 KB"],
      [1.5 * K, "2 KB"],
      [K ** 2 - 1, "1024 KB"],
      [K ** 2, "1.0 MB"],
      [1.25 * K ** 2, "1.3 MB"],
      [1.25 * K ** 2 - 1, "1.2 MB"],
      [K ** 3 - 1, "1024.0 MB"],
      [K ** 3, "1.00 GB"],
      [1.125 * K ** 3, "1.13 GB"],
      [1.125 * K ** 3 - 1, "1.12 GB"],
      [K ** 4, "1024.00 GB"],
      [2 ** 53 + 2, "8388608.00 GB"],
    ];
    const got = await ui.eval((rows) => rows.map(([b]) => fmtSize(b)), table);
    assert.deepEqual(got, table.map(([, text]) => text));
    // Beyond 2^53 only BigInt carries the exact count.
    assert.equal(await ui.eval(() => fmtSize(2n ** 64n - 1n)), "17179869184.00 GB");
    assert.equal(await ui.eval(() => fmtSize(2n ** 60n + 2n ** 27n)), "1073741824.13 GB");
    // Just under a half: a double would drop the last byte and round up.
    assert.equal(await ui.eval(() => fmtSize(2n ** 60n + 5n * 2n ** 27n - 1n)), "1073741824.62 GB");
  });
});

describe("scan flow", () => {
  test("start, scanning and results follow the state table", async () => {
    assert.deepEqual(await screen(), START);
    assert.deepEqual(ui.errors, []);

    const i = await ui.startScan("  /home/dev/code \t");
    assert.deepEqual(await ui.calls(), [{ command: "scan", args: { root: "/home/dev/code", targets: [] } }]);
    assert.equal(await ui.eval(() => document.getElementById("root").value), "  /home/dev/code \t");
    assert.deepEqual(await screen(), {
      scan: { enabled: false, text: "Scanning…" },
      progress: true,
      summary: false,
      list: 0,
      empty: null,
      toast: null,
    });
    assert.equal(await ui.textContent("#progress-text"), "Looking for folders…");
    assert.deepEqual(await bar(), { pulse: true, width: "0%" });

    // The toast reports the engine's totals; the figures are summed from the list.
    await ui.answer(i, { dirs: [A, B], total_bytes: 1024 * K, total_count: 2 });
    assert.deepEqual(await screen(), {
      scan: { enabled: true, text: "Scan" },
      progress: false,
      summary: true,
      list: 2,
      empty: null,
      toast: "toast ok: Scan complete: 2 folders, 1.0 MB",
    });
    assert.deepEqual(await ui.figures(), { total: "1.0 MB", count: "2", selected: "0 B", deleteEnabled: false });
  });

  test("the page asks the program nothing before the user acts; the settings ask what they show", async () => {
    await ui.page.waitForTimeout(100);
    assert.deepEqual(await ui.eval(() => [window.__fake.known, window.__fake.calls.length]), [[], 0]);
    await ui.click("#settings");
    await ui.page.waitForSelector("#settings-names input");
    assert.deepEqual((await ui.eval(() => window.__fake.known)).sort(), ["default_targets", "home_folder"]);
  });

  test("nothing found, then a failure, brings the prompt back", async () => {
    await ui.scanWith([]);
    assert.deepEqual(await screen(), {
      ...START,
      summary: true,
      empty: "No cleanable folders found 🎉",
      toast: "toast ok: Scan complete: 0 folders, 0 B",
    });
    assert.deepEqual(await ui.figures(), { total: "0 B", count: "0", selected: "0 B", deleteEnabled: false });

    const i = await ui.startScan("/home/dev/gone");
    await ui.reject(i, "目录不存在: /home/dev/gone");
    assert.deepEqual(await screen(), { ...START, toast: "toast err: Scan failed: 目录不存在: /home/dev/gone" });
  });

  test("a failed scan discards the previous results and selection", async () => {
    await ui.scanWith([A, B]);
    await ui.click(ui.groupBox(0));
    const i = await ui.startScan();
    assert.equal(await ui.eval(() => selected.size), 0);
    await ui.reject(i, "scan job failed: boom");
    assert.deepEqual(await screen(), { ...START, toast: "toast err: Scan failed: scan job failed: boom" });
    assert.deepEqual(await ui.eval(() => [dirs.length, selected.size]), [0, 0]);
  });

  test("a blank root asks for one and changes nothing else", async () => {
    await ui.scanWith([A]);
    const before = await screen();
    await ui.startScan("   ");
    assert.equal((await ui.calls()).length, 1);
    assert.deepEqual(await screen(), { ...before, toast: "toast err: Please pick a root folder first" });
  });

  test("Enter starts a scan; neither Enter nor the button starts a second one", async () => {
    await ui.page.fill("#root", "/home/dev/code", { force: true });
    await ui.page.press("#root", "Enter");
    await ui.page.press("#root", "Enter");
    await ui.click("#scan");
    assert.equal((await ui.calls()).length, 1);
    await ui.answer(0, { dirs: [], total_bytes: 0, total_count: 0 });
    await ui.page.press("#root", "Enter");
    assert.equal((await ui.calls()).length, 2);
  });

  test("the chosen view survives a scan", async () => {
    await ui.scanWith([A, B]);
    await ui.tab("all");
    await ui.scanWith([A, B]);
    assert.equal(await ui.eval(() => document.querySelector(".tab.active").dataset.view), "all");
    assert.equal((await ui.list()).length, 2);
  });
});

async function bar() {
  return ui.eval(() => {
    const fill = document.getElementById("bar-fill");
    return { pulse: fill.classList.contains("pulse"), width: fill.style.width };
  });
}

describe("scan progress", () => {
  test("discovery sweeps, measuring fills with halves rounded up", async () => {
    await ui.startScan();
    const path = "/home/dev/code/<b>x</b>/$&/node_modules";
    await ui.emit("scan-progress", { phase: "discover", done: 0, total: 0, current: path, found: 3, bytes_so_far: 0 });
    assert.deepEqual(await bar(), { pulse: true, width: "0%" });
    assert.equal(await ui.textContent("#progress-text"), `🔍 Scanning · found 3 · ${path}`);

    const steps = [
      [1, 8, "13%"],
      [1, 3, "33%"],
      [2, 3, "67%"],
      [1, 200, "1%"],
      [1, 201, "0%"],
      [0, 0, "0%"],
      [8, 8, "100%"],
      [5, 8, "63%"], // out of order: the latest event wins
    ];
    for (const [done, total, width] of steps) {
      await ui.emit("scan-progress", { phase: "size", done, total, current: path, found: total, bytes_so_far: 1.5 * K });
      assert.deepEqual(await bar(), { pulse: false, width }, `${done}/${total}`);
    }
    assert.equal(await ui.textContent("#progress-text"), `📏 Measuring 5/8 · 2 KB so far · ${path}`);
    assert.equal(await ui.eval(() => document.querySelectorAll("#progress b").length), 0);

    // A late discovery event makes it sweep again.
    await ui.emit("scan-progress", { phase: "discover", done: 0, total: 0, current: "/x", found: 9, bytes_so_far: 0 });
    assert.equal((await bar()).pulse, true);
  });

  test("a long progress line stays on one line", async () => {
    await ui.startScan();
    const current = `/home/dev/${"very-long-folder-name/".repeat(20)}node_modules`;
    await ui.emit("scan-progress", { phase: "discover", done: 0, total: 0, current, found: 1, bytes_so_far: 0 });
    const box = await ui.page.locator("#progress-text").evaluate((el) => ({
      height: el.getBoundingClientRect().height,
      overflows: el.scrollWidth > el.clientWidth,
      fits: el.getBoundingClientRect().right <= window.innerWidth,
    }));
    assert.ok(box.height < 20 && box.overflows && box.fits, JSON.stringify(box));
  });
});

describe("folder picker", () => {
  test("titled in the current language; a choice fills the root without scanning; cancel keeps it", async () => {
    await ui.page.fill("#root", "/typed", { force: true });
    await ui.click("#browse");
    await ui.answerDialog(0, null);
    assert.equal(await ui.eval(() => document.getElementById("root").value), "/typed");

    await ui.click('.lang[data-lang="zh"]');
    await ui.click("#browse");
    await ui.answerDialog(1, "/home/dev/代码");
    assert.deepEqual(await ui.dialogs(), [{ title: "Pick a root folder to scan" }, { title: "选择要扫描的根目录" }]);
    assert.equal(await ui.eval(() => document.getElementById("root").value), "/home/dev/代码");
    assert.deepEqual(await ui.calls(), []);

    await ui.click("#browse");
    await ui.eval(() => window.__fake.dialogs[2].reject("no dialog"));
    await ui.settle();
    assert.equal(await ui.eval(() => document.getElementById("root").value), "/home/dev/代码");
    assert.deepEqual(ui.errors, []);
  });
});

describe("toast", () => {
  test("a second toast within 4000 ms replaces the first and stays 4000 ms from its own start", async () => {
    const timed = await openPage(ui.page.context().browser(), { clock: true, stored: "en" });
    const state = () => timed.eval(() => {
      const el = document.getElementById("toast");
      return el.classList.contains("hidden") ? null : `${el.className}: ${el.textContent}`;
    });
    await timed.startScan("  ");
    assert.equal(await state(), "toast err: Please pick a root folder first");
    await timed.page.clock.runFor(3000);
    const i = await timed.startScan("/home/dev/code");
    await timed.answer(i, { dirs: [], total_bytes: 0, total_count: 0 });
    assert.equal(await state(), "toast ok: Scan complete: 0 folders, 0 B");
    await timed.page.clock.runFor(3999);
    assert.equal(await state(), "toast ok: Scan complete: 0 folders, 0 B");
    await timed.page.clock.runFor(1);
    assert.equal(await state(), null);
    await timed.close();
  });
});
