import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { K, dir, sharedUi } from "./harness.mjs";

const ui = sharedUi();

const MB = K * K;
const DAY = 86400;
const now = () => Math.floor(Date.now() / 1000);

// A record as a newer engine reports it.
function full(path, bytes, project, { days = 0, disk = bytes, shared = 0, tracked = 0, unknown = false } = {}) {
  return {
    ...dir(path, bytes, project),
    disk_bytes: disk,
    shared_bytes: shared,
    newest: now() - days * DAY - 60,
    tracked,
    in_hidden: false,
    tracked_unknown: unknown,
  };
}

// Ages, and the texts in each language.
const AGES = [
  [0, "today", "今天"],
  [3, "3 d", "3 天"],
  [29, "29 d", "29 天"],
  [45, "1 mo", "1 个月"],
  [364, "12 mo", "12 个月"],
  [400, "1 y", "1 年"],
  [800, "2 y", "2 年"],
  [-5, "today", "今天"], // a clock that runs behind the files
];

function rows() {
  return ui.eval(() =>
    [...document.querySelectorAll("#list .group-head, #list .child")].map((r) => ({
      name: (r.querySelector(".group-name") ?? r.querySelector(".child-path")).textContent,
      age: r.querySelector(".age")?.textContent ?? null,
      git: r.querySelector(".git-tag")?.textContent ?? null,
      tip: r.querySelector(".git-tag")?.title ?? null,
      unknown: r.querySelector(".git-unknown-tag")?.textContent ?? null,
      unknownTip: r.querySelector(".git-unknown-tag")?.title ?? null,
    })),
  );
}

async function openDialog(...groups) {
  for (const g of groups) await ui.click(ui.groupBox(g));
  await ui.click("#delete");
  return ui.eval(() =>
    ["confirm-text", "confirm-disk", "confirm-shared", "confirm-git"].map((id) => {
      const el = document.getElementById(id);
      return el.classList.contains("hidden") ? null : el.textContent;
    }),
  );
}

describe("age of the newest change", () => {
  test("every row shows it in the current language; a group shows its newest member", async () => {
    const dirs = AGES.map(([days], i) => full(`/home/dev/code/p${i}/node_modules`, (20 - i) * MB, `p${i}`, { days }));
    await ui.scanWith(dirs);
    await ui.tab("all");
    assert.deepEqual((await rows()).map((r) => r.age), AGES.map(([, en]) => en));
    await ui.click('.lang[data-lang="zh"]');
    assert.deepEqual((await rows()).map((r) => r.age), AGES.map(([, , zh]) => zh));

    await ui.tab("type"); // one group of every member: the newest is 5 days ahead, "today"
    await ui.click(ui.groupHead(0).locator(".group-name"));
    const [head, ...children] = await rows();
    assert.equal(head.age, "今天");
    assert.deepEqual(children.map((c) => c.age), AGES.map(([, , zh]) => zh));
  });
});

describe("files tracked by git", () => {
  test("a tag with the count on the rows that hold them, and on their group", async () => {
    await ui.scanWith([
      full("/home/dev/code/lib/dist", 3 * MB, "lib", { tracked: 12 }),
      full("/home/dev/code/lib/node_modules", 2 * MB, "lib"),
      full("/home/dev/code/app/build", 1 * MB, "app", { tracked: 1 }),
    ]);
    await ui.click(ui.groupHead(0).locator(".group-name"));
    const none = { unknown: null, unknownTip: null };
    assert.deepEqual(await rows(), [
      { name: "lib", age: "today", git: "in git", tip: "12 files tracked by git", ...none },
      { name: "/home/dev/code/lib/dist", age: "today", git: "in git", tip: "12 files tracked by git", ...none },
      { name: "/home/dev/code/lib/node_modules", age: "today", git: null, tip: null, ...none },
      { name: "app", age: "today", git: "in git", tip: "1 files tracked by git", ...none },
    ]);
    const colour = await ui.page.locator("#list .git-tag").first().evaluate((el) => getComputedStyle(el).color);
    assert.equal(colour, "rgb(255, 92, 92)");
    await ui.click('.lang[data-lang="zh"]');
    await ui.tab("all");
    assert.deepEqual((await rows()).map((r) => [r.git, r.tip]), [
      ["git 跟踪中", "12 个文件被 git 跟踪"],
      [null, null],
      ["git 跟踪中", "1 个文件被 git 跟踪"],
    ]);
  });
});

