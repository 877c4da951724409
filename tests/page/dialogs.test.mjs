import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { K, dir, sharedUi } from "./harness.mjs";

const ui = sharedUi();

const MB = K * K;

// Seven git-tracked folders, two inside hidden folders, one nothing vouches for.
const DIRS = Array.from({ length: 10 }, (_, i) => ({
  ...dir(`/home/dev/code/p${i}/node_modules`, (20 - i) * MB, `p${i}`),
  disk_bytes: (21 - i) * MB,
  shared_bytes: 0,
  tracked: i < 7 ? 1 : 0,
  in_hidden: i === 7 || i === 8,
  tracked_unknown: false,
  marker: i === 9 ? "" : "package.json",
}));
const path = (i) => DIRS[i].path;

function dialog() {
  return ui.eval(() => {
    const text = (id) => {
      const el = document.getElementById(id);
      return el.classList.contains("hidden") ? null : el.textContent;
    };
    const names = (id) => {
      const el = document.getElementById(id);
      return el.classList.contains("hidden") ? null : [...el.children].map((li) => li.textContent);
    };
    return {
      text: text("confirm-text"),
      disk: text("confirm-disk"),
      git: [text("confirm-git"), names("confirm-git-names")],
      hidden: [text("confirm-hidden"), names("confirm-hidden-names")],
      marker: [text("confirm-marker"), names("confirm-marker-names")],
    };
  });
}

describe("the confirmation", () => {
  test("one disk figure with the file contents beside it; each warning names five folders and how many more", async () => {
    await ui.scanWith(DIRS);
    await ui.click("#select-all");
    await ui.click("#delete");
    // Every folder deleted for good: the doubtful ones too.
    await ui.click("#confirm-trash-box");
    assert.deepEqual(await dialog(), {
      text: "Will delete 10 folders, freeing about 165.0 MB. · 155.0 MB of files",
      disk: "Frees 165.0 MB on disk (155.0 MB of file contents).",
      git: [
        "7 of the selected folders hold files tracked by git; deleting them deletes those files.",
        [path(0), path(1), path(2), path(3), path(4), "and 2 more"],
      ],
      hidden: [
        "2 of the selected folders are inside hidden or program folders and may belong to installed tools.",
        [path(7), path(8)],
      ],
      marker: [
        "1 of the selected folders have no project file beside or inside them: nothing says a tool can rebuild them.",
        [path(9)],
      ],
    });
    await ui.click("#confirm-cancel");
    await ui.click('.lang[data-lang="zh"]');
    await ui.click(ui.groupBox(9)); // p9 off: no unvouched folder left
    await ui.click("#delete");
    await ui.click("#confirm-trash-box");
    const zh = await dialog();
    assert.deepEqual([zh.disk, zh.git[1].at(-1), zh.marker], ["实际释放磁盘空间 153.0 MB（文件内容共 144.0 MB）。", "另有 2 个", [null, null]]);
  });

  test("Escape cancels and the focus goes back where it was", async () => {
    await ui.scanWith(DIRS);
    await ui.click(ui.groupBox(0));
    await ui.page.locator("#delete").focus();
    await ui.page.keyboard.press("Enter");
    assert.equal(await ui.hidden("#confirm"), false);
    await ui.page.keyboard.press("Escape");
    assert.equal(await ui.hidden("#confirm"), true);
    assert.equal(await ui.eval(() => document.activeElement.id), "delete");
    assert.equal((await ui.calls()).length, 1, "no cleanup was asked for");
    assert.deepEqual(await ui.eval(() => [...selected]), [path(0)]);
  });
});

