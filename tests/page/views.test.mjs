import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { K, dir, sharedUi } from "./harness.mjs";

const ui = sharedUi();

const MB = K * K;
// Largest first, as the engine sends them. "alpha" and "beta" tie at 4 MB;
// "beta" occurs first in the list, so it comes first; inside "beta" the two
// 2 MB members keep their list order.
const DIRS = [
  dir("/home/dev/code/gamma/node_modules", 5 * MB, "gamma"),
  dir("/home/dev/code/beta/x/target", 2 * MB, "beta"),
  dir("/home/dev/code/alpha/node_modules", 2 * MB, "alpha"),
  dir("/home/dev/code/beta/y/node_modules", 2 * MB, "beta"),
  dir("/home/dev/code/alpha/dist", 2 * MB, "alpha"),
];

const names = (list) => list.map((g) => g.name);

describe("grouped views", () => {
  test("project view: groups largest first, ties in order of first occurrence, members stable", async () => {
    await ui.scanWith(DIRS);
    const list = await ui.list();
    assert.deepEqual(names(list), ["gamma", "beta", "alpha"]);
    assert.deepEqual(
      list.map((g) => [g.meta, g.size, g.bar, g.open, g.box]),
      [
        ["1 items", "5.0 MB", "100%", false, "off"],
        ["2 items", "4.0 MB", "80%", false, "off"],
        ["2 items", "4.0 MB", "80%", false, "off"],
      ],
    );
    assert.deepEqual(list[1].children, [
      { tag: "target", path: DIRS[1].path, title: DIRS[1].path, size: "2.0 MB", box: "off" },
      { tag: "node_modules", path: DIRS[3].path, title: DIRS[3].path, size: "2.0 MB", box: "off" },
    ]);
  });

  test("type view: grouped by kind, child tags show the project", async () => {
    await ui.scanWith(DIRS);
    await ui.tab("type");
    const list = await ui.list();
    assert.deepEqual(names(list), ["node_modules", "target", "dist"]);
    assert.deepEqual(list.map((g) => [g.meta, g.size, g.bar]), [
      ["3 items", "9.0 MB", "100%"],
      ["1 items", "2.0 MB", "22.2222%"], // 2 / 9, unrounded as the style keeps it
      ["1 items", "2.0 MB", "22.2222%"], // 2 / 9, unrounded as the style keeps it
    ]);
    assert.deepEqual(list[0].children.map((c) => [c.tag, c.path]), [
      ["gamma", DIRS[0].path],
      ["alpha", DIRS[2].path],
      ["beta", DIRS[3].path],
    ]);
  });

  test("a click on a head opens and closes its group; the chevron turns", async () => {
    await ui.scanWith(DIRS);
    const chevron = () => ui.groupHead(1).locator(".chevron").evaluate((el) => getComputedStyle(el).transform);
    await ui.click(ui.groupHead(1).locator(".group-size"));
    assert.deepEqual((await ui.list()).map((g) => g.open), [false, true, false]);
    assert.equal(await ui.page.locator("#list > .group").nth(1).locator(".children").isVisible(), true);
    await ui.page.waitForTimeout(200); // the turn animates over 0.15 s
    assert.equal(await chevron(), "matrix(0, 1, -1, 0, 0, 0)");
    await ui.click(ui.groupHead(1).locator(".group-name"));
    assert.equal((await ui.list())[1].open, false);
  });
});

