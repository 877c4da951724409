// Rows while the disk is read: each "scan-dir" event's folder is listed as it
// comes, drawn once a frame whatever the batch, and the scan's answer then
// replaces the rows with its report.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { K, dir, sharedUi } from "./harness.mjs";

const ui = sharedUi();

const MB = K * K;
const DIRS = [
  dir("/home/dev/code/web/node_modules", 6 * MB, "web"),
  dir("/home/dev/code/api/target", 5 * MB, "api"),
  dir("/home/dev/code/web/dist", 4 * MB, "web"),
  dir("/home/dev/code/lib/build", 2 * MB, "lib"),
];
const report = (dirs, extra = {}) => ({
  dirs,
  total_bytes: dirs.reduce((s, d) => s + d.bytes, 0),
  total_count: dirs.length,
  root_id: "1:2",
  ...extra,
});

// Until the rows drawn hold `count` folders.
const drawn = (count) => ui.page.waitForFunction((n) => dirs.length === n && streamPending.length === 0, count);
const names = async () => (await ui.list()).map((g) => g.name);
const strip = () =>
  ui.eval(() => ({
    summary: !document.getElementById("summary").classList.contains("hidden"),
    tools: !document.getElementById("list-tools").classList.contains("hidden"),
    progress: !document.getElementById("progress").classList.contains("hidden"),
    agePick: !document.getElementById("age-pick").classList.contains("hidden"),
  }));