describe("folders the settings refuse to exclude", () => {
  const problem = () =>
    ui.eval(() => {
      const error = document.getElementById("settings-error");
      return {
        error: error.classList.contains("hidden") ? null : error.textContent,
        open: !document.getElementById("settings-dialog").classList.contains("hidden"),
        stored: localStorage.getItem("trovella-exclude"),
      };
    });

  async function save(root, exclude) {
    await ui.page.fill("#root", root, { force: true });
    await ui.click("#settings");
    await ui.page.fill("#settings-exclude", exclude);
    await ui.click("#settings-save");
    const p = await problem();
    if (p.open) await ui.click("#settings-cancel");
    return p;
  }

  const relative = (path) => `“${path}” is not a full path: write it from the top, or from ~ for your home folder.`;

  // Any full path or one in the home folder is kept, also one outside the
  // root typed now (the scan takes it, and it counts for other roots).
  test("a relative path is refused; any full or home path is kept, outside the root too", async () => {
    const cases = [
      ["/home/dev/code", "/home/dev/code/vendor\n/home/dev/code/", null],
      ["~/code", "~/code/vendor\n/home/dev/code/a/../b", null],
      ["/home/dev/code", "~/code/big", null],
      ["/home/dev/code", "~", null],
      ["/home/dev/code", "/home/dev/code/x\nvendor", relative("vendor")],
      ["/home/dev/code", "./vendor", relative("./vendor")],
      ["/home/dev/code", "~dev/code", relative("~dev/code")],
      ["/home/dev/code", "/home/dev/codes/x", null],
      ["/home/dev/code", "~/other", null],
      ["/home/dev/code", "/home/dev/code/../other", null],
      ["C:\\Users\\Dev\\code", "c:/users/dev/CODE/vendor", null],
      ["C:\\Users\\Dev\\code", "D:\\vendor", null],
    ];
    let kept = null; // what the last accepted save stored
    for (const [root, exclude, error] of cases) {
      const p = await save(root, exclude);
      assert.deepEqual([p.error, p.open], [error, error !== null], `${root} | ${exclude}`);
      if (!error) kept = JSON.stringify(exclude.split("\n").filter((l) => l !== ""));
      assert.equal(p.stored, kept, "nothing refused is stored");
    }
  });

  test("a folder that does not exist is saved, with a word once the program says so", async () => {
    const saveAndAsk = async (exclude) => {
      await ui.click("#settings");
      await ui.page.fill("#settings-exclude", exclude);
      await ui.click("#settings-save");
      assert.equal(await ui.hidden("#settings-dialog"), true);
      const calls = await ui.calls();
      assert.deepEqual(calls.at(-1), { command: "folders_exist", args: { paths: exclude.split("\n") } });
      return calls.length - 1;
    };
    await ui.page.fill("#root", "/home/dev/code", { force: true });
    let ask = await saveAndAsk("/srv/elsewhere\n~/code/vendr\n/home/dev/code/vendor");
    assert.equal(await ui.eval(() => localStorage.getItem("trovella-exclude")), JSON.stringify(["/srv/elsewhere", "~/code/vendr", "/home/dev/code/vendor"]));
    await ui.answer(ask, [true, false, true]);
    assert.equal(await ui.textContent("#toast"), "Saved. “~/code/vendr” does not exist now: it is skipped once it does.");
    ask = await saveAndAsk("/a\n/b");
    await ui.answer(ask, [false, false]);
    assert.equal(await ui.textContent("#toast"), "Saved. 2 excluded folders do not exist now, such as “/a”: they are skipped once they do.");
    await ui.eval(() => document.getElementById("toast").classList.add("hidden"));
    // All there, or a program that cannot say: no word.
    ask = await saveAndAsk("/a");
    await ui.answer(ask, [true]);
    ask = await saveAndAsk("/b");
    await ui.reject(ask, "Command folders_exist not found");
    assert.equal(await ui.hidden("#toast"), true);
  });

  test("the last root scanned counts as well as the field's", async () => {
    await ui.startScan("/srv/projects");
    assert.equal((await save("/home/dev/code", "/srv/projects/tmp")).error, null);
  });

  test("where the home folder is unknown, a path in it is not refused for lying outside", async () => {
    await ui.load({ stored: "en", home: null });
    assert.equal((await save("/home/dev/code", "~/other")).error, null);
    assert.equal((await save("/home/dev/code", "vendor")).error, relative("vendor"));
  });

  test("the names to look for are the program's own", async () => {
    await ui.load({ stored: "en", names: ["node_modules", "target"] });
    await ui.click("#settings");
    assert.deepEqual(await ui.eval(() => [...document.querySelectorAll("#settings-names input")].map((b) => b.value)), ["node_modules", "target"]);
    await ui.click(ui.page.locator('#settings-names input[value="target"]'));
    await ui.click("#settings-save");
    const i = await ui.startScan("/home/dev/code");
    assert.deepEqual((await ui.calls())[i].args.targets, ["node_modules"]);
  });
});
