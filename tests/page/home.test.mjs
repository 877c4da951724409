import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { K, dir, sharedUi } from "./harness.mjs";

const ui = sharedUi();

const MB = K * K;
const DAY = 86400;
const BUILT_IN = [
  "node_modules", "target", "__pycache__", ".pytest_cache", ".mypy_cache", ".ruff_cache", "dist",
  "build", ".next", ".nuxt", ".turbo", ".parcel-cache", ".vite", ".svelte-kit", "out", ".gradle",
  ".venv", "venv", ".cache", "coverage", ".angular",
];

// Two old folders, one of them inside a tool's hidden folder.
function homeDirs() {
  const old = Math.floor(Date.now() / 1000) - 400 * DAY;
  return [
    { ...dir("/home/dev/.vscode/extensions/x/node_modules", 8 * MB, ".vscode/extensions"), newest: old, tracked: 0, in_hidden: true },
    { ...dir("/home/dev/code/web/node_modules", 6 * MB, "code/web"), newest: old, tracked: 0, in_hidden: false },
  ];
}

// The panel as the user sees it.
function panel() {
  return ui.eval(() => ({
    exclude: document.getElementById("settings-exclude").value,
    skipHidden: document.getElementById("settings-skip-hidden").checked,
    names: [...document.querySelectorAll("#settings-names input")].map((b) => `${b.checked ? "+" : "-"}${b.value}`),
    error: document.getElementById("settings-error").classList.contains("hidden")
      ? null
      : document.getElementById("settings-error").textContent,
    open: !document.getElementById("settings-dialog").classList.contains("hidden"),
  }));
}

function nameBox(name) {
  return ui.page.locator(`#settings-names input[value="${name}"]`);
}

async function scanArgs() {
  const i = await ui.startScan("/home/dev");
  return (await ui.calls())[i].args;
}

