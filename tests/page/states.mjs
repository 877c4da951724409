// The page's states, each reached from a fresh load through the fake bridge:
// the accessibility and layout tests run over all of them. A state added to
// the page is one more line here.
import { K, dir } from "./harness.mjs";

const MB = K * K;
const DAY = 86400;

// Records as a newer engine sends them, so every tag, age and note shows.
function rich(path, bytes, project, extra = {}) {
  return {
    ...dir(path, bytes, project),
    disk_bytes: bytes,
    shared_bytes: 0,
    newest: Math.floor(Date.now() / 1000) - 400 * DAY,
    tracked: 0,
    in_hidden: false,
    tracked_unknown: false,
    marker: "package.json",
    ...extra,
  };
}

export const DIRS = [
  rich("/home/dev/code/web-shop/frontend/node_modules", 1530 * MB, "web-shop/frontend", { tracked: 3 }),
  rich("/home/dev/code/rust-engine/target", 980 * MB, "rust-engine", { marker: "Cargo.toml" }),
  rich("/home/dev/code/.config/tool/build", 310 * MB, ".config/tool", { in_hidden: true, marker: "" }),
  rich("/home/dev/code/ml/experiments/.venv", 205 * MB, "ml/experiments", { tracked_unknown: true, marker: ".venv" }),
  rich("/home/dev/code/web-shop/frontend/dist", 12 * MB, "web-shop/frontend"),
  rich("/home/dev/code/notes/__pycache__", 400 * K, "notes", { marker: "CACHEDIR.TAG" }),
];

const REPORT = {
  dirs: DIRS,
  total_bytes: DIRS.reduce((s, d) => s + d.bytes, 0),
  total_count: DIRS.length,
  root_id: "1:2",
  unreadable: 2,
  not_entered: 1,
  stopped: false,
};

const progress = (phase, done, total, current) => ({
  phase,
  done,
  total,
  current,
  found: 4,
  bytes_so_far: 640 * MB,
});

async function results(ui, view = "project") {
  const i = await ui.startScan();
  await ui.answer(i, REPORT);
  if (view !== "project") await ui.tab(view);
}

// Folders enough for a warning to name five and count the rest.
const TRACKED = Array.from({ length: 7 }, (_, i) =>
  rich(`/home/dev/code/service-${i + 1}/node_modules`, (40 - i) * MB, `service-${i + 1}`, { tracked: 2 }),
);

// The tools' caches the program reports beside a scan: one in use.
const CACHES = [
  ["Gradle", "Gradle caches", "/home/dev/.gradle/caches", 3100 * MB, "download", "gradle daemon (pid 4242)"],
  ["Go", "Go build cache", "/home/dev/.cache/go-build", 870 * MB, "rebuild", ""],
  ["pip", "pip cache", "/home/dev/.cache/pip", 120 * MB, "download", ""],
].map(([tool, name, path, bytes, cost, in_use]) => ({
  tool,
  name,
  path,
  bytes,
  disk_bytes: bytes,
  shared_bytes: 0,
  newest: Math.floor(Date.now() / 1000) - 20 * DAY,
  cost,
  in_use,
  root: path.slice(0, path.lastIndexOf("/")),
  root_id: "7:1",
}));

async function withCaches(ui) {
  await ui.eval((caches) => {
    window.__fake.toolCaches = () => ({ caches, total_bytes: caches.reduce((s, c) => s + c.bytes, 0) });
  }, CACHES);
  await results(ui);
  await ui.click("#caches-toggle");
  for (const path of [CACHES[0].path, CACHES[1].path]) {
    await ui.click(ui.page.locator("#caches-list .cache-row").filter({ hasText: path }).locator("input"));
  }
}

async function cleanAll(ui, failed, busy = []) {
  await results(ui);
  await ui.click("#select-all");
  await ui.click("#delete");
  await ui.click("#confirm-ok");
  const calls = await ui.calls();
  await ui.answer(calls.length - 1, { freed_bytes: 12 * MB, ok: DIRS.length - failed.length, failed, busy });
}

async function selectTwo(ui) {
  await results(ui);
  await ui.click(ui.groupBox(0));
  await ui.click(ui.groupBox(2));
}