describe("flat view", () => {
  test("one row per directory in list order, bars against the largest, nothing opens", async () => {
    await ui.scanWith(DIRS);
    await ui.tab("all");
    const list = await ui.list();
    assert.deepEqual(
      list.map((r) => [r.tag, r.name, r.title, r.size, r.bar, r.meta, r.children.length]),
      DIRS.map((d, i) => [d.kind, d.path, d.path, i ? "2.0 MB" : "5.0 MB", i ? "40%" : "100%", null, 0]),
    );
    assert.equal(await ui.page.locator("#list .chevron").count(), 0);
    await ui.click(ui.groupHead(0).locator(".group-name"));
    assert.equal((await ui.list())[0].open, false);
  });

  test("a single directory, and sizes of 0, show full bars", async () => {
    await ui.scanWith([dir("/home/dev/code/a/node_modules", 10)]);
    assert.equal((await ui.list())[0].bar, "100%");
    await ui.scanWith([dir("/home/dev/code/a/node_modules", 0), dir("/home/dev/code/b/target", 0)]);
    for (const view of ["project", "type", "all"]) {
      await ui.tab(view);
      const widths = await ui.page
        .locator("#list .sizebar > div")
        .evaluateAll((fills) => fills.map((f) => [f.style.width, f.getBoundingClientRect().width]));
      assert.deepEqual(widths, widths.map(() => ["", 90]), view);
    }
  });
});

describe("selection", () => {
  test("tri-state group box: all, mixed, all again, none", async () => {
    await ui.scanWith(DIRS);
    const beta = () => ui.list().then((l) => l[1]);

    await ui.click(ui.groupBox(1));
    assert.equal((await beta()).box, "on");
    assert.equal((await beta()).open, false, "the group box does not open its group");
    assert.deepEqual(await ui.eval(() => [...selected]), [DIRS[1].path, DIRS[3].path]);
    assert.deepEqual(await ui.figures(), { total: "13.0 MB", count: "5", selected: "4.0 MB", deleteEnabled: true });

    await ui.click(await ui.childBox(1, 0));
    const mixed = await beta();
    assert.equal(mixed.box, "mixed");
    assert.equal(mixed.open, false, "ticking a child rebuilds the list closed");
    assert.deepEqual(mixed.children.map((c) => c.box), ["off", "on"]);
    assert.equal((await ui.figures()).selected, "2.0 MB");

    await ui.click(ui.groupBox(1));
    assert.equal((await beta()).box, "on");
    // The member that went away and came back is now last in the selection.
    assert.deepEqual(await ui.eval(() => [...selected]), [DIRS[3].path, DIRS[1].path]);

    await ui.click(ui.groupBox(1));
    assert.equal((await beta()).box, "off");
    assert.deepEqual(await ui.figures(), { total: "13.0 MB", count: "5", selected: "0 B", deleteEnabled: false });
  });

  test("the selection and the figures survive tab switches and show in every view", async () => {
    await ui.scanWith(DIRS);
    await ui.click(await ui.childBox(2, 1)); // alpha/dist
    const figures = await ui.figures();
    await ui.tab("type");
    const dist = (await ui.list()).find((g) => g.name === "dist");
    assert.equal(dist.box, "on");
    await ui.tab("all");
    assert.deepEqual((await ui.list()).map((r) => r.box), ["off", "off", "off", "off", "on"]);
    await ui.click(ui.groupBox(0));
    assert.deepEqual(await ui.eval(() => [...selected]), [DIRS[4].path, DIRS[0].path]);
    await ui.click(ui.groupBox(4));
    assert.deepEqual(await ui.eval(() => [...selected]), [DIRS[0].path]);
    await ui.tab("project");
    assert.deepEqual((await ui.list()).map((g) => g.box), ["on", "off", "off"]);
    assert.deepEqual(await ui.eval(() => [...document.querySelectorAll(".tab.active")].map((t) => t.dataset.view)), ["project"]);
    assert.equal(figures.count, "5");
  });
});

