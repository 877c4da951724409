import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { K, dir, sharedUi } from "./harness.mjs";

const ui = sharedUi();

const MB = K * K;
const GB = K * MB;
const DAY = 86400;
const now = () => Math.floor(Date.now() / 1000);

function cache(tool, name, path, bytes, cost, root, extra = {}) {
  return {
    tool,
    name,
    path,
    bytes,
    disk_bytes: bytes,
    shared_bytes: 0,
    newest: now() - 40 * DAY,
    cost,
    in_use: "",
    root,
    root_id: `7:${root.length}`,
    ...extra,
  };
}

const GRADLE = cache("Gradle", "Gradle caches", "/home/dev/.gradle/caches", 3 * GB, "download", "/home/dev/.gradle", {
  in_use: "gradle daemon (pid 4242)",
});
const GO = cache("Go", "Go build cache", "/home/dev/.cache/go-build", 2 * GB, "rebuild", "/home/dev/.cache");
const PIP = cache("pip", "pip cache", "/home/dev/.cache/pip", 1 * GB, "download", "/home/dev/.cache");
const CARGO = cache("Cargo", "Cargo registry downloads", "/home/dev/.cargo/registry/cache", 512 * MB, "download",
  "/home/dev/.cargo/registry");
const CACHES = [GRADLE, GO, PIP, CARGO];
const TOTAL = CACHES.reduce((s, c) => s + c.bytes, 0);

// Found folders of a scan of the home folder: ~/.cache holds two caches, and
// a folder lies inside Gradle's.
const DIRS = [
  dir("/home/dev/.cache", 4 * GB, ".cache"),
  dir("/home/dev/code/app/node_modules", 100 * MB, "code/app"),
  dir("/home/dev/.gradle/caches/x/build", 10 * MB, ".gradle/caches"),
];

function answerCaches(list) {
  return ui.eval((l) => {
    window.__fake.toolCaches = () => ({ caches: l, total_bytes: l.reduce((s, c) => s + c.bytes, 0) });
  }, list);
}

const asked = () => ui.eval(() => window.__fake.known.filter((c) => c === "tool_caches").length);

function panel() {
  return ui.eval(() => {
    const $ = (id) => document.getElementById(id);
    return {
      shown: !$("caches").classList.contains("hidden"),
      heading: $("caches-heading").textContent,
      expanded: $("caches-toggle").getAttribute("aria-expanded"),
      listShown: !$("caches-list").classList.contains("hidden"),
      rows: [...$("caches-list").querySelectorAll(".cache-row")].map((r) => ({
        tool: r.querySelector(".kind-tag").textContent,
        name: r.querySelector(".cache-name").textContent,
        path: r.querySelector(".cache-path").textContent,
        cost: r.querySelector(".cost-tag").textContent,
        inUse: r.querySelector(".in-use-tag")?.textContent ?? null,
        age: r.querySelector(".age")?.textContent ?? null,
        size: r.querySelector(".group-size").textContent,
        box: r.querySelector("input").checked,
      })),
    };
  });
}

const cacheBox = (path) => ui.page.locator("#caches-list .cache-row").filter({ hasText: path }).locator("input");
const folderBox = (path) => ui.page.locator("#list .group-head").filter({ hasText: path }).locator("input");

async function scanHome() {
  await answerCaches(CACHES);
  const i = await ui.startScan("/home/dev");
  await ui.answer(i, { dirs: DIRS, total_bytes: 0, total_count: DIRS.length, root_id: "1:2" });
  await ui.tab("all");
  await ui.settle();
}

