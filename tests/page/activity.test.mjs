import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, test } from "node:test";
import { K, dir, sharedUi } from "./harness.mjs";

const ui = sharedUi();

const MB = K * K;
const DAY = 86400;
const now = () => Math.floor(Date.now() / 1000);
const ago = (days) => now() - days * DAY - 60;

// A record as an engine that reports its project's activity gives it.
function active(path, bytes, { newest, active = newest, from = "folder", marker = "package.json", ...rest }) {
  return {
    ...dir(path, bytes),
    disk_bytes: bytes,
    shared_bytes: 0,
    newest: ago(newest),
    tracked: 0,
    in_hidden: false,
    tracked_unknown: false,
    marker,
    active: ago(active),
    active_from: from,
    ...rest,
  };
}

const ages = () =>
  ui.eval(() =>
    [...document.querySelectorAll("#list .group-head")].map((r) => {
      const age = r.querySelector(".age");
      return [r.querySelector(".group-name").textContent, age.textContent, age.title];
    }),
  );

describe("a project's activity", () => {
  const DIRS = [
    active("/home/dev/code/web/node_modules", 5 * MB, { newest: 400, active: 3, from: "git" }),
    active("/home/dev/code/api/node_modules", 4 * MB, { newest: 800, active: 1, from: "project file" }),
    active("/home/dev/code/py/.venv", 3 * MB, { newest: 45, active: 0, from: "project folder", marker: "pyproject.toml" }),
    active("/home/dev/code/old/node_modules", 2 * MB, { newest: 400 }),
  ];

  test("a row shows the project's age where it is newer, and its tooltip tells both, in each language", async () => {
    await ui.scanWith(DIRS);
    await ui.tab("all");
    assert.deepEqual(await ages(), [
      ["/home/dev/code/web/node_modules", "project active 3 days ago", "node_modules itself: 1 year ago; the project: 3 days ago, from git"],
      ["/home/dev/code/api/node_modules", "project active 1 day ago", "node_modules itself: 2 years ago; the project: 1 day ago, from package.json"],
      ["/home/dev/code/py/.venv", "project active today", ".venv itself: 1 month ago; the project: today, from the project folder"],
      ["/home/dev/code/old/node_modules", "1 y", ""],
    ]);
    await ui.click('.lang[data-lang="zh"]');
    assert.deepEqual((await ages()).slice(0, 2), [
      ["/home/dev/code/web/node_modules", "项目活跃于 3 天前", "node_modules 本身：1 年前；项目：3 天前，依据 git"],
      ["/home/dev/code/api/node_modules", "项目活跃于 1 天前", "node_modules 本身：2 年前；项目：1 天前，依据 package.json"],
    ]);
    // A group is as active as its most active member.
    await ui.tab("type");
    const head = await ui.eval(() => document.querySelector("#list .group-head .age").textContent);
    assert.equal(head, "项目活跃于 1 天前");
  });

  test("the age buttons and the age order go by it", async () => {
    await ui.scanWith(DIRS);
    await ui.click('.age-span[data-days="90"]');
    assert.deepEqual(await ui.eval(() => [...selected]), ["/home/dev/code/old/node_modules"]);
    await ui.tab("all");
    await ui.page.selectOption("#sort", "age");
    const order = await ui.eval(() => [...document.querySelectorAll("#list .group-name")].map((n) => n.textContent));
    assert.deepEqual(order, [
      "/home/dev/code/old/node_modules",
      "/home/dev/code/web/node_modules",
      "/home/dev/code/api/node_modules",
      "/home/dev/code/py/.venv",
    ]);
  });

  // The engine's rule, which `trovella-cli clean` goes by, is tested on the
  // same table (tests/engine/selection_test.cc).
  test("the age buttons' rule takes what the table of cases says", async () => {
    const { cases } = JSON.parse(readFileSync(new URL("../data/age_rule_cases.json", import.meta.url)));
    const got = await ui.eval(
      ({ cases, DAY }) => {
        const at = Date.now() / 1000;
        return cases.map((c) => {
          const d = {
            path: "/x", kind: "node_modules", project: "x", bytes: 1, disk_bytes: 1, shared_bytes: 0,
            newest: at - c.newest * DAY - 60, tracked: c.tracked ?? 0, in_hidden: c.in_hidden ?? false,
            tracked_unknown: c.tracked_unknown ?? false, marker: c.marker ?? "package.json",
            active: at - c.active * DAY - 60, active_from: c.active_from ?? "folder", kept: c.kept ?? false,
          };
          return [c.name, staleByAge(d, c.days, at)];
        });
      },
      { cases, DAY },
    );
    assert.deepEqual(got, cases.map((c) => [c.name, c.want]));
  });
});