describe("folders whose git status could not be read", () => {
  // Largest first: an unknown one among tracked, plain and hidden ones, all a year old.
  const DIRS = [
    full("/home/dev/code/lib/dist", 5 * MB, "lib", { days: 400, unknown: true }),
    full("/home/dev/code/lib/node_modules", 4 * MB, "lib", { days: 400 }),
    full("/home/dev/code/app/build", 3 * MB, "app", { days: 400, tracked: 2, unknown: true }),
    full("/home/dev/code/web/dist", 2 * MB, "web", { days: 400, tracked: 5 }),
    { ...full("/home/dev/.cache/x/node_modules", 1 * MB, ".cache", { days: 400, unknown: true }), in_hidden: true },
  ];
  const EN = ["git status unknown", "The git index of its repository could not be read: it may hold files tracked by git"];
  const ZH = ["git 状态未知", "无法读取所在仓库的 git 索引，无法确定其中是否有被 git 跟踪的文件"];

  test("carry a tag with a tooltip, in each language, on their rows and their group", async () => {
    await ui.scanWith(DIRS);
    await ui.tab("all");
    const tags = async () => (await rows()).map((r) => [r.git, r.unknown, r.unknownTip]);
    assert.deepEqual(await tags(), [
      [null, ...EN],
      [null, null, null],
      ["in git", ...EN],
      ["in git", null, null],
      [null, ...EN],
    ]);
    // After the git tag, before the hidden-folder tag.
    const order = await ui.eval(() =>
      [...document.querySelectorAll("#list .group-head")].map((r) =>
        [...r.children].map((c) => c.className).filter((c) => ["git-tag", "git-unknown-tag", "hidden-tag"].includes(c)),
      ),
    );
    assert.deepEqual(order, [["git-unknown-tag"], [], ["git-tag", "git-unknown-tag"], ["git-tag"], ["git-unknown-tag", "hidden-tag"]]);
    const colour = await ui.page.locator("#list .git-unknown-tag").first().evaluate((el) => getComputedStyle(el).color);
    assert.equal(colour, "rgb(255, 92, 92)");
    await ui.click('.lang[data-lang="zh"]');
    assert.deepEqual((await tags()).map(([, tag]) => tag), [ZH[0], null, ZH[0], null, ZH[0]]);
    await ui.tab("project");
    await ui.click(ui.groupHead(0).locator(".group-name")); // lib: one member unknown
    assert.deepEqual((await rows()).slice(0, 3).map((r) => [r.name, r.unknown, r.unknownTip]), [
      ["lib", ...ZH],
      ["/home/dev/code/lib/dist", ...ZH],
      ["/home/dev/code/lib/node_modules", null, null],
    ]);
  });

  test("the age buttons leave them alone; the confirmation counts them with the tracked ones", async () => {
    await ui.scanWith(DIRS);
    await ui.click('.age-span[data-days="365"]');
    // Nor the folder holding files git tracks.
    assert.deepEqual(await ui.eval(() => [...selected]), ["/home/dev/code/lib/node_modules"]);
    await ui.click("#delete");
    assert.equal(await ui.hidden("#confirm-git"), true);
    await ui.click("#confirm-cancel");
    // Ticked by hand, they go, and count: lib/dist (unknown), app/build (both), web/dist.
    await ui.tab("all");
    for (const i of [0, 2, 3]) await ui.click(ui.groupBox(i));
    await ui.click("#delete");
    assert.equal(
      await ui.textContent("#confirm-git"),
      "3 of the selected folders hold files tracked by git; deleting them deletes those files.",
    );
    await ui.click("#confirm-cancel");
    await ui.click('.lang[data-lang="zh"]');
    await ui.click(ui.groupBox(3)); // web/dist off: the two unknown ones stay
    await ui.click("#delete");
    assert.equal(await ui.textContent("#confirm-git"), "选中的目录中有 2 个含有被 git 跟踪的文件，删除它们也会删除这些文件。");
  });
});

