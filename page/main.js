// Page logic: scan flow, result views and selection, cleanup flow.
// The program is reached only through window.trovella (call / on /
// openFolderDialog). Values from the engine are always inserted as text.

const bridge = window.trovella;
const $ = (id) => document.getElementById(id);

const rootInput = $("root");
const scanButton = $("scan");
const progressStrip = $("progress");
const barFill = $("bar-fill");
const progressText = $("progress-text");
const summaryBar = $("summary");
const deleteButton = $("delete");
const listArea = $("list");
const emptyState = $("empty");
const emptyFirst = emptyState.querySelector("p");
const confirmDialog = $("confirm");
const toastBox = $("toast");

let dirs = [];
let selected = new Set(); // insertion order is the order a cleanup sends
let view = "project";
let emptyNone = false;
let scanning = false;
let cleaning = false;
let toastTimer = null;

// ---- formatting ----------------------------------------------------------

const KIB = 1024n;
const MIB = KIB * KIB;
const GIB = MIB * KIB;

// Integer arithmetic throughout: a floating-point quotient can land just
// below an exact half and round the wrong way, and counts may exceed 2^53.
function fmtSize(bytes) {
  const b = BigInt(bytes);
  const scaled = (unit, decimals) => {
    const factor = 10n ** BigInt(decimals);
    const q = (b * factor * 2n + unit) / (unit * 2n); // nearest, exact half up
    if (decimals === 0) return q.toString();
    const frac = (q % factor).toString().padStart(decimals, "0");
    return `${q / factor}.${frac}`;
  };
  if (b >= GIB) return `${scaled(GIB, 2)} GB`;
  if (b >= MIB) return `${scaled(MIB, 1)} MB`;
  if (b >= KIB) return `${scaled(KIB, 0)} KB`;
  return `${b} B`;
}

// round(done / total * 100) with halves up; 0 when there is nothing to do.
function percent(done, total) {
  const d = BigInt(done);
  const n = BigInt(total);
  if (n === 0n) return 0;
  return Number((d * 200n + n) / (n * 2n));
}

function toast(message, kind) {
  toastBox.textContent = message;
  toastBox.className = kind ? `toast ${kind}` : "toast";
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastBox.classList.add("hidden");
    toastTimer = null;
  }, 4000);
}

function show(el, visible) {
  el.classList.toggle("hidden", !visible);
}

// ---- scan flow -----------------------------------------------------------

async function pickFolder() {
  let path;
  try {
    path = await bridge.openFolderDialog({ title: t("dialogTitle") });
  } catch {
    return; // a dialog that cannot be shown changes nothing
  }
  if (typeof path === "string" && path !== "") rootInput.value = path;
}

function showScanIdle() {
  scanButton.disabled = false;
  scanButton.textContent = t("scan");
}

async function doScan() {
  if (scanning) return;
  const root = rootInput.value.trim();
  if (root === "") {
    toast(t("needRoot"), "err");
    return;
  }
  scanning = true;
  scanButton.disabled = true;
  scanButton.textContent = t("scanning");
  show(progressStrip, true);
  show(emptyState, false);
  emptyNone = false;
  show(summaryBar, false);
  listArea.replaceChildren();
  dirs = [];
  selected = new Set();
  progressText.textContent = t("findingDirs");
  barFill.style.width = "0%";
  barFill.classList.add("pulse");

  try {
    const report = await bridge.call("scan", { root, targets: [] });
    dirs = report.dirs;
    selected = new Set();
    renderSummary();
    renderList();
    show(summaryBar, true);
    if (dirs.length === 0) {
      emptyNone = true;
      show(emptyState, true);
      emptyFirst.textContent = t("emptyNone");
    }
    toast(t("scanDone", { count: report.total_count, size: fmtSize(report.total_bytes) }), "ok");
  } catch (err) {
    toast(t("scanFailed", { err }), "err");
    show(emptyState, true);
    emptyFirst.innerHTML = t("emptyTitle");
  }

  scanning = false;
  showScanIdle();
  show(progressStrip, false);
}

