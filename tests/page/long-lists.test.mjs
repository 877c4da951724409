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
  test("draws the groups in view, scrolls as far as the whole list, keeps ticks and open groups", async () => {
    const dirs = many(3000, 3);
    const projects = [...new Set(dirs.map((d) => d.project))];
    await ui.scanWith(dirs);
    let view = await drawn();
    assert.ok(view.rows.length < 200, `${view.rows.length} groups drawn`);
    assert.deepEqual(view.rows.map((r) => r.name), projects.slice(0, view.rows.length));
    const pitch = view.rows[1].top - view.rows[0].top;
    assert.ok(Math.abs(view.scrollHeight - (8 + 8 + projects.length * pitch - 8 + 8 + 24)) <= 1, `${view.scrollHeight} for pitch ${pitch}`);

    // An open group near the top keeps its place and its state.
    await ui.click(ui.groupHead(1).locator(".group-name"));
    const opened = (await drawn()).scrollHeight;
    assert.ok(opened > view.scrollHeight, "the open group adds its rows");

    // A group drawn late ticks and counts like any other.
    await ui.eval(() => (document.getElementById("list").scrollTop = 1e9));
    await frame();
    view = await drawn();
    assert.equal(view.rows.at(-1).name, projects.at(-1));
    assert.ok(Math.abs(view.rows.at(-1).top + pitch + 24 - view.clientHeight) <= 1, `the last group ends the list: ${JSON.stringify([view.rows.at(-1), pitch, view.clientHeight, view.scrollTop, view.scrollHeight, opened])}`);
    assert.ok(!view.rows.some((r) => r.name === projects[1]), "groups far above the view are not drawn");
    assert.equal(view.scrollHeight, opened);
    await ui.click(ui.page.locator("#list > .group", { hasText: projects.at(-1) }).locator(".group-head input"));
    assert.deepEqual(await ui.eval(() => [...selected]), dirs.slice(2997).map((d) => d.path));
    assert.equal((await ui.figures()).selected, "60 B");

    // Back at the top, the open group is drawn open again, in its place.
    await ui.eval(() => (document.getElementById("list").scrollTop = 0));
    await frame();
    view = await drawn();
    assert.deepEqual(view.rows.slice(0, 3).map((r) => r.name), projects.slice(0, 3));
    assert.equal(await ui.eval(() => document.querySelectorAll("#list > .group")[1].classList.contains("open")), true);
    assert.equal(view.scrollHeight, opened);
  });
});