export const STATES = [
  // name, how to get there, whether the summary bar (and so "Clean selected") is shown
  ["start", async () => {}, false],
  ["settings open", (ui) => ui.click("#settings"), false],
  [
    "settings refusing a name",
    async (ui) => {
      await ui.click("#settings");
      await ui.page.fill("#settings-new-name", "a/b", { force: true });
      await ui.click("#settings-add");
    },
    false,
  ],
  [
    "scanning, discovering",
    async (ui) => {
      await ui.startScan();
      await ui.emit("scan-progress", progress("discover", 0, 0, "/home/dev/code/web-shop/frontend/src"));
    },
    false,
  ],
  [
    "scanning, measuring",
    async (ui) => {
      await ui.startScan();
      await ui.emit("scan-progress", progress("size", 3, 6, "/home/dev/code/rust-engine/target"));
    },
    false,
  ],
  [
    "scanning, rows coming",
    async (ui) => {
      await ui.startScan();
      await ui.emit("scan-progress", progress("size", 3, 6, "/home/dev/code/rust-engine/target"));
      for (const d of DIRS.slice(0, 3)) await ui.emit("scan-dir", d);
      await ui.page.waitForFunction(() => dirs.length === 3);
    },
    true,
  ],
  [
    "results by project, a group open",
    async (ui) => {
      await results(ui);
      await ui.click(ui.groupHead(0).locator(".group-name"));
    },
    true,
  ],
  [
    "results by type, a group open",
    async (ui) => {
      await results(ui, "type");
      await ui.click(ui.groupHead(0).locator(".group-name"));
    },
    true,
  ],
  ["results, all folders", (ui) => results(ui, "all"), true],
  ["a selection", selectTwo, true],
  [
    "confirmation open",
    async (ui) => {
      await selectTwo(ui);
      await ui.click("#delete");
    },
    true,
  ],
  [
    "cleaning",
    async (ui) => {
      await selectTwo(ui);
      await ui.click("#delete");
      await ui.click("#confirm-ok");
      await ui.emit("delete-progress", progress("delete", 1, 2, DIRS[0].path));
    },
    true,
  ],
  [
    "cleaning, a scan beside it",
    async (ui) => {
      await selectTwo(ui);
      await ui.click("#delete");
      await ui.click("#confirm-ok");
      await ui.emit("delete-progress", progress("delete", 1, 2, DIRS[0].path));
      await ui.startScan();
      await ui.emit("scan-dir", DIRS[1]);
      await ui.page.waitForFunction(() => dirs.length === 1);
    },
    true,
  ],
  [
    "a cleanup with a failure",
    async (ui) => {
      await selectTwo(ui);
      await ui.click("#delete");
      await ui.click("#confirm-ok");
      // The doubtful folders go to the Trash first, one of them refused there.
      let calls = await ui.calls();
      await ui.answer(calls.length - 1, {
        freed_bytes: 0,
        ok: 1,
        failed: [{ path: DIRS[2].path, error: "Permission denied", removed_bytes: 0 }],
      });
      calls = await ui.calls();
      await ui.answer(calls.length - 1, { freed_bytes: 12 * MB, ok: 1, failed: [] });
    },
    true,
  ],
  [
    "confirmation offering the Trash, unticked",
    async (ui) => {
      await selectTwo(ui);
      await ui.click("#delete");
      await ui.click("#confirm-trash-box");
    },
    true,
  ],
  [
    "nothing found",
    async (ui) => {
      const i = await ui.startScan();
      await ui.answer(i, { dirs: [], total_bytes: 0, total_count: 0, stopped: false });
    },
    true,
  ],
  [
    "a stopped scan",
    async (ui) => {
      const i = await ui.startScan();
      await ui.click("#stop");
      await ui.answer(i, { ...REPORT, dirs: DIRS.slice(0, 3), stopped: true });
    },
    true,
  ],
  [
    "a cleanup report with several reasons",
    (ui) =>
      cleanAll(ui, [
        { path: DIRS[0].path, error: "Permission denied", removed_bytes: 0, code: "denied" },
        { path: DIRS[1].path, error: "Device or resource busy", removed_bytes: 310 * MB, code: "in_use" },
        { path: DIRS[2].path, error: "changed", removed_bytes: 0, code: "changed" },
        { path: DIRS[3].path, error: "outside", removed_bytes: 0, code: "outside_root" },
        { path: DIRS[4].path, error: "Input/output error", removed_bytes: 0, code: "other" },
      ]),
    true,
  ],
  [
    "a cleanup with programs holding folders",
    (ui) =>
      cleanAll(
        ui,
        [
          {
            path: DIRS[0].path,
            error: "in use",
            removed_bytes: 0,
            code: "in_use",
            held_by: [
              { name: "node.exe", pid: 4242 },
              { name: "Code.exe", pid: 17 },
            ],
          },
        ],
        [{ path: DIRS[1].path, held_by: [{ name: "node", pid: 4242 }] }],
      ),
    true,
  ],
  [
    "a filter, with what it shows",
    async (ui) => {
      await results(ui);
      await ui.page.fill("#filter", "web-shop", { force: true });
    },
    true,
  ],
  [
    "sorted by path",
    async (ui) => {
      await results(ui, "all");
      await ui.page.selectOption("#sort", "path", { force: true });
    },
    true,
  ],
  [
    "a row's menu open",
    async (ui) => {
      await results(ui, "all");
      await ui.page.locator("#list .group-name").first().click({ button: "right", force: true });
    },
    true,
  ],
  [
    "confirmation naming its folders",
    async (ui) => {
      const i = await ui.startScan();
      const dirs = [...DIRS, ...TRACKED];
      await ui.answer(i, { ...REPORT, dirs, total_count: dirs.length, total_bytes: dirs.reduce((s, d) => s + d.bytes, 0) });
      await ui.click("#select-all");
      await ui.click("#delete");
    },
    true,
  ],
  [
    "settings refusing a folder",
    async (ui) => {
      await ui.page.fill("#root", "/home/dev/code", { force: true });
      await ui.click("#settings");
      await ui.page.fill("#settings-exclude", "/home/dev/code/vendor\n/srv/elsewhere/cache", { force: true });
      await ui.click("#settings-save");
    },
    false,
  ],
  [
    "a failed scan in the page's words",
    async (ui) => {
      const root = "/home/dev/private-projects-of-another-user";
      const text = `无法读取目录: ${root}: Permission denied`;
      const i = await ui.startScan(root);
      await ui.emit("scan-error", { code: "root_unreadable", path: root, reason: "denied", text });
      await ui.reject(i, text);
    },
    false,
  ],
  ["tool caches open, two ticked", withCaches, true],
  [
    "confirmation with tool caches, one in use",
    async (ui) => {
      await withCaches(ui);
      await ui.click(ui.groupBox(0));
      await ui.click("#delete");
    },
    true,
  ],
  [
    "a failed scan",
    async (ui) => {
      const i = await ui.startScan("/home/dev/missing");
      await ui.reject(i, "目录不存在: /home/dev/missing");
    },
    false,
  ],
];
