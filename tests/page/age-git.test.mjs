import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { K, dir, sharedUi } from "./harness.mjs";

const ui = sharedUi();

const MB = K * K;
const DAY = 86400;
const now = () => Math.floor(Date.now() / 1000);

// A record as a newer engine reports it.
function full(path, bytes, project, { days = 0, disk = bytes, shared = 0, tracked = 0 } = {}) {
  return { ...dir(path, bytes, project), disk_bytes: disk, shared_bytes: shared, newest: now() - days * DAY - 60, tracked };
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
    assert.deepEqual(await rows(), [
      { name: "lib", age: "today", git: "in git", tip: "12 files tracked by git" },
      { name: "/home/dev/code/lib/dist", age: "today", git: "in git", tip: "12 files tracked by git" },
      { name: "/home/dev/code/lib/node_modules", age: "today", git: null, tip: null },
      { name: "app", age: "today", git: "in git", tip: "1 files tracked by git" },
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

describe("the confirmation dialog", () => {
  const dirs = [
    full("/home/dev/code/a/node_modules", 4 * MB, "a", { disk: 3 * MB, shared: 2 * MB }),
    full("/home/dev/code/b/dist", 2 * MB, "b", { disk: 1 * MB, tracked: 7 }),
    full("/home/dev/code/c/target", 1 * MB, "c", { disk: 1 * MB }),
  ];

  test("states what is freed on disk, what stays in use elsewhere, and the folders git tracks", async () => {
    await ui.scanWith(dirs);
    assert.deepEqual(await openDialog(0, 1), [
      "Will delete 2 folders, freeing about 6.0 MB.",
      "Frees 2.0 MB on disk.",
      "2.0 MB more stays on disk: other places still use it (hard links).",
      "1 of the selected folders hold files tracked by git; deleting them deletes those files.",
    ]);
    await ui.click("#confirm-cancel");
    await ui.click('.lang[data-lang="zh"]');
    await ui.click(ui.groupBox(1)); // only a and c now
    assert.deepEqual(await openDialog(2), [
      "将删除 2 个目录，释放约 5.0 MB 空间。",
      "实际释放磁盘空间 2.0 MB。",
      "另有 2.0 MB 仍被其他位置使用（硬链接），不会释放。",
      null,
    ]);
  });

  test("records from an older engine show no age, no tag and no extra line", async () => {
    await ui.scanWith(dirs.map(({ path, kind, project, bytes }) => ({ path, kind, project, bytes })));
    assert.deepEqual(await openDialog(0, 1, 2), ["Will delete 3 folders, freeing about 7.0 MB.", null, null, null]);
    await ui.click("#confirm-cancel");
    await ui.tab("all");
    assert.equal(await ui.page.locator("#list .age, #list .git-tag").count(), 0);
    await ui.tab("project");
    await ui.click(ui.groupHead(0).locator(".group-name"));
    assert.equal(await ui.page.locator("#list .age, #list .git-tag").count(), 0);
  });
});