function showDeterminate(event, template) {
  barFill.classList.remove("pulse");
  barFill.style.width = `${percent(event.done, event.total)}%`;
  progressText.textContent = t(template, {
    done: event.done,
    total: event.total,
    size: fmtSize(event.bytes_so_far),
    current: event.current,
  });
}

bridge.on("scan-progress", (event) => {
  if (event.phase === "discover") {
    barFill.classList.add("pulse");
    progressText.textContent = t("discover", { found: event.found, current: event.current });
  } else {
    showDeterminate(event, "sizing");
  }
});

// ---- result views and selection ------------------------------------------

function sumBytes(list) {
  let total = 0;
  for (const d of list) total += d.bytes;
  return total;
}

function selectedBytes() {
  return sumBytes(dirs.filter((d) => selected.has(d.path)));
}

function renderSummary() {
  $("stat-total").textContent = fmtSize(sumBytes(dirs));
  $("stat-count").textContent = String(dirs.length);
  $("stat-selected").textContent = fmtSize(selectedBytes());
  // A running cleanup keeps the button disabled whatever the selection does.
  deleteButton.disabled = cleaning || selected.size === 0;
}

const byBytesDesc = (a, b) => (a.bytes < b.bytes) - (a.bytes > b.bytes);

// A Map keeps first-occurrence order and compares names as exact text
// (a project named "__proto__" is just a name); Array#sort is stable.
function groupBy(key) {
  const groups = new Map();
  for (const d of dirs) {
    const name = d[key];
    let group = groups.get(name);
    if (!group) {
      group = { name, members: [], bytes: 0 };
      groups.set(name, group);
    }
    group.members.push(d);
    group.bytes += d.bytes;
  }
  return [...groups.values()].sort(byBytesDesc);
}

function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

function textSpan(className, text, withTooltip) {
  const span = element("span", className, text);
  if (withTooltip) span.title = text;
  return span;
}

function checkbox(checked, onChange) {
  const box = document.createElement("input");
  box.type = "checkbox";
  box.checked = checked;
  box.addEventListener("change", () => onChange(box.checked));
  return box;
}

// With a largest size of 0 the share is 0/0: the block keeps no width and
// the bar shows full.
function sizeBar(bytes, scale) {
  const bar = element("div", "sizebar");
  const fill = document.createElement("div");
  const share = (bytes / scale) * 100;
  if (Number.isFinite(share)) fill.style.width = `${share}%`;
  bar.append(fill);
  return bar;
}

function selectionChanged() {
  renderSummary();
  renderList();
}

function togglePath(path, on) {
  if (on) selected.add(path);
  else selected.delete(path);
  selectionChanged();
}

function groupBlock(group, scale) {
  const block = element("div", "group");
  const head = element("div", "group-head");
  const count = group.members.filter((m) => selected.has(m.path)).length;
  const box = checkbox(count === group.members.length, (on) => {
    for (const m of group.members) {
      if (on) selected.add(m.path);
      else selected.delete(m.path);
    }
    selectionChanged();
  });
  box.indeterminate = count > 0 && count < group.members.length;
  head.append(
    box,
    textSpan("chevron", "▶"),
    textSpan("group-name", group.name, true),
    textSpan("group-meta", t("items", { n: group.members.length })),
    sizeBar(group.bytes, scale),
    textSpan("group-size", fmtSize(group.bytes)),
  );
  head.addEventListener("click", (e) => {
    if (e.target !== box) block.classList.toggle("open");
  });

  const children = element("div", "children");
  const tagKey = view === "project" ? "kind" : "project";
  for (const m of [...group.members].sort(byBytesDesc)) {
    const row = element("div", "child");
    row.append(
      checkbox(selected.has(m.path), (on) => togglePath(m.path, on)),
      textSpan("kind-tag", m[tagKey]),
      textSpan("child-path", m.path, true),
      textSpan("child-size", fmtSize(m.bytes)),
    );
    children.append(row);
  }
  block.append(head, children);
  return block;
}

