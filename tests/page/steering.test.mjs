import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { K, dir, sharedUi } from "./harness.mjs";

const ui = sharedUi();

const MB = K * K;
const DAY = 86400;
const now = Math.floor(Date.now() / 1000);
// Largest first. Ages: p10 oldest, then web, api; lib from an older engine
// says none. Names chosen so that a numeric path order puts p2 before p10.
const DIRS = [
  { ...dir("/home/dev/code/web/node_modules", 6 * MB, "web"), newest: now - 40 * DAY },
  { ...dir("/home/dev/code/api/target", 5 * MB, "api"), newest: now - 3 * DAY },
  { ...dir("/home/dev/code/p10/dist", 4 * MB, "p10"), newest: now - 400 * DAY },
  { ...dir("/home/dev/code/Web-old/node_modules", 3 * MB, "Web-old"), newest: now - 10 * DAY },
  dir("/home/dev/code/lib/build", 2 * MB, "lib"),
  { ...dir("/home/dev/code/p2/dist", 1 * MB, "p2"), newest: now - 1 * DAY },
];
const P = (...i) => i.map((n) => DIRS[n].path);

async function filter(text) {
  await ui.page.fill("#filter", text, { force: true });
}

// The flat view's rows, or the grouped view's group names, as drawn.
const names = async () => (await ui.list()).map((g) => g.name);
const selection = () => ui.eval(() => [...selected]);
const shownFigure = () =>
  ui.eval(() => (document.getElementById("stat-shown-block").classList.contains("hidden") ? null : document.getElementById("stat-shown").textContent));

describe("filter and selection tools", () => {
  test("the filter matches the path in any case, in every view; the summary says how many are shown", async () => {
    await ui.scanWith(DIRS);
    assert.equal(await shownFigure(), null, "no figure without a filter");
    await filter("WEB");
    assert.equal(await shownFigure(), "2");
    assert.deepEqual(await names(), ["web", "Web-old"]);
    await ui.tab("type");
    assert.deepEqual((await ui.list()).map((g) => [g.name, g.meta, g.size]), [["node_modules", "2 items", "9.0 MB"]]);
    await ui.tab("all");
    assert.deepEqual(await names(), P(0, 3));
    await filter("/dist");
    assert.deepEqual(await names(), P(2, 5));
    // Figures of the whole list stay as they are.
    assert.deepEqual((await ui.figures()).total, "21.0 MB");
    await filter("");
    assert.equal(await shownFigure(), null);
    assert.equal((await names()).length, DIRS.length);
  });

  test("the filter looks below the root only, whatever way the root was written", async () => {
    // Every path holds "dev" and "code": the root's part matches nothing.
    for (const root of ["/home/dev/code", "/home/dev/code/", "~/code"]) {
      const i = await ui.startScan(root);
      await ui.answer(i, { dirs: DIRS, total_bytes: 1, total_count: DIRS.length });
      await filter("dev");
      assert.equal(await shownFigure(), "0", root);
      await filter("CODE/");
      assert.equal(await shownFigure(), "0", root);
      await filter("/web");
      assert.deepEqual(await names(), ["web", "Web-old"], root);
      await filter("");
    }
  });

  test("select all and clear act on what is shown and keep what the filter hides", async () => {
    await ui.scanWith(DIRS);
    await ui.click(ui.groupBox(4)); // lib, hidden by the filter below
    await filter("web");
    await ui.click("#select-all");
    assert.deepEqual(await selection(), P(4, 0, 3));
    assert.equal((await ui.figures()).selected, "11.0 MB");
    assert.deepEqual((await ui.list()).map((g) => g.box), ["on", "on"]);
    await filter("");
    assert.deepEqual((await ui.list()).map((g) => [g.name, g.box]), [
      ["web", "on"], ["api", "off"], ["p10", "off"], ["Web-old", "on"], ["lib", "on"], ["p2", "off"],
    ]);
    await filter("node_modules");
    await ui.click("#clear-selection");
    assert.deepEqual(await selection(), P(4));
    // Without a filter they act on everything, from the keyboard too.
    await filter("");
    await ui.page.locator("#select-all").focus();
    await ui.page.keyboard.press("Enter");
    assert.equal((await selection()).length, DIRS.length);
    await ui.page.keyboard.press("Tab");
    assert.equal(await ui.eval(() => document.activeElement.id), "clear-selection");
    await ui.page.keyboard.press("Space");
    assert.deepEqual(await selection(), []);
    assert.equal((await ui.figures()).deleteEnabled, false);
  });

  test("sorting by age or path orders every view and keeps the selection", async () => {
    await ui.scanWith(DIRS);
    await ui.click(ui.groupBox(1)); // api
    await ui.page.selectOption("#sort", "age");
    // Oldest first; the folder without an age last.
    assert.deepEqual(await names(), ["p10", "web", "Web-old", "api", "p2", "lib"]);
    await ui.tab("all");
    assert.deepEqual(await names(), P(2, 0, 3, 1, 5, 4));
    await ui.page.selectOption("#sort", "path");
    assert.deepEqual(await names(), P(1, 4, 5, 2, 3, 0));
    await ui.tab("type");
    assert.deepEqual(await names(), ["build", "dist", "node_modules", "target"]);
    // Inside a group, members follow the order too.
    assert.deepEqual((await ui.list())[1].children.map((c) => c.path), P(5, 2));
    assert.deepEqual(await selection(), P(1));
    assert.equal((await ui.list())[3].box, "on");
    await ui.page.selectOption("#sort", "size");
    assert.deepEqual(await names(), ["node_modules", "target", "dist", "build"]);
  });

  test("records without ages cannot be ordered by age", async () => {
    await ui.scanWith(DIRS.map(({ path, kind, project, bytes }) => ({ path, kind, project, bytes })));
    assert.equal(await ui.eval(() => document.querySelector('#sort option[value="age"]').disabled), true);
  });
});