describe("scan settings", () => {
  test("with nothing changed the scan sends today's arguments; saved settings survive a restart", async () => {
    assert.deepEqual(await scanArgs(), { root: "/home/dev", targets: [] });

    await ui.click("#settings");
    assert.deepEqual(await panel(), {
      exclude: "",
      skipHidden: false,
      names: BUILT_IN.map((n) => `+${n}`),
      error: null,
      open: true,
    });
    // Saving what is shown changes nothing.
    await ui.click("#settings-save");
    assert.equal((await panel()).open, false);
    await ui.answer(0, { dirs: [], total_bytes: 0, total_count: 0, stopped: false });
    assert.deepEqual(await scanArgs(), { root: "/home/dev", targets: [] });
    await ui.answer(1, { dirs: [], total_bytes: 0, total_count: 0, stopped: false });

    await ui.click("#settings");
    await ui.page.fill("#settings-exclude", " /home/dev/vendor \n\n/home/dev/big\n/home/dev/vendor\n");
    await ui.click("#settings-skip-hidden");
    await ui.click(nameBox("build"));
    await ui.page.fill("#settings-new-name", "vendor");
    await ui.click("#settings-add");
    await ui.page.fill("#settings-new-name", "Pods"); // typed, not added: Save adds it
    await ui.click("#settings-save");

    await ui.load({ stored: "en", keep: true });
    // The last root scanned is back in the field.
    assert.equal(await ui.eval(() => document.getElementById("root").value), "/home/dev");
    await ui.click("#settings");
    assert.deepEqual(await panel(), {
      exclude: "/home/dev/vendor\n/home/dev/big",
      skipHidden: true,
      names: [...BUILT_IN.map((n) => (n === "build" ? "-build" : `+${n}`)), "+vendor", "+Pods"],
      error: null,
      open: true,
    });
    await ui.click("#settings-cancel");
    assert.deepEqual(await scanArgs(), {
      root: "/home/dev",
      targets: [...BUILT_IN.filter((n) => n !== "build"), "vendor", "Pods"],
      exclude: ["/home/dev/vendor", "/home/dev/big"],
      skip_hidden: true,
    });
    await ui.answer(0, { dirs: [], total_bytes: 0, total_count: 0, stopped: false });

    // Only what is set goes along: an exclusion alone keeps the built-in names.
    await ui.click("#settings");
    await ui.click("#settings-skip-hidden");
    await ui.click(nameBox("build"));
    await ui.click(ui.page.locator('#settings-names [data-added] button').first());
    await ui.click(ui.page.locator('#settings-names [data-added] button').first());
    await ui.click("#settings-save");
    assert.deepEqual(await scanArgs(), {
      root: "/home/dev",
      targets: [],
      exclude: ["/home/dev/vendor", "/home/dev/big"],
    });
  });

  test("a bad name is refused with a message and never saved", async () => {
    await ui.click("#settings");
    const cases = [
      ["", "A folder name cannot be empty."],
      ["   ", "A folder name cannot be empty."],
      [".", "A folder name cannot be . or .."],
      ["..", "A folder name cannot be . or .."],
      ["a/b", "“a/b” is not a single folder name: it cannot hold / or \\."],
      ["a\\b", "“a\\b” is not a single folder name: it cannot hold / or \\."],
      ["dist", "“dist” is already in the list."],
      [".git", "“.git” holds a repository's history, which cannot be rebuilt: it cannot be a folder name to look for."],
      [".hg", "“.hg” holds a repository's history, which cannot be rebuilt: it cannot be a folder name to look for."],
      [" .svn ", "“.svn” holds a repository's history, which cannot be rebuilt: it cannot be a folder name to look for."],
    ];
    for (const [name, message] of cases) {
      await ui.page.fill("#settings-new-name", name);
      await ui.page.press("#settings-new-name", "Enter");
      const p = await panel();
      assert.equal(p.error, message, name);
      assert.equal(p.names.length, BUILT_IN.length, name);
    }
    // Save with a bad name typed: the dialog stays, nothing is stored.
    await ui.page.fill("#settings-new-name", "x/y");
    await ui.click(nameBox("dist"));
    await ui.click("#settings-save");
    assert.equal((await panel()).open, true);
    assert.equal(await ui.eval(() => localStorage.getItem("trovella-names-off")), null);
    // No name ticked at all is refused too.
    await ui.page.fill("#settings-new-name", "");
    for (const name of BUILT_IN) if (name !== "dist") await ui.click(nameBox(name));
    await ui.click("#settings-save");
    assert.equal((await panel()).error, "Tick at least one folder name.");
    assert.equal(await ui.eval(() => localStorage.getItem("trovella-names-off")), null);
    // In Chinese too.
    await ui.click("#settings-cancel");
    await ui.click('.lang[data-lang="zh"]');
    await ui.click("#settings");
    await ui.page.fill("#settings-new-name", "..");
    await ui.click("#settings-add");
    assert.equal((await panel()).error, "目录名不能是 . 或 ..。");
    await ui.page.fill("#settings-new-name", ".git");
    await ui.click("#settings-add");
    assert.equal((await panel()).error, "“.git” 保存着仓库的历史，删除后无法重新生成，不能作为要查找的目录名。");
  });

  test("a repository's folder that an earlier version stored is neither shown nor sent", async () => {
    await ui.eval(() => localStorage.setItem("trovella-names-added", JSON.stringify(["vendor", ".git", ".svn"])));
    await ui.load({ stored: "en", keep: true });
    assert.deepEqual((await scanArgs()).targets, [...BUILT_IN, "vendor"]);
    await ui.answer(0, { dirs: [], total_bytes: 0, total_count: 0, stopped: false });
    await ui.click("#settings");
    assert.deepEqual((await panel()).names, [...BUILT_IN.map((n) => `+${n}`), "+vendor"]);
    await ui.click("#settings-save");
    assert.equal(await ui.eval(() => localStorage.getItem("trovella-names-added")), JSON.stringify(["vendor"]));
  });

  test("the dialog keeps the keyboard inside, Escape closes it, the focus goes back", async () => {
    await ui.page.focus("#settings");
    await ui.page.keyboard.press("Enter");
    const focused = () => ui.eval(() => document.activeElement.id || document.activeElement.value);
    assert.equal(await focused(), "settings-exclude");
    const seen = new Set();
    for (let i = 0; i < 40; i++) {
      await ui.page.keyboard.press("Tab");
      assert.ok(await ui.eval(() => document.getElementById("settings-dialog").contains(document.activeElement)));
      seen.add(await focused());
    }
    for (const id of ["settings-skip-hidden", "node_modules", "settings-new-name", "settings-cancel", "settings-save"]) {
      assert.ok(seen.has(id), id);
    }
    await ui.page.keyboard.press("Escape");
    assert.equal((await panel()).open, false);
    assert.equal(await focused(), "settings");
  });
});