describe("rows while the disk is read", () => {
  test("come largest first in the current view, count up, keep ticks, and give way to the answer", async () => {
    const scan = await ui.startScan();
    await ui.emit("scan-dir", { ...DIRS[2], newest: 1 });
    await ui.emit("scan-dir", { ...DIRS[0], newest: 1 });
    await drawn(2);
    assert.deepEqual(await strip(), { summary: true, tools: true, progress: true, agePick: false });
    assert.deepEqual(await names(), ["web"]);
    assert.deepEqual((await ui.list())[0].children.map((c) => c.path), [DIRS[0].path, DIRS[2].path]);
    await ui.tab("all");
    assert.deepEqual(await names(), [DIRS[0].path, DIRS[2].path]);
    assert.deepEqual(await ui.figures(), { total: "10.0 MB", count: "2", selected: "0 B", deleteEnabled: false });

    // A tick while the scan runs stays, but nothing can be cleaned before
    // the answer brings the git facts.
    await ui.click(ui.groupBox(1));
    await ui.emit("scan-dir", DIRS[1]);
    await drawn(3);
    assert.deepEqual(await names(), [DIRS[0].path, DIRS[1].path, DIRS[2].path]);
    assert.deepEqual((await ui.list()).map((g) => g.box), ["off", "off", "on"]);
    assert.deepEqual(await ui.figures(), { total: "15.0 MB", count: "3", selected: "4.0 MB", deleteEnabled: false });

    const answered = DIRS.map((d, i) => ({ ...d, newest: 1, tracked: i === 2 ? 4 : 0 }));
    await ui.answer(scan, report(answered));
    assert.deepEqual(await names(), DIRS.map((d) => d.path));
    assert.deepEqual(await ui.eval(() => [...selected]), [DIRS[2].path]);
    assert.equal(await ui.eval(() => dirs[2].tracked), 4, "the answer's records replace the rows");
    assert.deepEqual(await ui.figures(), { total: "17.0 MB", count: "4", selected: "4.0 MB", deleteEnabled: true });
    assert.deepEqual(await strip(), { summary: true, tools: true, progress: false, agePick: true });
  });

  test("a batch of events is one drawing, and the filter and order hold for it", async () => {
    const scan = await ui.startScan();
    await ui.emit("scan-dir", DIRS[3]);
    await drawn(1);
    await ui.tab("all");
    await ui.page.fill("#filter", "web", { force: true });
    const drawings = await ui.eval((some) => {
      let count = 0;
      const real = window.renderList;
      window.renderList = (...args) => {
        count++;
        return real(...args);
      };
      window.__drawings = () => count;
      // As one batch of the event queue delivers them: all in one task.
      const many = [];
      for (let i = 0; i < 500; i++) many.push({ ...some[i % 3], path: `${some[i % 3].path}-${i}`, bytes: 1000 + i });
      for (const d of many) for (const handler of window.__fake.listeners["scan-dir"]) handler(d);
      return count;
    }, DIRS);
    assert.equal(drawings, 0, "nothing is drawn inside the batch");
    await drawn(501);
    assert.equal(await ui.eval(() => window.__drawings()), 1);
    const rows = await names();
    assert.ok(rows.length > 0 && rows.every((p) => p.includes("/web/")), "only what the filter lets through");
    const sizes = await ui.eval(() => dirs.map((d) => d.bytes));
    assert.deepEqual(sizes, [...sizes].sort((a, b) => b - a), "largest first");
    await ui.answer(scan, report([DIRS[3]]));
    assert.deepEqual(await names(), [], "the filter hides lib/build");
  });

  test("Stop keeps what was shown; a failure takes the rows away; events outside a scan list nothing", async () => {
    await ui.emit("scan-dir", DIRS[0]);
    await ui.page.waitForTimeout(50);
    assert.equal(await ui.eval(() => dirs.length), 0);

    let scan = await ui.startScan();
    await ui.emit("scan-dir", DIRS[1]);
    await ui.emit("scan-dir", DIRS[3]);
    await drawn(2);
    await ui.click("#stop");
    const calls = await ui.calls();
    assert.equal(calls.at(-1).command, "cancel_scan");
    await ui.answer(calls.length - 1, null);
    await ui.answer(scan, report([DIRS[1], DIRS[3]], { stopped: true }));
    assert.deepEqual(await names(), ["api", "lib"]);
    assert.equal(await ui.hidden("#scan-note"), false);

    scan = await ui.startScan();
    await ui.emit("scan-dir", DIRS[0]);
    await drawn(1);
    await ui.reject(scan, "无法读取目录: /home/dev/code: Input/output error (os error 5)");
    assert.deepEqual(await names(), []);
    assert.deepEqual(await strip(), { summary: false, tools: false, progress: false, agePick: false });
    assert.equal(await ui.hidden("#empty"), false);
    // Not a record: ignored.
    scan = await ui.startScan();
    for (const bad of [null, "x", { path: 1, bytes: 2 }, { ...DIRS[0], bytes: "big" }]) await ui.emit("scan-dir", bad);
    await ui.emit("scan-dir", DIRS[2]);
    await drawn(1);
    assert.deepEqual(await ui.eval(() => dirs.map((d) => d.path)), [DIRS[2].path]);
    assert.deepEqual(ui.errors, []);
  });

  test("a redraw keeps the focused box, the open groups and the scroll", async () => {
    const many = Array.from({ length: 80 }, (_, i) => dir(`/home/dev/code/p${i}/node_modules`, (200 - i) * MB, `p${i}`));
    await ui.startScan();
    for (const d of many.slice(0, 60)) await ui.emit("scan-dir", d);
    await drawn(60);
    await ui.click(ui.groupHead(1).locator(".group-name"));
    await ui.eval(() => (document.getElementById("list").scrollTop = 400));
    const top = await ui.eval(() => document.getElementById("list").scrollTop);
    await ui.groupBox(12).focus();
    const label = await ui.eval(() => document.activeElement.getAttribute("aria-label"));
    assert.equal(label, "p12");
    for (const d of many.slice(60)) await ui.emit("scan-dir", d);
    await drawn(80);
    assert.equal(await ui.eval(() => document.activeElement.getAttribute("aria-label")), label);
    assert.equal(await ui.eval(() => document.getElementById("list").scrollTop), top);
    assert.equal((await ui.list())[1].open, true);
  });
});