function renderList() {
  listArea.replaceChildren();
  if (view === "all") {
    renderFlat();
    return;
  }
  const groups = groupBy(view === "project" ? "project" : "kind");
  const scale = groups.length ? groups[0].bytes : 1;
  const blocks = document.createDocumentFragment();
  for (const group of groups) blocks.append(groupBlock(group, scale));
  listArea.append(blocks);
}

function renderFlat() {
  const scale = dirs.length ? dirs[0].bytes : 1;
  const rows = document.createDocumentFragment();
  for (const d of dirs) {
    const block = element("div", "group");
    const head = element("div", "group-head");
    head.append(
      checkbox(selected.has(d.path), (on) => togglePath(d.path, on)),
      textSpan("kind-tag", d.kind),
      textSpan("group-name", d.path, true),
      sizeBar(d.bytes, scale),
      textSpan("group-size", fmtSize(d.bytes)),
    );
    block.append(head);
    rows.append(block);
  }
  listArea.append(rows);
}

for (const tab of document.querySelectorAll(".tab")) {
  tab.addEventListener("click", () => {
    for (const other of document.querySelectorAll(".tab")) other.classList.toggle("active", other === tab);
    view = tab.dataset.view;
    renderList();
  });
}

// ---- cleanup flow --------------------------------------------------------

// While the dialog asks, nothing behind it may change what will be deleted:
// the backdrop stops the mouse, and inert stops the keyboard (Tab + Space on a
// checkbox would otherwise change the selection under a stale count).
function showConfirm(on) {
  show(confirmDialog, on);
  for (const region of document.body.children) {
    if (region !== confirmDialog && region !== toastBox) region.inert = on;
  }
  if (on) $("confirm-cancel").focus();
}

function askDelete() {
  if (selected.size === 0) return;
  $("confirm-text").textContent = t("confirmText", {
    count: selected.size,
    size: fmtSize(selectedBytes()),
  });
  showConfirm(true);
}

async function doDelete() {
  showConfirm(false);
  const request = [...selected];
  show(progressStrip, true);
  barFill.classList.remove("pulse");
  barFill.style.width = "0%";
  progressText.textContent = "";
  cleaning = true;
  deleteButton.disabled = true;

  try {
    const report = await bridge.call("delete_dirs", { paths: request });
    const failedPaths = report.failed.map((f) => f.path);
    const failed = new Set(failedPaths);
    const sent = new Set(request);
    dirs = dirs.filter((d) => !sent.has(d.path) || failed.has(d.path));
    // Only listed directories can be selected: a scan that replaced the list
    // while this cleanup ran must not leave invisible paths selected.
    const listed = new Set(dirs.map((d) => d.path));
    selected = new Set(failedPaths.filter((p) => listed.has(p)));
    renderSummary();
    renderList();
    const size = fmtSize(report.freed_bytes);
    if (failedPaths.length > 0) {
      toast(t("deletePartial", { size, ok: report.ok, failed: failedPaths.length }), "err");
      console.warn("删除失败:", report.failed);
    } else {
      toast(t("deleteDone", { size, ok: report.ok }), "ok");
    }
  } catch (err) {
    toast(t("deleteFailed", { err }), "err");
  }

  cleaning = false;
  show(progressStrip, false);
  renderSummary();
}

bridge.on("delete-progress", (event) => showDeterminate(event, "deleting"));

// ---- wiring and start-up -------------------------------------------------

$("browse").addEventListener("click", pickFolder);
scanButton.addEventListener("click", doScan);
rootInput.addEventListener("keydown", (e) => {
  // Enter that confirms an input-method composition is not a request to scan.
  if (e.key === "Enter" && !e.isComposing) doScan();
});
deleteButton.addEventListener("click", askDelete);
$("confirm-cancel").addEventListener("click", () => showConfirm(false));
$("confirm-ok").addEventListener("click", doDelete);

document.addEventListener("langchange", () => {
  if (dirs.length > 0) renderList();
  if (emptyNone) emptyFirst.textContent = t("emptyNone");
  scanButton.textContent = scanning ? t("scanning") : t("scan");
});

applyLang(LANG);
