import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { sharedUi } from "./harness.mjs";

const ui = sharedUi();

// `n` directories, one project each unless `perProject`, largest first.
function many(n, perProject = 1) {
  return Array.from({ length: n }, (_, i) => {
    const project = `p${String(Math.floor(i / perProject)).padStart(4, "0")}`;
    return { path: `/home/dev/code/${project}/m${i}/node_modules`, kind: "node_modules", project, bytes: 10 * (n - i) };
  });
}

// Lets the page draw the next frame and run what waits for it.
const frame = () => ui.eval(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));

// The rows drawn in the list, with where they stand inside it.
function drawn() {
  return ui.eval(() => {
    const list = document.getElementById("list");
    const top = list.getBoundingClientRect().top;
    return {
      scrollTop: list.scrollTop,
      scrollHeight: list.scrollHeight,
      clientHeight: list.clientHeight,
      rows: [...list.querySelectorAll(":scope > .group")].map((g) => ({
        name: g.querySelector(".group-name").textContent,
        top: g.getBoundingClientRect().top - top,
        on: g.querySelector("input").checked,
      })),
    };
  });
}

describe("a long flat list", () => {
  test("draws the rows in view, scrolls as far as the whole list, and keeps ticks", async () => {
    const dirs = many(3000);
    await ui.scanWith(dirs);
    await ui.tab("all");
    let view = await drawn();
    assert.ok(view.rows.length < 200, `${view.rows.length} rows drawn`);
    const pitch = view.rows[1].top - view.rows[0].top;
    // Padding 8 + margin 8 above the first row, margin 8 + padding 24 below the last.
    assert.ok(Math.abs(view.scrollHeight - (8 + 8 + dirs.length * pitch - 8 + 8 + 24)) <= 1, `${view.scrollHeight} for pitch ${pitch}`);

    // Scrolled so that row `at` stands where the first row stood.
    for (const at of [1000, 0]) {
      await ui.eval((y) => (document.getElementById("list").scrollTop = y), at * pitch);
      await frame();
      view = await drawn();
      const first = view.rows.find((r) => r.top >= 0);
      assert.equal(first?.name, dirs[at].path, `row at the top after scrolling to ${at}`);
      assert.ok(Math.abs(first.top - 16) <= 1, `${first.top}`);
      if (at === 1000) await ui.click(ui.page.locator("#list .group", { hasText: dirs[1001].path }).locator("input"));
    }
    await ui.eval(() => (document.getElementById("list").scrollTop = 1e9));
    await frame();
    view = await drawn();
    assert.equal(view.rows.at(-1).name, dirs.at(-1).path);
    assert.ok(Math.abs(view.rows.at(-1).top + pitch + 24 - view.clientHeight) <= 1, "the last row ends the list");

    assert.deepEqual(await ui.eval(() => [...selected]), [dirs[1001].path]);
    assert.equal((await ui.figures()).selected, "20 KB");
    // Drawn again after leaving the window, the row is still ticked.
    await ui.eval((y) => (document.getElementById("list").scrollTop = y), 1000 * pitch);
    await frame();
    assert.equal((await drawn()).rows.find((r) => r.name === dirs[1001].path).on, true);
    const last = (await drawn()).rows.at(-1);
    assert.equal(view.scrollHeight, (await drawn()).scrollHeight);
    assert.ok(last.name !== dirs.at(-1).path, "rows far below the view are not drawn");
  });
});

describe("a long grouped list", () => {
  test("scrolls as far from the first frame as when every group is drawn", async () => {
    const dirs = many(3000, 3);
    await ui.scanWith(dirs);
    const first = await drawn();
    assert.ok(first.rows.length < 1000, `${first.rows.length} groups at once`);
    for (let i = 0; i < 100 && (await drawn()).rows.length < 1000; i++) await frame();
    const all = await drawn();
    assert.equal(all.rows.length, 1000);
    assert.equal(all.scrollHeight, first.scrollHeight);
    assert.deepEqual(all.rows.map((r) => r.name), [...new Set(dirs.map((d) => d.project))]);

    // A group drawn late ticks and counts like any other.
    await ui.eval(() => (document.getElementById("list").scrollTop = 1e9));
    await frame();
    await ui.click(ui.groupBox(999));
    assert.deepEqual(await ui.eval(() => [...selected]), dirs.slice(2997).map((d) => d.path));
    assert.equal((await ui.figures()).selected, "60 B");
  });
});