describe("a row's menu", () => {
  test("from the right button on a flat row: copy the path", async () => {
    await ui.scanWith(DIRS);
    // What a copy puts on the clipboard (this test page's origin is not
    // secure, so the page copies a selection).
    await ui.eval(() => {
      window.__copied = [];
      document.addEventListener("copy", (e) => {
        const area = e.target.closest?.("textarea") ?? e.target;
        window.__copied.push(area.value?.slice(area.selectionStart, area.selectionEnd) ?? String(getSelection()));
      });
    });
    await ui.tab("all");
    const row = ui.page.locator("#list .group-head").nth(1);
    await row.locator(".group-size").click({ button: "right", force: true });
    assert.equal(await ui.hidden("#row-menu"), false);
    assert.equal(await ui.eval(() => document.activeElement.id), "menu-copy");
    assert.deepEqual(await ui.page.getByRole("menuitem").allTextContents(), ["Copy path", "Show in file manager"]);
    await ui.page.keyboard.press("Enter");
    assert.equal(await ui.hidden("#row-menu"), true);
    assert.deepEqual(await ui.eval(() => window.__copied), [DIRS[1].path]);
    assert.equal(await ui.textContent("#toast"), "Path copied");
    assert.equal(await ui.eval(() => document.activeElement.getAttribute("aria-label")), DIRS[1].path, "the focus is back on the row");
  });

  test("from the keyboard on a child row: show it in the file manager", async () => {
    await ui.scanWith(DIRS);
    const box = await ui.childBox(0, 0);
    for (const key of ["Shift+F10", "ContextMenu"]) {
      await box.focus();
      await ui.page.keyboard.press(key);
      assert.equal(await ui.hidden("#row-menu"), false, key);
      await ui.page.keyboard.press("Escape");
      assert.equal(await ui.hidden("#row-menu"), true, key);
      assert.equal(await ui.eval(() => document.activeElement.getAttribute("aria-label")), DIRS[0].path, key);
    }
    await ui.page.keyboard.press("Shift+F10");
    await ui.page.keyboard.press("ArrowDown");
    assert.equal(await ui.eval(() => document.activeElement.id), "menu-reveal");
    await ui.page.keyboard.press("Enter");
    const calls = await ui.calls();
    assert.deepEqual(calls.at(-1), { command: "reveal_path", args: { path: DIRS[0].path } });
    // Nothing on the desktop to show it with: said plainly, in the page's
    // language, not as the desktop's error text; other failures as they come.
    const dbus = `no file manager could be asked to show ${DIRS[0].path}: org.freedesktop.FileManager1: ` +
      "GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name is not activatable; Operation not supported";
    await ui.reject(calls.length - 1, dbus);
    assert.equal(await ui.textContent("#toast"), "No file manager is available to show it.");
    await ui.click('.lang[data-lang="zh"]');
    const again = await ui.childBox(0, 0); // the list was drawn again in Chinese
    await again.focus();
    await ui.page.keyboard.press("Shift+F10");
    await ui.click("#menu-reveal");
    await ui.reject((await ui.calls()).length - 1, dbus);
    assert.equal(await ui.textContent("#toast"), "没有可用的文件管理器来显示它。");
    await again.focus();
    await ui.page.keyboard.press("Shift+F10");
    await ui.click("#menu-reveal");
    await ui.reject((await ui.calls()).length - 1, "cannot show x: not an absolute path");
    assert.equal(await ui.textContent("#toast"), "无法在文件管理器中显示：cannot show x: not an absolute path");
  });

  test("on a project's head it acts on the project's folder; a kind's head has none", async () => {
    const project = [
      dir("/home/dev/code/web-shop/frontend/node_modules", 9 * MB, "web-shop/frontend"),
      dir("/home/dev/code/web-shop/frontend/packages/ui/dist", 8 * MB, "web-shop/frontend"),
      dir("/home/dev/code/web/dist", 7 * MB, "web/dist"), // the found folder is the group's own name
      dir("/home/dev/code/node_modules", 6 * MB, "node_modules"), // at the top of the root
    ];
    await ui.scanWith(project);
    const revealed = [];
    for (let i = 0; i < 3; i++) {
      await ui.groupHead(i).locator(".group-size").click({ button: "right", force: true });
      assert.equal(await ui.hidden("#row-menu"), false, `head ${i}`);
      await ui.click("#menu-reveal");
      revealed.push((await ui.calls()).at(-1).args.path);
    }
    assert.deepEqual(revealed, ["/home/dev/code/web-shop/frontend", "/home/dev/code/web", "/home/dev/code"]);
    // From the keyboard on the head's box, and the menu's name says the folder.
    await ui.groupBox(0).focus();
    await ui.page.keyboard.press("Shift+F10");
    assert.equal(await ui.eval(() => document.getElementById("row-menu").getAttribute("aria-label")), "/home/dev/code/web-shop/frontend");
    await ui.page.keyboard.press("Escape");
    await ui.tab("type");
    await ui.groupHead(0).locator(".group-size").click({ button: "right", force: true });
    assert.equal(await ui.hidden("#row-menu"), true);
  });

  test("a press elsewhere closes it", async () => {
    await ui.scanWith(DIRS);
    await ui.tab("all");
    await ui.page.locator("#list .group-head").first().click({ button: "right", force: true });
    assert.equal(await ui.hidden("#row-menu"), false);
    await ui.page.mouse.click(5, 5);
    assert.equal(await ui.hidden("#row-menu"), true);
  });
});

describe("a long path in the flat view", () => {
  test("loses its beginning, not the folder's own name; the tooltip has it whole", async () => {
    const long = `/home/dev/code/${"very-long-folder-name/".repeat(12)}the-project/node_modules`;
    await ui.scanWith([dir(long, 5 * MB, "x")]);
    await ui.tab("all");
    const cut = await ui.eval(() => {
      const name = document.querySelector("#list .group-name");
      const box = name.getBoundingClientRect();
      const text = name.firstChild;
      const range = document.createRange();
      const at = (i) => {
        range.setStart(text, i);
        range.setEnd(text, i + 1);
        return range.getBoundingClientRect();
      };
      return {
        title: name.title,
        overflows: name.scrollWidth > name.clientWidth,
        endShown: at(text.length - 1).right <= box.right + 1,
        startShown: at(0).left >= box.left - 1,
      };
    });
    assert.deepEqual(cut, { title: long, overflows: true, endShown: true, startShown: false });
  });
});
