import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { K, dir, sharedUi } from "./harness.mjs";

const ui = sharedUi();

const MB = K * K;
const DAY = 86400;
const old = () => Math.floor(Date.now() / 1000) - 400 * DAY;

// A record as an engine that says what vouches for it reports it, untouched
// for over a year, so that every age button would take it by its age alone.
function rec(path, bytes, project, marker, { tracked = 0, in_hidden = false } = {}) {
  return { ...dir(path, bytes, project), disk_bytes: bytes, shared_bytes: 0, newest: old(), tracked, in_hidden, marker };
}

// Largest first, as the engine sends them.
const DIRS = [
  rec("/home/dev/code/web/node_modules", 9 * MB, "web", "package.json"),
  rec("/home/dev/code/rs/target", 8 * MB, "rs", "CACHEDIR.TAG"),
  rec("/home/dev/Documents/out", 7 * MB, "Documents", ""),
  rec("/home/dev/code/php/vendor", 6 * MB, "php", "vendor"),
  rec("/home/dev/code/lib/dist", 5 * MB, "lib", "package.json", { tracked: 4 }),
  rec("/home/dev/.vscode/extensions/x/node_modules", 4 * MB, ".vscode/extensions", "package.json", { in_hidden: true }),
  rec("/home/dev/code/app/__pycache__", 3 * MB, "app", "main.py"),
];
const path = (i) => DIRS[i].path;

// Each row of the list: its path, its marker tag (text and tooltip) and
// its own tooltip.
function rows() {
  return ui.eval(() =>
    [...document.querySelectorAll("#list .group-head, #list .child")].map((r) => {
      const tag = r.querySelector(".marker-tag");
      return [
        (r.querySelector(".group-name") ?? r.querySelector(".child-path")).textContent,
        tag && [tag.textContent, tag.title],
        r.title,
      ];
    }),
  );
}

const TIP = "Nothing beside or inside this folder says a tool can rebuild it";

describe("what vouches for a folder", () => {
  test("a folder nothing vouches for carries a tag; the others say what vouched in the row's tooltip", async () => {
    await ui.scanWith(DIRS);
    await ui.tab("all");
    assert.deepEqual(await rows(), [
      [path(0), null, "package.json beside it"],
      [path(1), null, "CACHEDIR.TAG inside it"],
      [path(2), ["no project file", TIP], ""],
      [path(3), null, "a name you added"],
      [path(4), null, "package.json beside it"],
      [path(5), null, "package.json beside it"],
      [path(6), null, "main.py beside it"],
    ]);
    const colour = await ui.page.locator("#list .marker-tag").evaluate((el) => getComputedStyle(el).color);
    assert.equal(colour, "rgb(255, 180, 84)");

    await ui.click('.lang[data-lang="zh"]');
    assert.deepEqual((await rows()).slice(0, 4), [
      [path(0), null, "旁边有 package.json"],
      [path(1), null, "里面有 CACHEDIR.TAG"],
      [path(2), ["无项目文件", "此目录旁边和里面都没有文件表明有工具能重建它"], ""],
      [path(3), null, "你添加的目录名"],
    ]);
    await ui.click('.lang[data-lang="en"]');

    // A group carries the tag when any member does; its open rows say theirs.
    await ui.tab("type");
    const kinds = await ui.eval(() =>
      [...document.querySelectorAll("#list .group-head")].map((h) => [
        h.querySelector(".group-name").textContent,
        h.querySelector(".marker-tag") !== null,
        h.title,
      ]),
    );
    assert.deepEqual(kinds, [
      ["node_modules", false, ""],
      ["target", false, ""],
      ["out", true, ""],
      ["vendor", false, ""],
      ["dist", false, ""],
      ["__pycache__", false, ""],
    ]);
    await ui.click(ui.groupHead(0).locator(".group-name"));
    assert.deepEqual((await rows()).slice(0, 3), [
      ["node_modules", null, ""],
      [path(0), null, "package.json beside it"],
      [path(5), null, "package.json beside it"],
    ]);
  });

  // Which rows each button takes, by index: never the unvouched folder (2),
  // the folder git tracks files in (4), nor the one in a hidden folder (5).
  for (const [days, span] of [[30, "30 days"], [90, "90 days"], [365, "1 year"]]) {
    test(`"${span}" ticks only what a project vouches for and git does not track; a hand still ticks the rest`, async () => {
      await ui.scanWith(DIRS);
      await ui.click(`.age-span[data-days="${days}"]`);
      assert.deepEqual(await ui.eval(() => [...selected]), [0, 1, 3, 6].map(path));
      assert.equal(await ui.textContent("#toast"), `Ticked 4 more folders unchanged for over ${span}`);
      await ui.tab("all");
      for (const i of [2, 4, 5]) await ui.click(ui.groupBox(i));
      assert.equal((await ui.figures()).selected, "42.0 MB");
    });
  }

  test("the confirmation counts the selected folders nothing vouches for, in the danger colour", async () => {
    const many = [...DIRS, rec("/home/dev/Downloads/build", 2 * MB, "Downloads", "")];
    await ui.scanWith(many);
    await ui.tab("all");
    const line = async () => {
      await ui.click("#delete");
      const got = await ui.eval(() => {
        const el = document.getElementById("confirm-marker");
        return el.classList.contains("hidden") ? null : [el.textContent, getComputedStyle(el).color];
      });
      await ui.click("#confirm-cancel");
      return got;
    };
    for (const i of [0, 1, 2, 3, 7]) await ui.click(ui.groupBox(i));
    assert.deepEqual(await line(), [
      "2 of the selected folders have no project file beside or inside them: nothing says a tool can rebuild them.",
      "rgb(255, 92, 92)",
    ]);
    await ui.click('.lang[data-lang="zh"]');
    assert.deepEqual(await line(), [
      "选中的目录中有 2 个旁边和里面都没有项目文件，没有任何迹象表明有工具能重建它们。",
      "rgb(255, 92, 92)",
    ]);
    // Without such a folder selected, no line.
    for (const i of [2, 7]) await ui.click(ui.groupBox(i));
    assert.equal(await line(), null);
  });

  test("records without a marker carry no tag and no tooltip; the age buttons still leave what git tracks", async () => {
    const older = DIRS.map(({ marker, ...rest }) => rest);
    await ui.scanWith(older);
    await ui.tab("all");
    assert.deepEqual((await rows()).map(([, tag, tip]) => [tag, tip]), older.map(() => [null, ""]));
    await ui.click('.age-span[data-days="365"]');
    assert.deepEqual(await ui.eval(() => [...selected]), [0, 1, 2, 3, 6].map(path));
    await ui.click("#delete");
    assert.equal(await ui.hidden("#confirm-marker"), true);
  });
});