describe("the confirmation dialog", () => {
  const dirs = [
    full("/home/dev/code/a/node_modules", 4 * MB, "a", { disk: 3 * MB, shared: 2 * MB }),
    full("/home/dev/code/b/dist", 2 * MB, "b", { disk: 1 * MB, tracked: 7 }),
    full("/home/dev/code/c/target", 1 * MB, "c", { disk: 1 * MB }),
  ];

  test("states what is freed on disk, what stays in use elsewhere, and the folders git tracks", async () => {
    await ui.scanWith(dirs);
    // b/dist holds tracked files: it goes to the Trash, whose space is not
    // freed, unless the box is unticked.
    assert.deepEqual(await openDialog(0, 1), [
      "Will delete 2 folders, freeing about 1.0 MB. · 4.0 MB of files",
      "Frees 1.0 MB on disk (4.0 MB of file contents).",
      "2.0 MB more stays on disk: other places still use it (hard links).",
      "1 of the selected folders hold files tracked by git; deleting them deletes those files.",
    ]);
    await ui.click("#confirm-trash-box");
    assert.deepEqual(
      await ui.eval(() => ["confirm-text", "confirm-disk"].map((id) => document.getElementById(id).textContent)),
      ["Will delete 2 folders, freeing about 2.0 MB. · 6.0 MB of files", "Frees 2.0 MB on disk (6.0 MB of file contents)."],
    );
    await ui.click("#confirm-cancel");
    await ui.click('.lang[data-lang="zh"]');
    await ui.click(ui.groupBox(1)); // only a and c now
    assert.deepEqual(await openDialog(2), [
      "将删除 2 个目录，释放约 2.0 MB 空间。 · 文件共 5.0 MB",
      "实际释放磁盘空间 2.0 MB（文件内容共 5.0 MB）。",
      "另有 2.0 MB 仍被其他位置使用（硬链接），不会释放。",
      null,
    ]);
  });

  test("records from an older engine show no age, no tag and no extra line", async () => {
    await ui.scanWith(dirs.map(({ path, kind, project, bytes }) => ({ path, kind, project, bytes })));
    assert.deepEqual(await openDialog(0, 1, 2), ["Will delete 3 folders, freeing about 7.0 MB.", null, null, null]);
    assert.equal(await ui.hidden("#age-pick"), true, "no ages, nothing for the age control to act on");
    await ui.click("#confirm-cancel");
    await ui.tab("all");
    assert.equal(await ui.page.locator("#list .age, #list .git-tag, #list .git-unknown-tag").count(), 0);
    await ui.tab("project");
    await ui.click(ui.groupHead(0).locator(".group-name"));
    assert.equal(await ui.page.locator("#list .age, #list .git-tag, #list .git-unknown-tag").count(), 0);
  });
});