describe("tool caches panel", () => {
  test("asked only after a scan's answer; collapsed, with the total in its heading", async () => {
    assert.equal(await asked(), 0, "no call at start-up");
    assert.equal((await panel()).shown, false);
    const i = await ui.startScan("/home/dev");
    assert.equal(await asked(), 0, "not while the scan runs");
    await answerCaches(CACHES);
    await ui.answer(i, { dirs: DIRS, total_bytes: 0, total_count: DIRS.length });
    await ui.settle();
    assert.equal(await asked(), 1);
    const p = await panel();
    assert.equal(p.shown, true);
    assert.equal(p.heading, "Tool caches: 6.50 GB in 4 caches");
    assert.equal(p.expanded, "false");
    assert.equal(p.listShown, false);
    // The caches' own measuring events move no scan progress.
    const shown = () => ui.eval(() => [document.getElementById("progress").className, document.getElementById("progress-text").textContent]);
    const before = await shown();
    await ui.emit("scan-progress", { phase: "size", done: 1, total: 4, current: GRADLE.path, found: 4, bytes_so_far: 9 });
    assert.deepEqual(await shown(), before);

    await ui.click("#caches-toggle");
    const open = await panel();
    assert.equal(open.expanded, "true");
    assert.equal(open.listShown, true);
    assert.deepEqual(open.rows[0], {
      tool: "Gradle",
      name: "Gradle caches",
      path: "/home/dev/.gradle/caches",
      cost: "downloaded again",
      inUse: "in use: gradle daemon (pid 4242)",
      age: "1 mo",
      size: "3.00 GB",
      box: false,
    });
    assert.deepEqual(
      open.rows.slice(1).map((r) => [r.cost, r.inUse]),
      [["rebuilt", null], ["downloaded again", null], ["downloaded again", null]],
    );
    // Nothing is ticked for the user; "Select all" ticks found folders only.
    await ui.click("#select-all");
    assert.equal((await panel()).rows.some((r) => r.box), false);
    assert.equal(TOTAL, 6.5 * GB);
  });

  test("a single cache, and none: the heading says so, or the panel stays away", async () => {
    await answerCaches([PIP]);
    let i = await ui.startScan("/home/dev");
    await ui.answer(i, { dirs: DIRS, total_bytes: 0, total_count: DIRS.length });
    await ui.settle();
    assert.equal((await panel()).heading, "Tool caches: 1.00 GB in 1 cache");
    await answerCaches([]);
    i = await ui.startScan("/home/dev");
    await ui.answer(i, { dirs: DIRS, total_bytes: 0, total_count: DIRS.length });
    await ui.settle();
    assert.equal((await panel()).shown, false);
  });

  test("ticked caches join the selection, each byte once, and the cleanup names no path twice", async () => {
    await scanHome();
    await ui.click("#caches-toggle");
    await ui.click(cacheBox(CARGO.path));
    assert.equal((await ui.figures()).selected, "512.0 MB");
    assert.equal((await ui.figures()).deleteEnabled, true);
    // pip's cache lies in the ticked ~/.cache; the folder in Gradle's cache
    // goes with the cache.
    await ui.click(folderBox("/home/dev/.cache"));
    await ui.click(folderBox("/home/dev/.gradle/caches/x/build"));
    await ui.click(cacheBox(PIP.path));
    await ui.click(cacheBox(GRADLE.path));
    assert.equal((await ui.figures()).selected, "7.50 GB");

    await ui.click("#delete");
    assert.equal(await ui.textContent("#confirm-text"), "Will delete 1 folders, freeing about 4.00 GB.");
    assert.equal(
      await ui.textContent("#confirm-caches"),
      "2 tool caches, 3.50 GB: your next builds will download them again",
    );
    assert.equal(await ui.hidden("#confirm-caches-busy"), false);
    assert.deepEqual(
      await ui.eval(() => [...document.querySelectorAll("#confirm-caches-busy-names li")].map((li) => li.textContent)),
      ["Gradle caches · gradle daemon (pid 4242)"],
    );
    const red = await ui.eval(() => {
      const style = (id) => getComputedStyle(document.getElementById(id)).color;
      return [style("confirm-caches-busy-names"), style("confirm-title")];
    });
    assert.notEqual(red[0], red[1], "in-use caches stand out");

    await ui.click("#confirm-ok");
    let calls = await ui.calls();
    assert.deepEqual(calls.at(-1), {
      command: "delete_dirs",
      args: { paths: ["/home/dev/.cache"], root: "/home/dev", root_id: "1:2" },
    });
    await ui.answer(calls.length - 1, { freed_bytes: 4 * GB, ok: 1, failed: [] });
    calls = await ui.calls();
    assert.deepEqual(calls.at(-1).args, { paths: [GRADLE.path], root: GRADLE.root, root_id: GRADLE.root_id });
    await ui.answer(calls.length - 1, { freed_bytes: 3 * GB, ok: 1, failed: [] });
    calls = await ui.calls();
    assert.deepEqual(calls.at(-1).args, { paths: [CARGO.path], root: CARGO.root, root_id: CARGO.root_id });
    await answerCaches([GO]);
    await ui.answer(calls.length - 1, { freed_bytes: 512 * MB, ok: 1, failed: [] });
    await ui.settle();
    const sent = (await ui.calls()).filter((c) => c.command === "delete_dirs").flatMap((c) => c.args.paths);
    assert.equal(new Set(sent).size, sent.length);
    assert.equal(sent.includes(PIP.path), false);
    assert.equal(sent.includes("/home/dev/.gradle/caches/x/build"), false);
    assert.equal(await ui.textContent("#toast"), "✅ Done — freed 7.50 GB across 3 folders");
    // Asked again after the cleanup; the list left shows what was not removed.
    assert.equal(await asked(), 2);
    assert.deepEqual(await ui.eval(() => dirs.map((d) => d.path)), ["/home/dev/code/app/node_modules"]);
    assert.equal((await panel()).heading, "Tool caches: 2.00 GB in 1 cache");
    assert.equal((await ui.figures()).selected, "0 B");
  });

  test("caches alone make a cleanup of their own folders, one call per folder they lie in", async () => {
    await scanHome();
    await ui.click("#caches-toggle");
    await ui.click(cacheBox(GO.path));
    await ui.click(cacheBox(PIP.path));
    await ui.click("#delete");
    assert.equal(await ui.hidden("#confirm-text"), true);
    assert.equal(await ui.hidden("#confirm-caches-busy"), true);
    assert.equal(
      await ui.textContent("#confirm-caches"),
      "2 tool caches, 3.00 GB: your next builds will download them again",
    );
    await ui.click("#confirm-ok");
    const calls = await ui.calls();
    assert.deepEqual(calls.at(-1).args, { paths: [GO.path, PIP.path], root: "/home/dev/.cache", root_id: GO.root_id });
    assert.equal(calls.filter((c) => c.command === "delete_dirs").length, 1);
    await ui.answer(calls.length - 1, {
      freed_bytes: 2 * GB,
      ok: 1,
      failed: [{ path: PIP.path, error: "Permission denied", removed_bytes: 5, code: "denied" }],
    });
    // The cache that failed stays ticked, as a folder that failed does.
    assert.deepEqual(await ui.eval(() => [...cacheTicked]), [PIP.path]);
  });

  test("Chinese texts", async () => {
    await ui.click('.lang[data-lang="zh"]');
    await scanHome();
    await ui.click("#caches-toggle");
    const p = await panel();
    assert.equal(p.heading, "工具缓存：4 个，共 6.50 GB");
    assert.deepEqual(p.rows.map((r) => r.cost), ["会重新下载", "会重新生成", "会重新下载", "会重新下载"]);
    assert.equal(p.rows[0].inUse, "使用中：gradle daemon (pid 4242)");
    await ui.click(cacheBox(GO.path));
    await ui.click("#delete");
    assert.equal(await ui.textContent("#confirm-caches"), "1 个工具缓存，2.00 GB：下次构建会重新生成它");
    await ui.click("#confirm-cancel");
    await ui.click('.lang[data-lang="en"]');
    assert.equal((await panel()).heading, "Tool caches: 6.50 GB in 4 caches");
  });
});