describe("text from the engine", () => {
  test("markup in paths, kinds and projects is shown as text, also in tooltips and progress", async () => {
    const evil = '<img src=x onerror="window.pwned=1">';
    const project = `${evil}"&amp;'`;
    const path = `/home/dev/code/${evil}/node_modules`;
    await ui.startScan();
    await ui.emit("scan-progress", { phase: "size", done: 1, total: 1, current: path, found: 1, bytes_so_far: 1 });
    assert.equal(await ui.textContent("#progress-text"), `📏 Measuring 1/1 · 1 B so far · ${path}`);
    await ui.answer(0, {
      dirs: [{ path, kind: `<b>${evil}</b>`, project, bytes: 2048 }],
      total_bytes: 2048,
      total_count: 1,
    });
    for (const view of ["project", "type", "all"]) {
      await ui.tab(view);
      const [row] = await ui.list();
      if (view === "all") {
        assert.deepEqual([row.tag, row.name, row.title], [`<b>${evil}</b>`, path, path]);
      } else {
        assert.equal(row.name, view === "project" ? project : `<b>${evil}</b>`);
        assert.equal(row.title, row.name);
        const [child] = row.children;
        assert.deepEqual([child.tag, child.path, child.title], [view === "project" ? `<b>${evil}</b>` : project, path, path]);
      }
    }
    assert.equal(await ui.page.locator("#list img, #list b, #progress img").count(), 0);
    await ui.page.waitForTimeout(50);
    assert.equal(await ui.eval(() => window.pwned), undefined);
  });
});

describe("layout", () => {
  test("sizes line up at the right; a long path shows its end in child rows, its start in the flat view", async () => {
    const long = `/home/dev/code/${"deeply-nested-workspace/".repeat(8)}packages/ui/node_modules`;
    await ui.scanWith([
      dir(long, 3 * MB, "deeply-nested-workspace/deeply-nested-workspace"),
      dir("/home/dev/code/short/target", 200 * K, "short"),
      dir("/home/dev/code/mid/dist", 7 * K, "mid"),
    ]);
    const rights = await ui.page.locator("#list .group-size").evaluateAll((s) => s.map((e) => e.getBoundingClientRect().right));
    assert.equal(new Set(rights).size, 1, `${rights}`);

    await ui.click(ui.groupHead(0).locator(".group-name"));
    await ui.click(ui.groupHead(1).locator(".group-name"));
    const paths = await ui.page.locator("#list .child-path").evaluateAll((spans) =>
      spans.map((s) => {
        const box = s.getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(s);
        const text = range.getBoundingClientRect();
        return { cut: s.scrollWidth > s.clientWidth, textRight: text.right, right: box.right, textLeft: text.left, left: box.left };
      }),
    );
    // The long one overflows to the left, so its end (the folder's name) is at the right edge.
    assert.equal(paths[0].cut, true);
    assert.ok(paths[0].textLeft < paths[0].left && Math.abs(paths[0].textRight - paths[0].right) < 1, JSON.stringify(paths[0]));
    // The short one sits at the left.
    assert.equal(paths[1].cut, false);
    assert.ok(Math.abs(paths[1].textLeft - paths[1].left) < 1, JSON.stringify(paths[1]));
    // Slashes stay where they belong in right-to-left layout.
    const shortText = await ui.page.locator("#list .child-path").nth(1).evaluate((s) => {
      const r = document.createRange();
      r.setStart(s.firstChild, 0);
      r.setEnd(s.firstChild, 1);
      return r.getBoundingClientRect().left - s.getBoundingClientRect().left;
    });
    assert.ok(shortText < 1, `leading slash at ${shortText}px`);

    // Only the list scrolls.
    await ui.scanWith(Array.from({ length: 40 }, (_, i) => dir(`/home/dev/code/p${i}/node_modules`, 1000 - i, `p${i}`)));
    const scroll = await ui.eval(() => {
      const list = document.getElementById("list");
      list.scrollTop = 500;
      return {
        list: list.scrollHeight > list.clientHeight && list.scrollTop > 0,
        body: document.scrollingElement.scrollHeight <= window.innerHeight,
        summaryTop: document.getElementById("summary").getBoundingClientRect().top > 0,
      };
    });
    assert.deepEqual(scroll, { list: true, body: true, summaryTop: true });
  });
});