describe("folders inside hidden or program folders", () => {
  test("carry a tag with a tooltip, and the confirmation counts them in the danger colour", async () => {
    await ui.scanWith(homeDirs());
    await ui.tab("all");
    const tags = await ui.eval(() =>
      [...document.querySelectorAll("#list .group-head")].map((r) => {
        const tag = r.querySelector(".hidden-tag");
        return tag && [tag.textContent, tag.title];
      }),
    );
    assert.deepEqual(tags, [
      ["in a hidden folder", "Inside a hidden or program folder: it may belong to an installed tool, which may break without it"],
      null,
    ]);
    await ui.click('.lang[data-lang="zh"]');
    assert.equal(await ui.textContent("#list .hidden-tag"), "隐藏目录中");
    await ui.click('.lang[data-lang="en"]');

    // Ticked by hand, it still goes, with the warning.
    await ui.click(ui.groupBox(0));
    await ui.click(ui.groupBox(1));
    await ui.click("#delete");
    const line = await ui.eval(() => {
      const el = document.getElementById("confirm-hidden");
      return [el.classList.contains("hidden"), el.textContent, getComputedStyle(el).color];
    });
    assert.deepEqual(line, [
      false,
      "1 of the selected folders are inside hidden or program folders and may belong to installed tools.",
      "rgb(255, 92, 92)",
    ]);
    await ui.click("#confirm-cancel");
    // Without such a folder selected, no line.
    await ui.click(ui.groupBox(0));
    await ui.click("#delete");
    assert.equal(await ui.hidden("#confirm-hidden"), true);
  });

  test("the age buttons leave them alone; a group box still ticks them", async () => {
    await ui.scanWith(homeDirs());
    await ui.click('.age-span[data-days="365"]');
    assert.deepEqual(await ui.eval(() => [...selected]), ["/home/dev/code/web/node_modules"]);
    await ui.tab("type"); // one group: node_modules
    await ui.click(ui.groupBox(0));
    assert.equal((await ui.figures()).selected, "14.0 MB");
  });
});

describe("stop", () => {
  test("shows while a scan runs, asks once, and the list says it may be incomplete", async () => {
    assert.equal(await ui.hidden("#stop"), true);
    const i = await ui.startScan();
    const state = () =>
      ui.eval(() => ({
        stop: document.getElementById("stop").classList.contains("hidden")
          ? "hidden"
          : document.getElementById("stop").disabled
            ? "disabled"
            : "shown",
        scan: document.getElementById("scan").disabled ? "disabled" : "enabled",
        note: document.getElementById("scan-note").classList.contains("hidden") ? null : document.getElementById("scan-note").textContent,
      }));
    assert.deepEqual(await state(), { stop: "shown", scan: "disabled", note: null });
    await ui.click("#stop");
    await ui.click("#stop");
    assert.deepEqual((await ui.calls()).map((c) => c.command), ["scan", "cancel_scan"]);
    assert.deepEqual((await ui.calls())[1].args, {});
    assert.deepEqual(await state(), { stop: "disabled", scan: "disabled", note: null });

    await ui.answer(i, { dirs: homeDirs().slice(1), total_bytes: 6 * MB, total_count: 1, stopped: true });
    await ui.answer(1, null);
    const note = "The scan was stopped, so the list may be incomplete: it shows only the folders measured completely.";
    assert.deepEqual(await state(), { stop: "hidden", scan: "enabled", note });
    assert.equal(await ui.text("#toast"), "Scan stopped: 1 folders, 6.0 MB");
    assert.equal((await ui.figures()).count, "1");
    await ui.click('.lang[data-lang="zh"]');
    assert.equal(await ui.textContent("#scan-note"), "扫描已停止，列表可能不完整：只列出了已完整统计的目录。");
    await ui.click('.lang[data-lang="en"]');

    // The next scan starts without the note; a complete one adds none.
    const j = await ui.startScan();
    assert.deepEqual(await state(), { stop: "shown", scan: "disabled", note: null });
    await ui.answer(j, { dirs: [], total_bytes: 0, total_count: 0, stopped: false });
    assert.deepEqual(await state(), { stop: "hidden", scan: "enabled", note: null });
  });

  test("a program without cancel_scan leaves the scan running and Stop usable", async () => {
    await ui.startScan();
    await ui.click("#stop");
    await ui.reject(1, "Command cancel_scan not found");
    assert.equal(await ui.eval(() => document.getElementById("stop").disabled), false);
  });
});
