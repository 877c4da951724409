import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { K, dir, sharedUi } from "./harness.mjs";

const ui = sharedUi();

const MB = K * K;
const DIRS = [
  dir("/home/dev/code/web/node_modules", 6 * MB, "web"),
  dir("/home/dev/code/api/target", 4 * MB, "api"),
  dir("/home/dev/code/web/dist", 3 * MB, "web"),
  dir("/home/dev/code/api/node_modules", 2 * MB, "api"),
];

// What has the keyboard focus, in words a test can compare.
function focused() {
  return ui.eval(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "body";
    if (el.id) return `#${el.id}`;
    const label = el.getAttribute("aria-label") ?? el.textContent;
    return `${el.getAttribute("role") ?? el.type ?? el.tagName}:${label}`;
  });
}

// Presses Tab (or Shift+Tab) until `want` has the focus; fails after `limit`.
async function tabTo(want, { back = false, limit = 30 } = {}) {
  for (let i = 0; i < limit; i++) {
    if ((await focused()) === want) return;
    await ui.page.keyboard.press(back ? "Shift+Tab" : "Tab");
  }
  assert.fail(`Tab never reached ${want}; at ${await focused()}`);
}

describe("keyboard only", () => {
  test("type a root, scan, tick a group and a child, open the dialog, confirm", async () => {
    const { keyboard } = ui.page;
    await tabTo("#root");
    await keyboard.type("/home/dev/code");
    await keyboard.press("Enter");
    await ui.answer(0, { dirs: DIRS, total_bytes: 15 * MB, total_count: 4 });

    // Groups: web (9 MB) then api (6 MB). Tick the whole of api.
    await tabTo("checkbox:api");
    await keyboard.press("Space");
    assert.equal(await focused(), "checkbox:api", "the focus stays on the ticked box");
    assert.deepEqual((await ui.figures()).selected, "6.0 MB");

    // Open web from its head and tick its dist.
    await tabTo("button:web", { back: true });
    assert.equal(await ui.groupHead(0).locator(".group-name").getAttribute("aria-expanded"), "false");
    await keyboard.press("Enter");
    assert.equal(await ui.groupHead(0).locator(".group-name").getAttribute("aria-expanded"), "true");
    await tabTo(`checkbox:${DIRS[2].path}`);
    await keyboard.press("Space");
    // Ticking a child closes its group: the focus goes to the group's head.
    assert.equal(await focused(), "button:web");
    assert.equal(await ui.groupHead(0).locator(".group-name").getAttribute("aria-expanded"), "false");
    assert.deepEqual((await ui.list()).map((g) => [g.name, g.open, g.box]), [["web", false, "mixed"], ["api", false, "on"]]);

    // Space on the head opens it too, and the selection shows inside.
    await keyboard.press(" ");
    assert.deepEqual((await ui.list())[0].children.map((c) => c.box), ["off", "on"]);

    await tabTo("#delete", { back: true });
    await keyboard.press("Enter");
    const dialog = ui.page.getByRole("dialog", { name: "Confirm cleanup" });
    assert.equal(await dialog.isVisible(), true);
    assert.equal(await dialog.getAttribute("aria-modal"), "true");
    assert.equal(await focused(), "#confirm-cancel", "the focus moves into the dialog");

    // The focus cycles inside.
    const seen = [];
    for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab"]) {
      await keyboard.press(key);
      seen.push(await focused());
    }
    assert.deepEqual(seen, ["#confirm-ok", "#confirm-cancel", "#confirm-ok", "#confirm-cancel", "#confirm-ok"]);
    assert.equal(await dialog.isVisible(), true);

    await keyboard.press("Enter");
    assert.equal(await dialog.isVisible(), false);
    const calls = await ui.calls();
    assert.deepEqual(calls[1], {
      command: "delete_dirs",
      args: { paths: [DIRS[1].path, DIRS[3].path, DIRS[2].path], root: "/home/dev/code" },
    });
    await ui.answer(1, { freed_bytes: 9 * MB, ok: 3, failed: [] });
    assert.deepEqual(await ui.eval(() => dirs.map((d) => d.path)), [DIRS[0].path]);
    assert.deepEqual(ui.errors, []);
  });

  test("cancel and a backdrop press keep the focus in the dialog, then return it to the cleanup button", async () => {
    await ui.scanWith(DIRS);
    await ui.click(ui.groupBox(1));
    await ui.page.locator("#delete").focus();
    await ui.page.keyboard.press("Enter");
    await ui.page.keyboard.press("Tab");
    // A press on the backdrop leaves the focus where it was.
    await ui.page.mouse.click(5, 5);
    assert.equal(await focused(), "#confirm-ok");
    await ui.page.keyboard.press("Shift+Tab");
    await ui.page.keyboard.press("Enter");
    assert.equal(await ui.hidden("#confirm"), true);
    assert.equal(await focused(), "#delete");
    assert.equal((await ui.calls()).length, 1, "cancel made no call");
  });
});

describe("assistive technology", () => {
  test("boxes are named by their group or path, heads say whether they are open", async () => {
    await ui.scanWith(DIRS);
    const { page } = ui;
    assert.equal(await page.getByRole("checkbox", { name: "web", exact: true }).count(), 1);
    assert.equal(await page.getByRole("button", { name: "api", exact: true, expanded: false }).count(), 1);
    await ui.click(ui.groupHead(1).locator(".group-name"));
    assert.equal(await page.getByRole("button", { name: "api", exact: true, expanded: true }).count(), 1);
    assert.equal(await page.getByRole("checkbox", { name: DIRS[3].path, exact: true }).count(), 1);
    await ui.tab("all");
    for (const d of DIRS) assert.equal(await page.getByRole("checkbox", { name: d.path, exact: true }).count(), 1, d.path);

    // A tick in the flat view keeps the focus on its box.
    const box = page.getByRole("checkbox", { name: DIRS[2].path, exact: true });
    await box.focus();
    await page.keyboard.press("Space");
    assert.equal(await focused(), `checkbox:${DIRS[2].path}`);
    assert.equal(await box.isChecked(), true);
  });

  test("the toast is a status, and an alert for errors", async () => {
    await ui.scanWith(DIRS);
    assert.equal(await ui.page.locator("#toast").getAttribute("role"), "status");
    await ui.startScan("  ");
    assert.equal(await ui.page.getByRole("alert").textContent(), "Please pick a root folder first");
  });
});

describe("the root a cleanup sends", () => {
  test("is the root of the scan that made the list, not what the field holds now", async () => {
    await ui.scanWith(DIRS, "  /home/dev/code  ");
    await ui.page.fill("#root", "/somewhere/else", { force: true });
    await ui.click(ui.groupBox(0));
    await ui.click("#delete");
    await ui.click("#confirm-ok");
    assert.deepEqual((await ui.calls())[1].args, { paths: [DIRS[0].path, DIRS[2].path], root: "/home/dev/code" });

    await ui.answer(1, { freed_bytes: 0, ok: 0, failed: [{ path: DIRS[0].path, error: "busy" }] });
    await ui.scanWith(DIRS.slice(1), "/home/dev/other");
    await ui.click(ui.groupBox(0));
    await ui.click("#delete");
    await ui.click("#confirm-ok");
    assert.equal((await ui.calls()).at(-1).args.root, "/home/dev/other");
  });
});