describe("the age control", () => {
  // Out of age order, so list order shows; one record from an older engine.
  const AGED = [
    full("/home/dev/code/a/node_modules", 9 * MB, "a", { days: 400 }),
    full("/home/dev/code/b/target", 8 * MB, "b", { days: 29 }),
    full("/home/dev/code/c/dist", 7 * MB, "c", { days: 90 }),
    dir("/home/dev/code/d/build", 6 * MB, "d"),
    full("/home/dev/code/a/dist", 5 * MB, "a", { days: 30 }),
    full("/home/dev/code/e/venv", 4 * MB, "e", { days: 364 }),
    full("/home/dev/code/b/dist", 3 * MB, "b", { days: 0 }),
    full("/home/dev/code/f/target", 2 * MB, "f", { days: 89 }),
    full("/home/dev/code/g/build", 1 * MB, "g", { days: 365 }),
  ];
  const path = (i) => AGED[i].path;
  const state = () =>
    ui.eval(() => ({
      selected: [...selected],
      figure: document.getElementById("stat-selected").textContent,
      toast: document.getElementById("toast").textContent,
      boxes: [...document.querySelectorAll("#list .group-head > input")].map((b) => (b.indeterminate ? "mixed" : b.checked)),
    }));

  // The button, the folders it ticks in list order, the selected figure, the toast.
  const SPANS = [
    ["30 days", [0, 2, 4, 5, 7, 8], "28.0 MB", "Ticked 6 more folders unchanged for over 30 days"],
    ["90 days", [0, 2, 5, 8], "21.0 MB", "Ticked 4 more folders unchanged for over 90 days"],
    ["1 year", [0, 8], "10.0 MB", "Ticked 2 more folders unchanged for over 1 year"],
  ];
  for (const [span, ticked, figure, toast] of SPANS) {
    test(`${span}: ticks the folders at least that old, in list order, in every view`, async () => {
      await ui.scanWith(AGED);
      await ui.tab("all");
      await ui.click(ui.page.getByRole("button", { name: `Tick every listed folder unchanged for over ${span}` }));
      const s = await state();
      assert.deepEqual(s.selected, ticked.map(path));
      assert.deepEqual([s.figure, s.toast], [figure, toast]);
      assert.deepEqual(s.boxes, AGED.map((_, i) => ticked.includes(i)), "the flat rows drawn before the tick");
      await ui.tab("project");
      const want = new Map();
      for (const d of AGED) want.set(d.project, [...(want.get(d.project) ?? []), ticked.includes(AGED.indexOf(d))]);
      const expected = [...want.values()].map((on) => (on.every(Boolean) ? true : on.some(Boolean) ? "mixed" : false));
      assert.deepEqual((await state()).boxes, expected);
    });
  }

  test("adds to a selection made by hand, keeps its order, counts no folder twice", async () => {
    await ui.scanWith(AGED);
    // Groups by size: a (14 MB), b (11), c, d, e, f, g. Tick b by hand, then d.
    await ui.click(ui.groupBox(1));
    await ui.click(ui.groupBox(3));
    await ui.click(ui.page.getByRole("button", { name: /over 90 days/ }));
    let s = await state();
    assert.deepEqual(s.selected, [1, 6, 3, 0, 2, 5, 8].map(path));
    assert.deepEqual([s.figure, s.boxes], ["38.0 MB", ["mixed", true, true, true, true, false, true]]);
    // A group drawn open shows its new ticks; a wider span adds only what is new.
    await ui.click(ui.groupHead(0).locator(".group-name"));
    await ui.click(ui.page.getByRole("button", { name: /over 30 days/ }));
    s = await state();
    assert.deepEqual(s.selected, [1, 6, 3, 0, 2, 5, 8, 4, 7].map(path));
    assert.deepEqual([s.figure, s.toast], ["45.0 MB", "Ticked 2 more folders unchanged for over 30 days"]);
    assert.deepEqual((await ui.list())[0].children.map((c) => c.box), ["on", "on"]);
    assert.equal((await ui.list())[0].box, "on");
    await ui.click("#delete");
    assert.equal(await ui.textContent("#confirm-text"), "Will delete 9 folders, freeing about 45.0 MB.");
  });

  test("fits the summary bar: with it, nothing there grows or wraps, in either language", async () => {
    await ui.scanWith(AGED);
    for (const lang of ["en", "zh"]) {
      await ui.click(`.lang[data-lang="${lang}"]`);
      const heights = await ui.eval(() => {
        const pick = document.getElementById("age-pick");
        const measure = () =>
          [...document.querySelectorAll("#summary, #summary .stat-num, #summary .tab, #delete")].map((e) => e.getBoundingClientRect().height);
        const shown = measure();
        pick.classList.add("hidden");
        const hidden = measure();
        pick.classList.remove("hidden");
        return { shown, hidden };
      });
      assert.deepEqual(heights.shown, heights.hidden, lang);
    }
  });

  test("in Chinese, from the keyboard", async () => {
    await ui.load({ stored: "zh" });
    await ui.scanWith(AGED);
    const names = await ui.eval(() => ({
      group: document.getElementById("age-pick").getAttribute("aria-labelledby"),
      label: document.getElementById("age-pick-label").textContent,
      buttons: [...document.querySelectorAll(".age-span")].map((b) => [b.textContent, b.getAttribute("aria-label")]),
    }));
    assert.deepEqual(names, {
      group: "age-pick-label",
      label: "勾选未改动超过",
      buttons: [
        ["30 天", "勾选列表中超过 30 天 未改动的所有目录"],
        ["90 天", "勾选列表中超过 90 天 未改动的所有目录"],
        ["1 年", "勾选列表中超过 1 年 未改动的所有目录"],
      ],
    });
    await ui.page.locator(".age-span").nth(2).focus();
    await ui.page.keyboard.press("Enter");
    await ui.page.keyboard.press("Shift+Tab");
    await ui.page.keyboard.press("Space");
    const s = await state();
    assert.deepEqual([s.selected, s.toast], [[0, 8, 2, 5].map(path), "又勾选了 2 个超过 90 天 未改动的目录"]);
    await ui.click('.lang[data-lang="en"]');
    assert.equal(await ui.textContent(".age-span[data-days=\"30\"]"), "30 days");
  });
});
