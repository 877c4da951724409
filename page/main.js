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
const agePick = $("age-pick");
const unreadableNote = $("unreadable-note");
const notEnteredNote = $("not-entered-note");
const stopButton = $("stop");
const scanNote = $("scan-note");
const settingsButton = $("settings");
const settingsDialog = $("settings-dialog");
const reportPanel = $("cleanup-report");
const listTools = $("list-tools");
const filterInput = $("filter");
const sortPick = $("sort");
const rowMenu = $("row-menu");

let dirs = [];
let selected = new Set(); // insertion order is the order a cleanup sends
let view = "project";
let emptyNone = false;
let scanning = false;
let cleaning = false;
let toastTimer = null;
// The root of the scan that made the current list: a cleanup stays beneath
// it, whatever the root field holds by then, and only while that root is
// still the folder the scan walked (its root_id).
let listRoot = "";
let listRootId = null;
// Folders the last scan could not read: its figures leave them out.
let unreadable = 0;
let notEntered = 0; // folders on other disks or mount points the scan did not enter
// What the list shows of `dirs`: in which order, and only the folders whose
// path holds the filter's text (any case). Neither touches the selection.
let sortKey = "size";
let filterText = "";
let lowerPaths = null; // the paths in lower case, made at the first filtering
// The failures of the cleanups since the last scan that are still listed,
// for the report under the summary.
let reportEntries = [];
// The program's words for the scan that is failing, just before its
// rejection arrives.
let lastScanError = null;
// The root of the scan whose rows are listed: the filter matches below it.
let rowsRoot = "";

// ---- what the program knows ----------------------------------------------

// Its built-in folder names and the user's home folder, each asked once,
// when first needed (the page calls nothing before the user acts): the
// settings show the one and check exclusions against the other. A program
// that cannot say leaves no names and no home folder.
let builtInNames = null;
let homeFolder = null;
let builtInNamesAsked = null;
let homeFolderAsked = null;
function askBuiltInNames() {
  builtInNamesAsked ??= bridge.call("default_targets", {}).then(
    (names) => (builtInNames = Array.isArray(names) ? names.filter((n) => typeof n === "string") : []),
    () => (builtInNames = []),
  );
  return builtInNamesAsked;
}
function askHomeFolder() {
  homeFolderAsked ??= bridge.call("home_folder", {}).then(
    (home) => {
      if (typeof home === "string" && home !== "") homeFolder = home;
    },
    () => {},
  );
  return homeFolderAsked;
}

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
  // Errors interrupt a screen reader; other messages wait their turn.
  toastBox.setAttribute("role", kind === "err" ? "alert" : "status");
  setFigures(toastBox, message);
  toastBox.className = kind ? `toast ${kind}` : "toast";
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toastBox.classList.add("hidden");
    toastTimer = null;
  }, 4000);
}

// Sets `text` as the element's plain text, each size in it ("1.42 GB") in a
// span that keeps the number and its unit on one line, and each part that
// quiet() marked in a quieter span of its own (the marks never show).
const FIGURE = /\d+(?:\.\d+)? (?:GB|MB|KB|B)(?![\p{L}\p{N}])/gu;
const QUIET = /\uE000([^\uE001]*)\uE001/gu;
function setFigures(el, text) {
  const figures = (target, from) => {
    let last = 0;
    for (const m of from.matchAll(FIGURE)) {
      target.push(from.slice(last, m.index), element("span", "figure", m[0]));
      last = m.index + m[0].length;
    }
    target.push(from.slice(last));
  };
  const parts = [];
  let last = 0;
  for (const m of text.matchAll(QUIET)) {
    figures(parts, text.slice(last, m.index));
    const quietPart = element("span", "quiet-figure");
    const inner = [];
    figures(inner, m[1]);
    quietPart.append(...inner);
    parts.push(quietPart);
    last = m.index + m[0].length;
  }
  figures(parts, text.slice(last));
  el.replaceChildren(...parts);
}

// `text` marked to be drawn quieter by setFigures.
function quiet(text) {
  return `\uE000${text}\uE001`;
}

// ---- what comes back on disk ------------------------------------------------

// What removing the record's folder gives back to the file system: the space
// its files and folders take on disk, less what other names outside it still
// use (hard links); null for a record from an older program, which says only
// its files' lengths.
function backBytes(d) {
  if (typeof d.disk_bytes !== "number") return null;
  return d.disk_bytes - Math.min(typeof d.shared_bytes === "number" ? d.shared_bytes : 0, d.disk_bytes);
}

// The figure a text gives as space freed or to be freed: what comes back
// (`disk`, null when not known), and after the text, quieter, the files'
// figure where it reads differently.
function freedFigure(disk, files) {
  if (disk === null || disk === undefined) return { size: fmtSize(files), files: "" };
  const size = fmtSize(disk);
  const filesSize = fmtSize(files);
  return { size, files: filesSize === size ? "" : quiet(t("ofFiles", { size: filesSize })) };
}

// A size shown as a size stays the files' figure; what would come back goes
// beside it only where the two are far apart (hard links, sparse files):
// more than a tenth and more than 1 MB.
function backDiffers(files, back) {
  if (back === null) return false;
  const gap = Math.abs(files - back);
  return gap > files / 10 && gap > 1024 * 1024;
}

// Puts what would come back beside the size element `size`, where it differs.
function showBack(size, files, back) {
  if (!backDiffers(files, back)) return;
  size.after(element("span", "size-back", t("sizeBack", { size: fmtSize(back) })));
}

// Progress for screen readers: a polite live region takes the latest words at
// most every LIVE_MS, so announcements never pile up behind a fast scan; none
// once the strip is hidden (the toast then says how it ended).
const LIVE_MS = 5000;
const liveProgress = $("live-progress");
let liveAt = -Infinity;
let liveTimer = null;
let liveText = "";
function announce(text) {
  liveText = text;
  if (liveTimer !== null) return;
  const put = () => {
    liveTimer = null;
    if (progressStrip.classList.contains("hidden")) return;
    liveAt = performance.now();
    liveProgress.textContent = liveText;
  };
  const wait = liveAt + LIVE_MS - performance.now();
  if (wait <= 0) put();
  else liveTimer = setTimeout(put, wait);
}

// Which view and which language is on, for assistive technology as for the eye.
function showPressed(selector) {
  for (const button of document.querySelectorAll(selector)) {
    button.setAttribute("aria-pressed", String(button.classList.contains("active")));
  }
}

// Names of the page's regions and button groups, in the current language.
function nameRegions() {
  for (const el of document.querySelectorAll("[data-i18n-label]")) el.setAttribute("aria-label", t(el.dataset.i18nLabel));
}

function show(el, visible) {
  el.classList.toggle("hidden", !visible);
}

function showUnreadable() {
  if (unreadable > 0) {
    unreadableNote.textContent =
      unreadable === 1 ? t("unreadableOne") : t("unreadableMany", { n: unreadable });
  }
  show(unreadableNote, unreadable > 0);
  if (notEntered > 0) {
    notEnteredNote.textContent =
      notEntered === 1 ? t("notEnteredOne") : t("notEnteredMany", { n: notEntered });
  }
  show(notEnteredNote, notEntered > 0);
}

// Runs `task` once the next frame has been drawn (a timer set before then
// would run first and hold the frame back).
const afterFrame = (task) => requestAnimationFrame(() => setTimeout(task, 0));

// ---- scan settings --------------------------------------------------------

const LAST_ROOT_KEY = "trovella-last-root";
const EXCLUDE_KEY = "trovella-exclude";
const SKIP_HIDDEN_KEY = "trovella-skip-hidden";
const NAMES_OFF_KEY = "trovella-names-off";
const NAMES_ADDED_KEY = "trovella-names-added";
// Where version control keeps a repository's history: never a name to look
// for, since nothing rebuilds it.
const REPOSITORY_NAMES = [".git", ".hg", ".svn"];

// A stored list of strings; anything else (edited by hand, damaged) is none.
function storedList(key) {
  try {
    const value = JSON.parse(localStorage.getItem(key) ?? "[]");
    return Array.isArray(value) ? value.filter((v) => typeof v === "string") : [];
  } catch {
    return [];
  }
}

function loadSettings() {
  return {
    exclude: storedList(EXCLUDE_KEY),
    skipHidden: localStorage.getItem(SKIP_HIDDEN_KEY) === "true",
    off: storedList(NAMES_OFF_KEY),
    // A repository's folder kept by an earlier version is dropped, not sent.
    added: storedList(NAMES_ADDED_KEY).filter((n) => !REPOSITORY_NAMES.includes(n)),
  };
}

function saveSettings({ exclude, skipHidden, off, added }) {
  const put = (key, list) => (list.length ? localStorage.setItem(key, JSON.stringify(list)) : localStorage.removeItem(key));
  put(EXCLUDE_KEY, exclude);
  put(NAMES_OFF_KEY, off);
  put(NAMES_ADDED_KEY, added);
  if (skipHidden) localStorage.setItem(SKIP_HIDDEN_KEY, "true");
  else localStorage.removeItem(SKIP_HIDDEN_KEY);
}

// The scan's arguments: with the settings untouched exactly `root` and an
// empty `targets` (the built-in list); otherwise the chosen names (of the
// program's built-in `names` and those added) and only the options that are
// set.
function scanArgs(root, names) {
  const { exclude, skipHidden, off, added } = loadSettings();
  const args = { root, targets: [] };
  if (off.length || added.length) {
    const chosen = [...names, ...added].filter((n) => !off.includes(n));
    if (chosen.length) args.targets = [...new Set(chosen)];
  }
  if (exclude.length) args.exclude = exclude;
  if (skipHidden) args.skip_hidden = true;
  return args;
}

// Why `name` cannot be a folder name to look for, or "" when it can.
function nameProblem(name, taken) {
  if (name === "") return t("nameEmpty");
  if (name === "." || name === "..") return t("nameDots");
  if (/[\\/]/.test(name)) return t("nameSeparator", { name });
  if (REPOSITORY_NAMES.includes(name)) return t("nameRepository", { name });
  if (taken.includes(name)) return t("nameTwice", { name });
  return "";
}

// An excluded folder is a full path or one in the home folder (`~`, `~/…`,
// which the program expands). One outside the root typed now is kept: it
// changes nothing for that root, and counts for the others; one that does
// not exist is kept too, with a word (it counts once it does).
const inHome = (path) => path === "~" || path.startsWith("~/") || path.startsWith("~\\");
const isFull = (path) => path.startsWith("/") || path.startsWith("\\\\") || /^[A-Za-z]:[\\/]/.test(path);

function placed(path) {
  if (inHome(path)) return homeFolder === null ? null : homeFolder + path.slice(1);
  return isFull(path) ? path : null;
}

function excludeProblem(path) {
  return !inHome(path) && !isFull(path) ? t("excludeRelative", { path }) : "";
}

// After a save: a word on the excluded folders that do not exist now
// (mistyped, or not made yet), as the program finds them. A program that
// cannot say leaves it unsaid.
async function warnMissing(paths) {
  if (paths.length === 0) return;
  let exists;
  try {
    exists = await bridge.call("folders_exist", { paths });
  } catch {
    return;
  }
  if (!Array.isArray(exists)) return;
  const missing = paths.filter((_, i) => exists[i] === false);
  if (missing.length === 0) return;
  toast(
    missing.length === 1
      ? t("excludeMissingOne", { path: missing[0] })
      : t("excludeMissingMany", { n: missing.length, path: missing[0] }),
  );
}

const settingsNames = $("settings-names");
const settingsNewName = $("settings-new-name");
const settingsError = $("settings-error");
const settingsCancel = $("settings-cancel");

function settingsOpen() {
  return !settingsDialog.classList.contains("hidden");
}

function showSettingsError(text) {
  settingsError.textContent = text;
  show(settingsError, text !== "");
}

// One name of the panel: its tick, and a remove button for an added name.
function nameItem(name, on, added) {
  const item = element("label", "settings-name");
  const box = element("input");
  box.type = "checkbox";
  box.checked = on;
  box.value = name;
  const text = element("span", "", name);
  text.title = name;
  item.append(box, text);
  if (added) {
    item.dataset.added = "";
    const remove = element("button", "settings-remove", "×");
    remove.type = "button";
    remove.setAttribute("aria-label", t("settingsRemove", { name }));
    remove.addEventListener("click", (e) => {
      e.preventDefault();
      item.remove();
      settingsNewName.focus();
    });
    item.append(remove);
  }
  return item;
}

function panelNames() {
  return [...settingsNames.querySelectorAll("input")].map((box) => box.value);
}

function addName() {
  const name = settingsNewName.value.trim();
  const problem = nameProblem(name, panelNames());
  showSettingsError(problem);
  if (problem) return false;
  settingsNames.append(nameItem(name, true, true));
  settingsNewName.value = "";
  return true;
}

// Like the cleanup dialog: what is behind it is inert, the focus stays in
// it, and goes back to the settings button when it closes. The built-in
// names come from the program, and the home folder that `~` stands for.
async function showSettings(on) {
  if (on) await askHomeFolder();
  const names = on ? builtInNames ?? (await askBuiltInNames()) : [];
  const wasOpen = settingsOpen();
  if (on) {
    closeRowMenu(false);
    const { exclude, skipHidden, off, added } = loadSettings();
    $("settings-exclude").value = exclude.join("\n");
    $("settings-skip-hidden").checked = skipHidden;
    settingsNames.replaceChildren(
      ...names.map((n) => nameItem(n, !off.includes(n), false)),
      ...added.map((n) => nameItem(n, !off.includes(n), true)),
    );
    settingsNewName.value = "";
    showSettingsError("");
  }
  show(settingsDialog, on);
  for (const region of document.body.children) {
    if (region !== settingsDialog && region !== toastBox) region.inert = on;
  }
  if (on) $("settings-exclude").focus();
  else if (wasOpen) settingsButton.focus();
}

function saveSettingsPanel() {
  // A name typed but not added yet counts as added, once it is valid.
  if (settingsNewName.value.trim() !== "" && !addName()) return;
  const boxes = [...settingsNames.querySelectorAll("input")];
  if (!boxes.some((box) => box.checked)) {
    showSettingsError(t("namesNone"));
    return;
  }
  const exclude = $("settings-exclude")
    .value.split("\n")
    .map((line) => line.trim())
    .filter((line) => line !== "");
  for (const path of exclude) {
    const problem = excludeProblem(path);
    if (problem) {
      showSettingsError(problem);
      return;
    }
  }
  saveSettings({
    exclude: [...new Set(exclude)],
    skipHidden: $("settings-skip-hidden").checked,
    off: boxes.filter((box) => !box.checked).map((box) => box.value),
    added: boxes.filter((box) => box.closest("[data-added]")).map((box) => box.value),
  });
  showSettings(false);
  warnMissing([...new Set(exclude)]);
}

// The dialog's controls in order, for Tab and Shift+Tab to cycle through.
function settingsStops() {
  return [...settingsDialog.querySelectorAll("textarea, input, button")].filter((el) => !el.disabled);
}

// While a dialog is open, Tab and Shift+Tab cycle through its `stops()`
// and nothing outside it (the browser's own controls included) takes the
// focus; Escape closes it through `close()`.
function trapFocus(dialog, isOpen, stops, close) {
  document.addEventListener(
    "keydown",
    (e) => {
      if (!isOpen()) return;
      if (e.key === "Escape") {
        e.preventDefault();
        close();
        return;
      }
      if (e.key !== "Tab") return;
      e.preventDefault();
      const order = stops();
      const at = order.indexOf(document.activeElement);
      order[(at + (e.shiftKey ? order.length - 1 : 1) + order.length) % order.length].focus();
    },
    true,
  );
  document.addEventListener("focusin", (e) => {
    if (isOpen() && !dialog.contains(e.target)) stops()[0].focus();
  });
}

trapFocus(settingsDialog, settingsOpen, settingsStops, () => showSettings(false));

settingsButton.addEventListener("click", () => showSettings(true));
settingsCancel.addEventListener("click", () => showSettings(false));
$("settings-save").addEventListener("click", saveSettingsPanel);
$("settings-add").addEventListener("click", addName);
settingsNewName.addEventListener("keydown", (e) => {
  if (e.key === "Enter" && !e.isComposing) {
    e.preventDefault();
    addName();
  }
});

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
  localStorage.setItem(LAST_ROOT_KEY, root);
  scanning = true;
  scanButton.disabled = true;
  scanButton.textContent = t("scanning");
  stopButton.disabled = false;
  show(stopButton, true);
  show(scanNote, false);
  show(progressStrip, true);
  show(emptyState, false);
  emptyNone = false;
  show(summaryBar, false);
  show(listTools, false);
  showReport([]);
  showBusy([]);
  lastScanError = null;
  rowsRoot = root;
  // The filter places a root in the home folder by the program's word.
  if (inHome(root)) askHomeFolder().then(() => (lowerPaths = null));
  streamStart();
  unreadable = 0;
  notEntered = 0;
  showUnreadable();
  listArea.replaceChildren();
  shown = null;
  setDirs([]);
  setSelection([]);
  progressText.textContent = t("findingDirs");
  barFill.style.width = "0%";
  barFill.classList.add("pulse");
  // A cleanup running meanwhile keeps its own line in the strip.
  showCleanupLine();

  try {
    // Names chosen in the settings need the built-in ones.
    const { off, added } = loadSettings();
    const args = scanArgs(root, builtInNames ?? (off.length || added.length ? await askBuiltInNames() : []));
    const report = await bridge.call("scan", args);
    const streamed = streamEnd();
    // A cleanup that ended while the scan ran has removed some of what it
    // measured; the ticks given to the rows as they came stay.
    const removed = removedWhileScanning;
    const reported = removed.size ? report.dirs.filter((d) => !removed.has(d.path)) : report.dirs;
    const ticked = [...selected, ...failedWhileScanning];
    setDirs(reported);
    setSelection([...new Set(ticked)].filter((p) => recordsByPath().has(p)));
    listRoot = root;
    listRootId = typeof report.root_id === "string" ? report.root_id : null;
    renderSummary();
    renderList(streamed ? { keepScroll: true, keepOpen: true } : undefined);
    show(summaryBar, true);
    show(listTools, true);
    // Older engines do not say; a count that is no whole number says nothing.
    unreadable = Number.isSafeInteger(report.unreadable) && report.unreadable > 0 ? report.unreadable : 0;
    notEntered = Number.isSafeInteger(report.not_entered) && report.not_entered > 0 ? report.not_entered : 0;
    showUnreadable();
    if (dirs.length === 0) {
      emptyNone = true;
      show(emptyState, true);
      emptyFirst.textContent = t("emptyNone");
    }
    askCaches();
    askHistory();
    const figures = removed.size
      ? { count: dirs.length, size: fmtSize(listBytes) }
      : { count: report.total_count, size: fmtSize(report.total_bytes) };
    if (report.stopped === true) {
      // Only folders measured to the end are listed: say what may be missing.
      scanNote.textContent = t("stoppedNote");
      show(scanNote, true);
      toastAfterCleanup(t("scanStopped", figures));
    } else {
      toastAfterCleanup(t("scanDone", figures), "ok");
    }
  } catch (err) {
    // The rows shown while it ran go with it.
    streamEnd();
    setDirs([]);
    setSelection([]);
    listArea.replaceChildren();
    shown = null;
    show(summaryBar, false);
    show(listTools, false);
    toast(t("scanFailed", { err: scanErrorText(err) }), "err");
    show(emptyState, true);
    emptyFirst.innerHTML = t("emptyTitle");
  }

  scanning = false;
  removedWhileScanning = new Set();
  failedWhileScanning = [];
  showScanIdle();
  // A cleanup still running has the strip again.
  show(progressStrip, cleaning);
  if (cleaning) showCleanupProgress();
  if (!summaryBar.classList.contains("hidden")) {
    renderSummary();
    show(agePick, listDated);
  }
  if (stopButton.contains(document.activeElement)) scanButton.focus();
  show(stopButton, false);
}

// The words for a cleanup's failure code, "" for `other` and codes this page
// does not know (their text is the program's).
const REASONS = {
  denied: "reasonDenied",
  in_use: "reasonInUse",
  not_found: "reasonNotFound",
  not_directory: "reasonNotDirectory",
  changed: "reasonChanged",
  outside_root: "reasonOutsideRoot",
  root_changed: "reasonRootChanged",
  mount_point: "reasonMountPoint",
  ambiguous: "reasonAmbiguous",
  invalid_path: "reasonInvalidPath",
  repository: "reasonRepository",
  too_few_descriptors: "reasonTooFewDescriptors",
  unchecked: "reasonUnchecked",
};

function reasonText(code) {
  return typeof code === "string" && Object.hasOwn(REASONS, code) ? t(REASONS[code]) : "";
}

// A failed scan in the page's own words when the program said which failure
// it was, just before rejecting with the same text; otherwise (an older
// program, a failure it has no code for) its text as it came.
function scanErrorText(err) {
  const said = lastScanError;
  lastScanError = null;
  if (!said || typeof said !== "object" || said.text !== String(err)) return err;
  const path = typeof said.path === "string" ? said.path : "";
  switch (said.code) {
    case "root_missing":
      return t("scanErrRootMissing", { path });
    case "root_unreadable": {
      const reason = reasonText(said.reason);
      return reason ? t("scanErrRootUnreadableWhy", { path, reason }) : t("scanErrRootUnreadable", { path });
    }
    case "too_few_descriptors":
      return t("scanErrTooFewDescriptors", { path });
    case "invalid_target":
      return t("scanErrInvalidTarget", { path });
    default:
      return err;
  }
}

bridge.on("scan-error", (event) => {
  lastScanError = event;
});

// Asks the program to stop every running scan; the scan's own answer then
// brings what was measured completely.
async function stopScan() {
  if (!scanning || stopButton.disabled) return;
  stopButton.disabled = true;
  try {
    await bridge.call("cancel_scan", {});
  } catch {
    stopButton.disabled = !scanning; // a program without it: the scan goes on
  }
}

function showDeterminate(event, template) {
  barFill.classList.remove("pulse");
  barFill.style.width = `${percent(event.done, event.total)}%`;
  const deleting = template === "deleting";
  const size = deleting ? deletedSoFar(event).size : fmtSize(event.bytes_so_far);
  const figures = { done: event.done, total: event.total, size };
  if (deleting) setQuietText(progressText, deletingText(event));
  else progressText.textContent = t(template, { ...figures, current: event.current });
  announce(t(deleting ? "liveDeleting" : "liveSizing", figures));
}

// Plain text, drawn with its quieter parts where quiet() marked some.
function setQuietText(el, text) {
  if (text.includes("\uE000")) setFigures(el, text);
  else el.textContent = text;
}

bridge.on("scan-progress", (event) => {
  // The tool caches' measuring, asked after a scan's answer and a cleanup,
  // says its progress the same way: only a running scan's is shown.
  if (!scanning) return;
  if (event.phase === "discover") {
    barFill.classList.add("pulse");
    progressText.textContent = t("discover", { found: event.found, current: event.current });
    announce(t("liveDiscover", { found: event.found }));
  } else {
    showDeterminate(event, "sizing");
  }
});

// ---- rows while the disk is read ------------------------------------------

// Each folder comes as a "scan-dir" event the moment it is measured, in
// batches of events per turn of the program's loop. The rows are drawn at
// most once a frame, and less often when a drawing costs more (a long list
// in a grouped view), so that drawing never takes more than about a fifth
// of the time; the view, order, filter, scroll, open groups and ticks stay.
// The scan's answer then replaces the rows with its report.
let streamPending = [];
let streamFrame = null;
let streamedAny = false;
let streamNextAt = 0;
// What a cleanup that ended while a scan ran removed, and what it could
// not: applied to the scan's answer as well.
let removedWhileScanning = new Set();
let failedWhileScanning = [];

const isRecord = (d) =>
  d !== null && typeof d === "object" && typeof d.path === "string" && typeof d.kind === "string" &&
  typeof d.project === "string" && typeof d.bytes === "number" && d.bytes >= 0;

function streamStart() {
  streamEnd();
  removedWhileScanning = new Set();
  failedWhileScanning = [];
}

// Drops what waits to be drawn; whether any row was drawn.
function streamEnd() {
  if (streamFrame !== null) cancelAnimationFrame(streamFrame);
  streamFrame = null;
  streamPending = [];
  const any = streamedAny;
  streamedAny = false;
  streamNextAt = 0;
  return any;
}

bridge.on("scan-dir", (d) => {
  if (!scanning || !isRecord(d)) return;
  streamPending.push(d);
  if (streamFrame === null) streamFrame = requestAnimationFrame(drawStreamed);
});

function drawStreamed() {
  streamFrame = null;
  if (!scanning || streamPending.length === 0) return;
  // Not under an open row menu, and not before the last drawing has paid
  // for itself.
  if (!rowMenu.classList.contains("hidden") || performance.now() < streamNextAt) {
    streamFrame = requestAnimationFrame(drawStreamed);
    return;
  }
  const start = performance.now();
  // Largest first, as the answer will be; equal sizes in the order they came.
  const batch = streamPending.sort(byBytesDesc);
  streamPending = [];
  const merged = [];
  let i = 0;
  for (const d of batch) {
    while (i < dirs.length && dirs[i].bytes >= d.bytes) merged.push(dirs[i++]);
    merged.push(d);
  }
  while (i < dirs.length) merged.push(dirs[i++]);
  const ticked = [...selected];
  setDirs(merged);
  setSelection(ticked);
  if (!streamedAny) {
    streamedAny = true;
    show(summaryBar, true);
    show(listTools, true);
  }
  renderSummary();
  redrawKeepingFocus();
  streamNextAt = performance.now() + 4 * (performance.now() - start);
}

// The list drawn again where it stands, the focus back on the box or group
// name it was on, if that is still drawn.
function redrawKeepingFocus() {
  const focused = listArea.contains(document.activeElement) ? document.activeElement : null;
  const label = focused?.getAttribute("aria-label") ?? null;
  const title = focused?.classList.contains("group-name") ? focused.title : null;
  renderList({ keepScroll: true, keepOpen: true });
  let back = null;
  if (label !== null) back = [...listArea.querySelectorAll("input")].find((b) => b.getAttribute("aria-label") === label);
  else if (title !== null) back = [...listArea.querySelectorAll(".group-name")].find((n) => n.title === title);
  back?.focus({ preventScroll: true });
}

// ---- result views and selection ------------------------------------------

// The figures are kept as running totals and the list is updated in place,
// so a tick costs the same with 20 folders as with 20,000. Two records can
// share a path text (lossy names), and the selected figure counts both, so
// ticks go through an index of the records by path. It is made after the
// first drawing of a list, or at the first tick if that comes sooner.
let listBytes = 0;
let listBack = null; // what the list would give back, where every record says
let listDated = false; // whether the records give ages
let pathIndex = null;
let selectedTotal = 0;

// What the list area shows now: the groups of a grouped view, or the flat
// view's window of rows. A tick updates what it finds here.
let shown = null;
// A checkbox in the list to what it selects: { path } or { group } or both.
let boxOwner = new WeakMap();

function setDirs(list) {
  dirs = list;
  listBytes = 0;
  listBack = dirs.length > 0 ? 0 : null;
  let dated = false;
  for (const d of dirs) {
    listBytes += d.bytes;
    const back = backBytes(d);
    listBack = back === null || listBack === null ? null : listBack + back;
    if (typeof d.newest === "number") dated = true;
  }
  // Ages come only from newer engines: without them the control has nothing
  // to act on, and the age order nothing to go by.
  listDated = dated;
  // Its ticks skip folders by the git facts, which only a scan's answer has.
  show(agePick, dated && !scanning);
  sortPick.querySelector('[value="age"]').disabled = !dated;
  if (sortKey === "age" && !dated) sortPick.value = sortKey = "size";
  pathIndex = null;
  lowerPaths = null;
  if (dirs.length) afterFrame(() => list === dirs && recordsByPath());
}

// Path text to the positions in `dirs` of the records with that path.
function recordsByPath() {
  if (!pathIndex) {
    pathIndex = new Map();
    dirs.forEach((d, i) => {
      const at = pathIndex.get(d.path);
      if (at) at.push(i);
      else pathIndex.set(d.path, [i]);
    });
  }
  return pathIndex;
}

function pathBytes(path) {
  let bytes = 0;
  for (const i of recordsByPath().get(path) ?? []) bytes += dirs[i].bytes;
  return bytes;
}

function setSelection(paths) {
  selected = new Set(paths);
  selectedTotal = 0;
  for (const p of selected) selectedTotal += pathBytes(p);
}

function selectedBytes() {
  return selectedTotal;
}

// Beside the total, what the list would give back, where the two are far apart.
function showTotalBack() {
  const totalBack = $("stat-total-back");
  const differs = backDiffers(listBytes, listBack);
  show(totalBack, differs);
  totalBack.textContent = differs ? t("sizeBack", { size: fmtSize(listBack) }) : "";
}

function renderSummary() {
  $("stat-total").textContent = fmtSize(listBytes);
  showTotalBack();
  $("stat-count").textContent = String(dirs.length);
  // Ticked tool caches count too, each byte once.
  $("stat-selected").textContent = fmtSize(cacheTicked.size ? selectionPlan().bytes : selectedBytes());
  // A running cleanup keeps the button disabled whatever the selection does;
  // so does a running scan, whose rows lack the git facts of its answer.
  deleteButton.disabled = cleaning || scanning || (selected.size === 0 && cacheTicked.size === 0);
}

const byBytesDesc = (a, b) => (a.bytes < b.bytes) - (a.bytes > b.bytes);

// A Map keeps first-occurrence order and compares names as exact text
// (a project named "__proto__" is just a name); Array#sort is stable. `at`:
// the positions in `dirs` to group, in order (all of them when absent).
function groupBy(key, at = null) {
  const groups = new Map();
  const add = (i) => {
    const d = dirs[i];
    const name = d[key];
    let group = groups.get(name);
    if (!group) {
      // Every field a view gives a group, so that all groups share one shape.
      group = {
        name, members: [], at: [], bytes: 0, back: 0, newest: undefined, active: undefined, index: 0, selectedCount: 0,
        open: false, extra: 0, block: null, box: null, toggle: null, children: null, rows: null,
      };
      groups.set(name, group);
    }
    group.members.push(d);
    group.at.push(i);
    group.bytes += d.bytes;
    const back = backBytes(d);
    group.back = back === null || group.back === null ? null : group.back + back;
    if (typeof d.newest === "number" && !(d.newest <= group.newest)) group.newest = d.newest;
    if (typeof ageTime(d) === "number" && !(ageTime(d) <= group.active)) group.active = ageTime(d);
  };
  if (at) for (const i of at) add(i);
  else for (let i = 0; i < dirs.length; i++) add(i);
  return [...groups.values()].sort(inOrder());
}

function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

// Adds or removes the paths (in their order), keeps the figures and every
// box drawn for them up to date.
function tick(paths, on) {
  const touched = new Set();
  for (const path of paths) {
    if (on === selected.has(path)) continue;
    if (on) selected.add(path);
    else selected.delete(path);
    selectedTotal += (on ? 1 : -1) * pathBytes(path);
    if (!shown?.groupAt) continue;
    for (const i of recordsByPath().get(path)) {
      const group = shown.groupAt[i];
      if (!group) continue; // hidden by the filter
      group.selectedCount += on ? 1 : -1;
      touched.add(group);
    }
  }
  for (const group of touched) showGroupBoxes(group);
  if (shown?.rows) for (const row of shown.rows.values()) row.box.checked = selected.has(row.path);
  renderSummary();
}

function showGroupBoxes(group) {
  if (!group.box) return; // not drawn yet: drawn from the counts when it is
  const all = group.members.length;
  group.box.checked = group.selectedCount === all;
  group.box.indeterminate = group.selectedCount > 0 && group.selectedCount < all;
  if (group.rows) for (const row of group.rows) row.box.checked = selected.has(row.path);
}

// Rows are cloned from these shapes, which is several times quicker than
// building each element and attribute anew.
function shape(html) {
  const template = document.createElement("template");
  template.innerHTML = html;
  return template.content.firstElementChild;
}
// The name is the head's button: it opens and closes the group.
const GROUP = shape(
  '<div class="group"><div class="group-head"><input type="checkbox"><span class="chevron">▶</span>' +
    '<span class="group-name" tabindex="0" role="button" aria-expanded="false"></span><span class="group-meta"></span>' +
    '<div class="sizebar"><div></div></div><span class="group-size"></span></div><div class="children"></div></div>',
);
const CHILD = shape(
  '<div class="child"><input type="checkbox"><span class="kind-tag"></span><span class="child-path"></span>' +
    '<span class="child-size"></span></div>',
);
const FLAT = shape(
  '<div class="group"><div class="group-head"><input type="checkbox"><span class="kind-tag"></span>' +
    '<span class="group-name flat-path"></span><div class="sizebar"><div></div></div><span class="group-size"></span></div></div>',
);

// A checkbox in the list, named for assistive technology by what it
// selects: a group's name or a path.
function listBox(box, label, owner, checked) {
  box.setAttribute("aria-label", label);
  box.checked = checked;
  boxOwner.set(box, owner);
}

function setTip(span, text) {
  span.textContent = text;
  span.title = text;
}

// With a largest size of 0 the share is 0/0: the block keeps no width and
// the bar shows full.
function setBar(fill, bytes, scale) {
  const share = (bytes / scale) * 100;
  if (Number.isFinite(share)) fill.style.width = `${share}%`;
}

// How long ago the newest change was, in whole days; a time in the future (a
// skewed clock) counts as today.
function ageDays(newest, now = Date.now() / 1000) {
  return Math.floor(Math.max(0, now - newest) / 86400);
}

// In whole days, months of 30 days or years of 365 days.
function ageText(newest) {
  const days = ageDays(newest);
  if (days < 1) return t("ageToday");
  if (days < 30) return t("ageDays", { n: days });
  if (days < 365) return t("ageMonths", { n: Math.floor(days / 30) });
  return t("ageYears", { n: Math.floor(days / 365) });
}

// How long ago, in words: whole days, months of 30 days or years of 365.
function agoText(time) {
  const days = ageDays(time);
  if (days < 1) return t("agoToday");
  if (days < 30) return t(days === 1 ? "agoDay" : "agoDays", { n: days });
  const n = days < 365 ? Math.floor(days / 30) : Math.floor(days / 365);
  if (days < 365) return t(n === 1 ? "agoMonth" : "agoMonths", { n });
  return t(n === 1 ? "agoYear" : "agoYears", { n });
}

// When the project around a folder was last active, where that is newer
// than the folder's own newest change (engines that report it); else
// undefined. A project edited today whose node_modules has not changed in
// a year is a project in use.
function projectTime(d) {
  return typeof d.active === "number" && typeof d.newest === "number" && d.active > d.newest ? d.active : undefined;
}

// The time a folder's age goes by, for its row, the age buttons and the age
// order: its project's activity where that is newer, else its own newest
// change.
function ageTime(d) {
  return projectTime(d) ?? d.newest;
}

// What showed the project in use, in words.
function activeFrom(d) {
  if (d.active_from === "git") return t("activeFromGit");
  if (d.active_from === "project file") return t("activeFromFile", { file: d.marker });
  return t("activeFromFolder");
}

// A record's project activity for addFacts: the time, and the tooltip that
// tells both ages apart.
function projectFacts(d) {
  const active = projectTime(d);
  if (active === undefined) return undefined;
  const tip = t("projectActiveTip", { kind: d.kind, own: agoText(d.newest), project: agoText(active), from: activeFrom(d) });
  return { active, tip };
}

// What older engines do not report stays out of the row: the age after
// `after` (the project's, with `project`, where the project is newer than
// the folder), the git tag after `tagAfter`, the tag of a git status that
// could not be read, the hidden-folder tag and the tag of a folder no
// project vouches for after those, and the tag of a kept folder last.
function addFacts(after, tagAfter, newest, tracked, inHidden, trackedUnknown, unvouched, project, kept) {
  if (typeof newest === "number") {
    const active = project?.active;
    const age = typeof active === "number" && active > newest
      ? element("span", "age", t("projectActive", { ago: agoText(active) }))
      : element("span", "age", ageText(newest));
    if (project?.tip) age.title = project.tip;
    after.after(age);
  }
  let last = tagAfter;
  if (tracked > 0) {
    const tag = element("span", "git-tag", t("gitTag"));
    tag.title = t("gitTip", { n: tracked });
    last.after(tag);
    last = tag;
  }
  if (trackedUnknown === true) {
    const tag = element("span", "git-unknown-tag", t("gitUnknownTag"));
    tag.title = t("gitUnknownTip");
    last.after(tag);
    last = tag;
  }
  if (inHidden === true) {
    const tag = element("span", "hidden-tag", t("hiddenTag"));
    tag.title = t("hiddenTip");
    last.after(tag);
    last = tag;
  }
  if (unvouched) {
    const tag = element("span", "marker-tag", t("markerTag"));
    tag.title = t("markerTip");
    last.after(tag);
    last = tag;
  }
  if (kept === true) {
    const tag = element("span", "kept-tag", t("keptTag"));
    tag.title = t("keptTip");
    last.after(tag);
  }
}

// What vouches that a tool can rebuild the folder, for its row's tooltip:
// a project file beside it, a cache tag inside it, or its own name when the
// user added that name (no file beside a folder can share its name). "" for
// none, and for records from older engines.
function markerTip(d) {
  if (typeof d.marker !== "string" || d.marker === "") return "";
  if (d.marker === d.kind) return t("markerOwn");
  return t(d.marker === "CACHEDIR.TAG" ? "markerInside" : "markerBeside", { file: d.marker });
}

function setRowTip(row, d) {
  const tip = markerTip(d);
  if (tip) row.title = tip;
}

// Child rows are made when their group first opens: most groups never are.
function setOpen(group, open) {
  group.block.classList.toggle("open", open);
  group.toggle.setAttribute("aria-expanded", String(open));
  // Kept while the group is out of the window, so it comes back as it was.
  group.open = open;
  const win = shown?.win;
  if (win && shown.groups[group.index] === group) {
    if (open) win.open.add(group.index);
    else win.open.delete(group.index);
  }
  if (open && !group.rows) {
    group.rows = [];
    const model = shown;
    const members = [...group.members].sort(inOrder());
    const childRow = (i) => {
      const m = members[i];
      const row = CHILD.cloneNode(true);
      const [box, tag, path, size] = row.children;
      listBox(box, m.path, { group, path: m.path }, selected.has(m.path));
      tag.textContent = m[model.tagKey];
      setTip(path, m.path);
      size.textContent = fmtSize(m.bytes);
      showBack(size, m.bytes, backBytes(m));
      addFacts(path, tag, m.newest, m.tracked, m.in_hidden, m.tracked_unknown, m.marker === "", projectFacts(m), m.kept);
      setRowTip(row, m);
      group.rows.push({ box, path: m.path });
      return row;
    };
    drawInBatches(group.children, members.length, childRow, () => shown === model);
  }
}

function groupBlock(group, scale) {
  const block = GROUP.cloneNode(true);
  const [head, children] = block.children;
  const [box, , toggle, meta, bar, size] = head.children;
  listBox(box, group.name, { group }, false);
  setTip(toggle, group.name);
  meta.textContent = t("items", { n: group.members.length });
  setBar(bar.firstChild, group.bytes, scale);
  size.textContent = fmtSize(group.bytes);
  showBack(size, group.bytes, group.back);
  // A group is as new as its newest member; it warns of all its tracked files,
  // and of any member whose git status could not be read.
  let newest;
  let active;
  let tracked = 0;
  let inHidden = false;
  let trackedUnknown = false;
  let unvouched = false;
  let kept = false;
  for (const m of group.members) {
    if (typeof m.newest === "number" && !(m.newest <= newest)) newest = m.newest;
    if (typeof ageTime(m) === "number" && !(ageTime(m) <= active)) active = ageTime(m);
    if (m.tracked > 0) tracked += m.tracked;
    if (m.in_hidden === true) inHidden = true;
    if (m.tracked_unknown === true) trackedUnknown = true;
    if (m.marker === "") unvouched = true;
    if (m.kept === true) kept = true;
  }
  addFacts(meta, toggle, newest, tracked, inHidden, trackedUnknown, unvouched, { active }, kept);
  Object.assign(group, { block, box, toggle, children, rows: null });
  showGroupBoxes(group);
  return block;
}

// The positions in `dirs` of the folders whose path holds the filter's text,
// in any case, in `dirs` order; null while there is no filter (all of them).
function matching() {
  if (filterText === "") return null;
  const text = filterText.toLowerCase();
  lowerPaths ??= dirs.map((d) => belowRoot(d.path).toLowerCase());
  const at = [];
  for (let i = 0; i < lowerPaths.length; i++) if (lowerPaths[i].includes(text)) at.push(i);
  return at;
}

// The part of `path` below the root of the scan that listed it, from the
// separator after the root: what the filter looks in, since the root's own
// part is in every path. A path not below it (a relative root given
// otherwise) is taken whole.
function belowRoot(path) {
  const root = inHome(rowsRoot) ? placed(rowsRoot) : rowsRoot;
  if (!root) return path;
  const at = /^[\\/]+$/.test(root) ? "" : root.replace(/[\\/]+$/, "");
  if (!path.startsWith(at) || !/[\\/]/.test(path.charAt(at.length))) return path;
  return path.slice(at.length);
}

// Orders of the items of a view (records or groups; a group is as old as its
// newest member, and goes by its name). Every order is stable, and records
// from an older engine, which give no age, come last in the age order. The
// age is the project's where it is newer (ageTime).
const pathOrder = new Intl.Collator(undefined, { numeric: true }).compare;
const ageOf = (item) => {
  const time = item.members ? item.active : ageTime(item);
  return typeof time === "number" ? time : Infinity;
};
const ORDERS = {
  size: byBytesDesc,
  age: (a, b) => {
    const [x, y] = [ageOf(a), ageOf(b)];
    return x === y ? 0 : x < y ? -1 : 1;
  },
  path: (a, b) => pathOrder(a.path ?? a.name, b.path ?? b.name),
};
const inOrder = () => ORDERS[sortKey];

// What is shown of a view: how many folders the filter lets through.
function showShown(count) {
  $("stat-shown").textContent = String(count);
  show($("stat-shown-block"), filterText !== "");
}

// `keepScroll`: the rebuilt list stands where the old one stood (after a
// cleanup); otherwise it starts at its top.
function renderList({ keepScroll = false, keepOpen = false } = {}) {
  const scrollTop = keepScroll ? listArea.scrollTop : 0;
  // `keepOpen`: the groups open now are open again (rows coming in).
  const open = keepOpen && shown?.groups ? new Set(shown.groups.filter((g) => g.open).map((g) => g.name)) : null;
  closeRowMenu(false);
  listArea.replaceChildren();
  boxOwner = new WeakMap();
  const at = matching();
  showShown(at ? at.length : dirs.length);
  const model = view === "all" ? renderFlat(at) : renderGroups(at, open);
  shown = model;
  drawWindow(model, scrollTop);
}

// The grouped views' items: the groups of the folders shown, with, for each
// record of `dirs`, its group (none when the filter hides it), so that a
// tick finds the boxes to update.
function renderGroups(at, open = null) {
  const groups = groupBy(view === "project" ? "project" : "kind", at);
  const groupAt = new Array(dirs.length);
  let scale = 0;
  groups.forEach((group, i) => {
    group.index = i;
    if (open?.has(group.name)) group.open = true;
    if (group.bytes > scale) scale = group.bytes;
    for (const j of group.at) groupAt[j] = group;
    if (selected.size === 0) return;
    for (const m of group.members) if (selected.has(m.path)) group.selectedCount++;
  });
  const model = { groups, groupAt, count: groups.length, scale: groups.length ? scale : 1 };
  model.tagKey = view === "project" ? "kind" : "project";
  model.draw = (i) => {
    const group = groups[i];
    const block = groupBlock(group, model.scale);
    if (group.open) setOpen(group, true);
    return block;
  };
  model.drop = (i) => Object.assign(groups[i], { block: null, box: null, toggle: null, children: null, rows: null });
  return model;
}

// The flat view's items: the folders shown, in the chosen order. Its rows
// are kept by their place in the view while drawn.
function renderFlat(at) {
  let order = at;
  if (sortKey !== "size") {
    order ??= Array.from(dirs, (_, i) => i);
    const compare = inOrder();
    order = order.slice().sort((i, j) => compare(dirs[i], dirs[j]));
  }
  // The largest folder shown has the full bar; unfiltered by size, that is
  // the first one.
  let scale = dirs.length ? dirs[0].bytes : 1;
  if (at) {
    scale = at.length ? 0 : 1;
    for (const i of at) if (dirs[i].bytes > scale) scale = dirs[i].bytes;
  }
  const model = { count: order ? order.length : dirs.length, scale, rows: new Map() };
  model.record = order ? (i) => dirs[order[i]] : (i) => dirs[i];
  model.draw = (i) => flatRow(model, i);
  model.drop = (i) => model.rows.delete(i);
  return model;
}

function flatRow(model, i) {
  const d = model.record(i);
  const block = FLAT.cloneNode(true);
  const [box, tag, name, bar, size] = block.firstChild.children;
  listBox(box, d.path, { path: d.path }, selected.has(d.path));
  tag.textContent = d.kind;
  setTip(name, d.path);
  setBar(bar.firstChild, d.bytes, model.scale);
  size.textContent = fmtSize(d.bytes);
  showBack(size, d.bytes, backBytes(d));
  addFacts(name, tag, d.newest, d.tracked, d.in_hidden, d.tracked_unknown, d.marker === "", projectFacts(d), d.kept);
  setRowTip(block.firstChild, d);
  model.rows.set(i, { box, path: d.path });
  return block;
}

// One windowed list serves every view: only the items in view and a margin
// around them are drawn (a home folder has thousands of projects and tens of
// thousands of folders, and every drawn item costs each frame something);
// spacers above and below stand in for the rest, so the list scrolls as far
// as the whole list would. Closed items are all as high as the first; an
// open group adds what its rows add, measured while it is drawn and kept
// while it is out of the window. Flat rows never open.
const WINDOW_MARGIN = 30;

function drawWindow(model, scrollTop) {
  const win = { start: 0, end: 0, pitch: 1, base: 0, closed: 0, open: new Set(), drawn: new Map() };
  model.win = win;
  if (model.count === 0) return;
  win.top = element("div", "list-spacer");
  win.bottom = element("div", "list-spacer");
  win.end = Math.min(model.count, 2);
  const first = [];
  for (let i = 0; i < win.end; i++) first.push(drawItem(model, i));
  listArea.append(win.top, ...first, win.bottom);
  // Measured rather than assumed: fonts and zoom decide an item's height.
  const listTop = listArea.getBoundingClientRect().top - listArea.scrollTop;
  const tops = first.map((block) => block.getBoundingClientRect().top - listTop);
  win.base = tops[0];
  win.closed = first[0].offsetHeight;
  win.pitch = tops.length > 1 ? tops[1] - tops[0] : 1;
  placeItems(model, 0, win.end);
  listArea.scrollTop = scrollTop;
  updateWindow();
}

function drawItem(model, i) {
  const block = model.draw(i);
  model.win.drawn.set(i, block);
  return block;
}

// What an open group adds to the height of a closed one.
function extraOf(model, i) {
  const group = model.groups[i];
  if (!group.open) return 0;
  if (group.block) group.extra = group.block.offsetHeight - model.win.closed;
  return group.extra;
}

// Where item `i` starts, below the first item's top.
function itemOffset(model, i) {
  const { win } = model;
  let offset = i * win.pitch;
  for (const j of win.open) if (j < i) offset += extraOf(model, j);
  return offset;
}

// The item at `y` below the first item's top.
function itemIndexAt(model, y) {
  const { win } = model;
  let extra = 0;
  for (const j of [...win.open].sort((a, b) => a - b)) {
    const start = j * win.pitch + extra;
    if (y < start) break;
    const add = extraOf(model, j);
    if (y < start + win.pitch + add) return j;
    extra += add;
  }
  return Math.floor((y - extra) / win.pitch);
}

function updateWindow() {
  const model = shown;
  const win = model?.win;
  if (!win?.top) return;
  const n = model.count;
  const top = listArea.scrollTop - win.base;
  const first = Math.min(n, Math.max(0, itemIndexAt(model, top) - WINDOW_MARGIN));
  const last = Math.min(n, itemIndexAt(model, top + listArea.clientHeight) + 1 + WINDOW_MARGIN);
  if (first !== win.start || last !== win.end) placeItems(model, first, Math.max(first, last));
}

// Items that stay in the window are kept, so a focused control keeps focus.
// The new items and the spacers' heights go in before the old items leave:
// removing a focused item lays the list out at once, and a list shorter
// than the scroll position then would pull the position back.
function placeItems(model, first, last) {
  const { win } = model;
  // The spacers stand in the list only while some item is not drawn.
  if (!win.top.isConnected) {
    listArea.prepend(win.top);
    listArea.append(win.bottom);
  }
  // Open groups leaving the window are measured before anything changes.
  for (const i of win.open) if (win.drawn.has(i) && (i < first || i >= last)) extraOf(model, i);
  const leaving = [...win.drawn].filter(([i]) => i < first || i >= last);
  const kept = win.drawn.size > leaving.length;
  const keptFirst = kept ? Math.max(win.start, first) : last;
  const keptEnd = kept ? Math.min(win.end, last) : last;
  const above = document.createDocumentFragment();
  for (let i = first; i < keptFirst; i++) above.append(drawItem(model, i));
  win.top.after(above);
  const below = document.createDocumentFragment();
  for (let i = keptEnd; i < last; i++) below.append(drawItem(model, i));
  win.bottom.before(below);
  win.top.style.height = `${itemOffset(model, first)}px`;
  win.bottom.style.height = `${itemOffset(model, model.count) - itemOffset(model, last)}px`;
  for (const [i, block] of leaving) {
    block.remove();
    win.drawn.delete(i);
    model.drop(i);
  }
  win.start = first;
  win.end = last;
  if (first === 0 && last === model.count) {
    win.top.remove();
    win.bottom.remove();
  }
}

listArea.addEventListener("scroll", updateWindow, { passive: true });
new ResizeObserver(updateWindow).observe(listArea);

// A long list is drawn a screenful at a time: the first batch before the
// next frame, the rest in batches between frames. Meanwhile a spacer holds
// the undrawn items' height (every closed item is as high as the first), so
// the list scrolls as far as it will at once.
const FIRST_BATCH = 100;
const BATCH = 200;

// Input goes first: while the user clicks or types, the next batch waits a
// frame, so the frame that shows their change carries none of the drawing
// (with thousands of groups a batch costs more than a tick).
const INPUT_FIRST_MS = 120;
let lastInput = -Infinity;
for (const type of ["pointerdown", "keydown", "click", "change"]) {
  document.addEventListener(type, () => (lastInput = performance.now()), true);
}

function drawInBatches(parent, total, make, current) {
  let next = 0;
  let spacer = null;
  let pitch = 0;
  const batch = (size) => {
    const end = Math.min(total, next + size);
    const items = document.createDocumentFragment();
    for (; next < end; next++) items.append(make(next));
    if (spacer) spacer.before(items);
    else parent.append(items);
  };
  batch(FIRST_BATCH);
  if (next >= total) return;
  const [a, b] = [parent.children[0], parent.children[1]];
  pitch = b.getBoundingClientRect().top - a.getBoundingClientRect().top;
  spacer = element("div", "list-spacer");
  parent.append(spacer);
  // After the first frame, a batch at the start of each frame, so that no
  // batch lies waiting when input comes between two frames.
  const step = () => {
    if (!current()) return;
    if (performance.now() - lastInput < INPUT_FIRST_MS) {
      requestAnimationFrame(step);
      return;
    }
    batch(BATCH);
    if (next < total) {
      spacer.style.height = `${(total - next) * pitch}px`;
      requestAnimationFrame(step);
    } else {
      spacer.remove();
    }
  };
  spacer.style.height = `${(total - next) * pitch}px`;
  afterFrame(step);
}

listArea.addEventListener("change", (e) => {
  const owner = boxOwner.get(e.target);
  if (!owner) return;
  const on = e.target.checked;
  if (!owner.path) {
    tick(owner.group.members.map((m) => m.path), on);
    return;
  }
  tick([owner.path], on);
  const group = owner.group;
  if (!group) return;
  // Ticking a child closes its group; the focus goes to the group's head
  // rather than to the page, as the ticked box is no longer shown.
  const hadFocus = group.children.contains(document.activeElement);
  setOpen(group, false);
  if (hadFocus) group.toggle.focus();
});

// The group whose head holds `target`; none in the flat view.
function groupOfHead(target) {
  const head = target.closest(".group-head");
  const owner = head && boxOwner.get(head.firstChild);
  return owner && !owner.path ? owner.group : null;
}

listArea.addEventListener("click", (e) => {
  if (e.target instanceof HTMLInputElement) return;
  const group = groupOfHead(e.target);
  if (group) setOpen(group, !group.block.classList.contains("open"));
});

listArea.addEventListener("keydown", (e) => {
  if ((e.key !== "Enter" && e.key !== " ") || e.target.getAttribute("role") !== "button") return;
  e.preventDefault(); // Space would scroll the list
  if (e.repeat) return;
  const group = groupOfHead(e.target);
  if (group) setOpen(group, !group.block.classList.contains("open"));
});

// Whether the age buttons take a folder for `days`: its age (its project's
// where that is newer: ageTime) lies at least `days` whole days back, by
// the same days that its row shows: a row that reads "1 mo" is taken by the
// 30-day span. Folders inside hidden or program folders are left for the
// user to tick: they may belong to an installed tool; so are those whose
// git status could not be read: they may hold source; so are those holding
// files git tracks, those nothing vouches for, and kept ones. The engine's
// stale_by_age, which `trovella-cli clean` goes by, is the same rule
// (tests/data/age_rule_cases.json: the cases both are tested on).
function staleByAge(d, days, now) {
  if (d.in_hidden === true || d.tracked_unknown === true || typeof d.newest !== "number") return false;
  if (d.tracked > 0 || d.marker === "" || d.kept === true) return false;
  return ageDays(ageTime(d), now) >= days;
}

// Ticks, in list order, every folder the age buttons take for `days`. It
// adds to the selection.
function tickOlderThan(days) {
  const now = Date.now() / 1000;
  const paths = [];
  for (const d of dirs) if (staleByAge(d, days, now)) paths.push(d.path);
  const before = selected.size;
  tick(paths, true);
  toast(t("ageSpanDone", { count: selected.size - before, span: t(`ageSpan${days}`) }));
}

function showAgePick() {
  $("age-pick-label").textContent = t("agePick");
  for (const button of agePick.querySelectorAll(".age-span")) {
    const span = t(`ageSpan${button.dataset.days}`);
    button.textContent = span;
    button.title = t("ageSpanTip", { span });
    button.setAttribute("aria-label", button.title);
  }
}

agePick.addEventListener("click", (e) => {
  const button = e.target.closest(".age-span");
  if (button) tickOlderThan(Number(button.dataset.days));
});

for (const tab of document.querySelectorAll(".tab")) {
  tab.addEventListener("click", () => {
    for (const other of document.querySelectorAll(".tab")) other.classList.toggle("active", other === tab);
    showPressed(".tab");
    view = tab.dataset.view;
    renderList();
  });
}

// ---- steering: select all, clear, sort, filter, a row's menu --------------

// What the current view shows, filter applied, in `dirs` order.
function shownPaths() {
  const at = matching();
  return at ? at.map((i) => dirs[i].path) : dirs.map((d) => d.path);
}

$("select-all").addEventListener("click", () => tick(shownPaths(), true));
$("clear-selection").addEventListener("click", () => tick(shownPaths(), false));

sortPick.addEventListener("change", () => {
  sortKey = Object.hasOwn(ORDERS, sortPick.value) ? sortPick.value : "size";
  renderList();
});

filterInput.addEventListener("input", () => {
  filterText = filterInput.value;
  renderList();
});

// A row's own menu, for the row that has a path (a flat row, a group's
// child row, and a project's head, for the project's folder): from the
// mouse's right button, or from the Menu key or Shift+F10 on the row's
// focused box. The focus goes back to that box.
let menuFor = null;

function rowAt(target) {
  const row = target instanceof Element ? target.closest(".child, .group-head") : null;
  const box = row?.firstElementChild;
  const owner = box && boxOwner.get(box);
  if (owner?.path !== undefined) return { row, box, path: owner.path };
  // A kind's head names no single folder.
  const path = owner?.group && view === "project" ? projectFolder(owner.group) : null;
  return path ? { row, box, path } : null;
}

// The folder a project group stands for: the path of a member up to the
// group's names below the root ("web/packages"), or the folder holding it
// where the name is the found folder's own ("web/dist"). None for a
// member that does not lie below the scan's root.
function projectFolder(group) {
  const member = group.members[0];
  if (!member) return null;
  const below = belowRoot(member.path);
  if (below === member.path) return null;
  const depth = String(group.name).split("/").length;
  let end = 0;
  for (let seen = 0; seen < depth && end < below.length; seen++) {
    end++; // the separator before the name
    while (end < below.length && !/[\\/]/.test(below[end])) end++;
  }
  let folder = member.path.slice(0, member.path.length - below.length + end);
  if (group.members.some((m) => m.path === folder)) {
    folder = folder.slice(0, Math.max(folder.search(/[\\/][^\\/]*$/), 0)) || folder.slice(0, 1);
  }
  return folder;
}

function menuItems() {
  return [...rowMenu.querySelectorAll(".row-menu-item")].filter((item) => !item.classList.contains("hidden"));
}

// Where the menu was asked for; a smaller window moves it back inside.
let menuAt = null;

function placeRowMenu() {
  // Inside the window, beside the pointer or below the row.
  const { width, height } = rowMenu.getBoundingClientRect();
  rowMenu.style.left = `${Math.max(0, Math.min(menuAt.x, innerWidth - width))}px`;
  rowMenu.style.top = `${Math.max(0, Math.min(menuAt.y, innerHeight - height))}px`;
}

function openRowMenu(hit, x, y) {
  menuFor = hit;
  menuAt = { x, y };
  // Said with the menu: which folder its items act on.
  rowMenu.setAttribute("aria-label", hit.path);
  showKeepItems(hit.path);
  show(rowMenu, true);
  placeRowMenu();
  menuItems()[0].focus();
}

addEventListener("resize", () => {
  if (!rowMenu.classList.contains("hidden")) placeRowMenu();
});

function closeRowMenu(refocus) {
  if (rowMenu.classList.contains("hidden")) return;
  const back = menuFor?.box;
  menuFor = null;
  show(rowMenu, false);
  if (refocus && back?.isConnected) back.focus();
}

listArea.addEventListener("contextmenu", (e) => {
  const hit = rowAt(e.target);
  if (!hit) return;
  e.preventDefault();
  openRowMenu(hit, e.clientX, e.clientY);
});

listArea.addEventListener("keydown", (e) => {
  if (e.key !== "ContextMenu" && !(e.key === "F10" && e.shiftKey)) return;
  const hit = rowAt(e.target);
  if (!hit) return;
  e.preventDefault();
  const box = hit.box.getBoundingClientRect();
  openRowMenu(hit, box.left, box.bottom + 4);
});

// The browser's own menu never shows over this one.
rowMenu.addEventListener("contextmenu", (e) => e.preventDefault());

rowMenu.addEventListener("keydown", (e) => {
  const items = menuItems();
  const at = items.indexOf(document.activeElement);
  const move = { ArrowDown: 1, ArrowUp: -1, Home: -at, End: items.length - 1 - at }[e.key];
  if (move !== undefined) {
    e.preventDefault();
    items[(at + move + items.length) % items.length].focus();
  } else if (e.key === "Escape" || e.key === "Tab") {
    e.preventDefault();
    closeRowMenu(true);
  }
});

// A press anywhere else, a scroll of the list or the focus leaving it
// closes the menu.
document.addEventListener(
  "pointerdown",
  (e) => {
    if (!rowMenu.contains(e.target)) closeRowMenu(false);
  },
  true,
);
listArea.addEventListener("scroll", () => closeRowMenu(false), { passive: true });
rowMenu.addEventListener("focusout", (e) => {
  if (!rowMenu.contains(e.relatedTarget)) closeRowMenu(false);
});

// A copy through the clipboard's own interface, or, where the page may not
// use it, through a selection copied the old way.
async function copyPath(path) {
  try {
    await navigator.clipboard.writeText(path);
  } catch {
    const back = document.activeElement;
    const area = element("textarea", "copy-source");
    area.value = path;
    document.body.append(area);
    area.select();
    let copied = false;
    try {
      copied = document.execCommand("copy");
    } catch {
      copied = false;
    }
    area.remove();
    back?.focus?.();
    if (!copied) {
      toast(t("copyFailed"), "err");
      return;
    }
  }
  toast(t("copied"), "ok");
}

// How the program's answer begins when it found nothing on this desktop to
// show an item with (no file manager, no folder handler): said plainly, in
// the page's language, rather than as the desktop's own error text.
const NO_FILE_MANAGER = "no file manager could be asked to show";

async function revealPath(path) {
  try {
    await bridge.call("reveal_path", { path });
  } catch (err) {
    if (String(err).startsWith(NO_FILE_MANAGER)) {
      console.warn(String(err));
      toast(t("revealNoFileManager"), "err");
      return;
    }
    toast(t("revealFailed", { err }), "err");
  }
}

$("menu-copy").addEventListener("click", () => {
  const path = menuFor?.path;
  closeRowMenu(true);
  if (path !== undefined) copyPath(path);
});
$("menu-reveal").addEventListener("click", () => {
  const path = menuFor?.path;
  closeRowMenu(true);
  if (path !== undefined) revealPath(path);
});

// ---- keep marks -------------------------------------------------------------

// The folder holding a found folder: its project, where its mark goes.
const parentOf = (path) => path.slice(0, Math.max(path.search(/[\\/][^\\/]*$/), 0)) || path.slice(0, 1);
const markIn = (folder) => `${folder}${/[\\/]$/.test(folder) ? "" : folder.includes("\\") ? "\\" : "/"}.trovella-keep`;

// Keep or "Don't keep", for a found folder's row of an engine that reports
// keep marks; neither for a project's head, which names no found folder.
function showKeepItems(path) {
  const i = recordsByPath().get(path)?.[0];
  const d = i === undefined ? undefined : dirs[i];
  const known = typeof d?.kept === "boolean";
  show($("menu-keep"), known && !d.kept);
  show($("menu-unkeep"), known && d.kept);
  if (!known) return;
  $("menu-keep").title = t("menuKeepTip", { folder: parentOf(path) });
  $("menu-unkeep").title = t("menuUnkeepTip", { file: markIn(parentOf(path)) });
}

// Writes or removes the mark in the project folder of the found folder at
// `path`, through the program; the project's folders then show it.
async function changeKeep(path, keep) {
  let file;
  try {
    file = await bridge.call("keep_project", { path, keep });
  } catch (err) {
    toast(t("keepFailed", { err }), "err");
    return;
  }
  const folder = parentOf(path);
  for (const d of dirs) if (parentOf(d.path) === folder) d.kept = keep;
  renderList({ keepScroll: true, keepOpen: true });
  toast(t(keep ? "keepDone" : "unkeepDone", { file }), "ok");
}

$("menu-keep").addEventListener("click", () => {
  const path = menuFor?.path;
  closeRowMenu(true);
  if (path !== undefined) changeKeep(path, true);
});
$("menu-unkeep").addEventListener("click", () => {
  const path = menuFor?.path;
  closeRowMenu(true);
  if (path !== undefined) changeKeep(path, false);
});

// ---- cleanup flow --------------------------------------------------------

const confirmCancel = $("confirm-cancel");
const confirmOk = $("confirm-ok");

// While the dialog asks, nothing behind it may change what will be deleted:
// the backdrop stops the mouse, and inert stops the keyboard (Tab + Space on a
// checkbox would otherwise change the selection under a stale count).
// The focus starts on the harmless button and goes back where it was when
// the dialog opened (the cleanup button, unless that is gone).
let confirmReturn = null;

function showConfirm(on) {
  const wasOpen = !confirmDialog.classList.contains("hidden");
  if (on && !wasOpen) {
    closeRowMenu(false);
    confirmReturn = document.activeElement;
  }
  show(confirmDialog, on);
  for (const region of document.body.children) {
    if (region !== confirmDialog && region !== toastBox) region.inert = on;
  }
  if (on) {
    confirmCancel.focus();
  } else if (wasOpen) {
    const back = confirmReturn;
    confirmReturn = null;
    if (back?.isConnected && back !== document.body && !back.disabled) back.focus();
    else deleteButton.focus();
  }
}

function confirmOpen() {
  return !confirmDialog.classList.contains("hidden");
}

// The confirmation's stops are its two buttons, after the Trash box when it
// shows; Escape cancels.
function confirmStops() {
  const box = $("confirm-trash-box");
  return $("confirm-trash").classList.contains("hidden") ? [confirmCancel, confirmOk] : [box, confirmCancel, confirmOk];
}
trapFocus(confirmDialog, confirmOpen, confirmStops, () => showConfirm(false));
// A press on the backdrop or the card's text would move the focus to the page.
confirmDialog.addEventListener("mousedown", (e) => {
  if (!e.target.closest("button")) e.preventDefault();
});

// What a cleanup of the folders at `paths` gives back; null where a record
// does not say.
function selectedBack(paths) {
  let sum = 0;
  for (const path of paths) {
    for (const i of recordsByPath().get(path) ?? []) {
      const back = backBytes(dirs[i]);
      if (back === null) return null;
      sum += back;
    }
  }
  return sum;
}

function askDelete() {
  if (selected.size === 0 && cacheTicked.size === 0) return;
  const plan = selectionPlan();
  confirmPlan = plan;
  show($("confirm-text"), plan.folders.length > 0);
  confirmCaches(plan);
  // Each warning counts its folders and names the first few.
  const inGit = [];
  const inHidden = [];
  const unvouched = [];
  const kept = [];
  for (const path of plan.folders) {
    for (const i of recordsByPath().get(path) ?? []) {
      const d = dirs[i];
      // A folder whose git status could not be read may hold tracked files.
      if (d.tracked > 0 || d.tracked_unknown === true) inGit.push(d.path);
      if (d.in_hidden === true) inHidden.push(d.path);
      if (d.marker === "") unvouched.push(d.path);
      if (d.kept === true) kept.push(d.path);
    }
  }
  const warning = (id, paths, key) => {
    confirmLine(id, paths.length > 0, t(key, { count: paths.length }));
    showNames($(`${id}-names`), paths);
  };
  warning("confirm-git", inGit, "confirmGit");
  warning("confirm-hidden", inHidden, "confirmHidden");
  warning("confirm-marker", unvouched, "confirmMarker");
  warning("confirm-kept", kept, "confirmKept");
  showTrashChoice();
  confirmFigures(plan);
  showConfirm(true);
}

// The plan the open confirmation shows, for its figures to follow the Trash box.
let confirmPlan = null;

// Sizes keep their units on their line, as everywhere else.
function confirmLine(id, on, text) {
  show($(id), on);
  setFigures($(id), on ? text : "");
}

// The confirmation's figures of what comes back: what is deleted for good,
// never what goes to the Trash, whose space is not freed.
function confirmFigures(plan) {
  const trashing = trashChosen() ? new Set(doubtfulPaths(plan.folders)) : new Set();
  const freed = plan.folders.filter((path) => !trashing.has(path));
  const freedBytes = trashing.size ? freed.reduce((sum, path) => sum + pathBytes(path), 0) : plan.folderBytes;
  // "Freeing about" names what comes back, the files' figure after it.
  const freeing = freedFigure(selectedBack(freed), freedBytes);
  setFigures(
    $("confirm-text"),
    [t("confirmText", { count: plan.folders.length, size: freeing.size }), freeing.files].filter((text) => text !== "").join(" "),
  );
  // What the selection frees on disk never counts space that stays in use
  // elsewhere; records from an older engine add no line.
  let measured = false;
  let disk = 0;
  let shared = 0;
  const add = (r) => {
    if (typeof r.disk_bytes !== "number") return;
    measured = true;
    const sharedHere = Math.min(r.shared_bytes ?? 0, r.disk_bytes);
    disk += r.disk_bytes - sharedHere;
    shared += sharedHere;
  };
  for (const c of plan.caches) add(c);
  for (const path of freed) for (const i of recordsByPath().get(path) ?? []) add(dirs[i]);
  // One figure, what the disk gets back, with what the files hold beside it.
  confirmLine("confirm-disk", measured, t("confirmDiskOf", { disk: fmtSize(disk), size: fmtSize(freedBytes + plan.cacheBytes) }));
  confirmLine("confirm-shared", shared > 0, t("confirmShared", { size: fmtSize(shared) }));
}

// ---- the way back for doubtful folders -------------------------------------

// A folder the page warns of: nothing vouches that a tool rebuilds it, git
// tracks files in it (or may), it lies in a hidden or program folder, or
// its owner marked it to be kept. A tag that says a folder may be someone's
// own work belongs here too.
function isDoubtful(d) {
  return d.marker === "" || d.tracked > 0 || d.tracked_unknown === true || d.in_hidden === true || d.kept === true;
}

function doubtfulPaths(paths) {
  return paths.filter((path) => (recordsByPath().get(path) ?? []).some((i) => isDoubtful(dirs[i])));
}

// Whether the doubtful folders go to the Trash: the confirmation offers it
// and the box is ticked.
function trashChosen() {
  return !$("confirm-trash").classList.contains("hidden") && $("confirm-trash-box").checked;
}

$("confirm-trash-box").addEventListener("change", () => {
  if (confirmPlan) confirmFigures(confirmPlan);
});

// The confirmation offers the Trash for the doubtful folders ticked, ticked
// by default each time it opens; the others are deleted for good, as ever.
function showTrashChoice() {
  const doubtful = doubtfulPaths([...selected]);
  show($("confirm-trash"), doubtful.length > 0);
  $("confirm-trash-box").checked = true;
  const size = fmtSize(doubtful.reduce((sum, path) => sum + pathBytes(path), 0));
  $("confirm-trash-text").textContent =
    doubtful.length === 1 ? t("trashInsteadOne", { size }) : t("trashInstead", { count: doubtful.length, size });
}

// Where a cleanup of two calls stands: the events of the second go on from
// the first's count, over the whole request.
let cleanupSpan = null;

function overCleanup(event) {
  return cleanupSpan ? { ...event, done: event.done + cleanupSpan.before, total: cleanupSpan.total } : event;
}

// Runs the confirmed cleanup: the doubtful folders to the Trash first when
// the confirmation says so (trash_dirs), the rest deleted (delete_dirs).
// One report of the deletion's shape comes back: the deletion's figures
// (a move frees nothing), every failure, how many folders went to the
// Trash (`trashed`) holding how much (`trashed_bytes`, the scan's figure),
// and the paths in the order they were handled (`order`), whose last
// `cancelled` a Stop left untouched: a Stop during the move to the Trash
// deletes nothing after it.
async function runCleanup(args) {
  const toTrash = trashChosen() ? new Set(doubtfulPaths(args.paths)) : new Set();
  const trash = args.paths.filter((path) => toTrash.has(path));
  const remove = args.paths.filter((path) => !toTrash.has(path));
  cleanupSpan = { before: 0, total: args.paths.length };
  try {
    let trashed = null;
    let removed = null;
    let skipped = 0;
    if (trash.length > 0) {
      trashed = await bridge.call("trash_dirs", { ...args, paths: trash });
      cleanupSpan.before = trash.length;
    }
    if (remove.length > 0) {
      if (stopAsked || trashed?.cancelled > 0) skipped = remove.length;
      else removed = await bridge.call("delete_dirs", { ...args, paths: remove });
    }
    const stayed = new Set((trashed?.failed ?? []).map((f) => f.path));
    const cancelledTrash = Number.isSafeInteger(trashed?.cancelled) ? trashed.cancelled : 0;
    const moved = trash.slice(0, trash.length - cancelledTrash).filter((path) => !stayed.has(path));
    const cancelled = cancelledTrash + skipped + (Number.isSafeInteger(removed?.cancelled) ? removed.cancelled : 0);
    return {
      ...(removed ?? { ...trashed, freed_bytes: 0, ok: 0, freed_disk_bytes: 0 }),
      failed: [...(trashed?.failed ?? []), ...(removed?.failed ?? [])],
      cancelled,
      trashed: trashed?.ok ?? 0,
      trashed_bytes: [...new Set(moved)].reduce((sum, path) => sum + pathBytes(path), 0),
      order: [...trash, ...remove],
    };
  } finally {
    cleanupSpan = null;
  }
}

// A cleanup's toast: its sentences (the deletion's first), then what went
// to the Trash; the deletion's own sentence left out when it deleted
// nothing and nothing failed.
function withTrashed(report, parts, separator = " ") {
  if (!(report.trashed > 0)) return parts.filter((text) => text !== "").join(separator);
  const size = fmtSize(report.trashed_bytes);
  const said =
    report.trashed === 1 ? t("trashedReportOne", { size }) : t("trashedReport", { count: report.trashed, size });
  const kept = report.ok === 0 && report.failed.length === 0 ? parts.slice(1) : parts;
  return [...kept, said].filter((text) => text !== "").join(separator);
}

// Up to five of `paths` as a list, and how many more there are.
const NAMED = 5;
function showNames(list, paths) {
  const items = paths.slice(0, NAMED).map((path) => {
    const item = element("li", "confirm-name");
    setTip(item, path);
    return item;
  });
  if (paths.length > NAMED) items.push(element("li", "confirm-more", t("andMore", { n: paths.length - NAMED })));
  list.replaceChildren(...items);
  show(list, paths.length > 0);
}

// The report of what the cleanups since the scan could not remove, and why,
// in the current language: the program's reason for a code this page does
// not know, or for none (an older program). Long reports name the first
// few hundred.
const REPORT_MAX = 500;

function showReport(entries) {
  reportEntries = entries;
  show(reportPanel, entries.length > 0);
  if (entries.length === 0) {
    $("cleanup-report-list").replaceChildren();
    return;
  }
  $("cleanup-report-title").textContent =
    entries.length === 1 ? t("reportTitleOne") : t("reportTitleMany", { n: entries.length });
  const items = entries.slice(0, REPORT_MAX).map((f) => {
    const item = element("li", "report-item");
    const path = element("span", "report-path");
    setTip(path, f.path);
    let why = heldByText(f) || reasonText(f.code) || (typeof f.error === "string" ? f.error : "");
    const blocked = blockedText(f, why);
    if (blocked) {
      why = [blocked, f.removed_bytes > 0 ? t("reportRemovedRest", { size: fmtSize(f.removed_bytes) }) : ""]
        .filter((w) => w !== "")
        .join(" · ");
    } else if (Number.isInteger(f.removed_bytes) && f.removed_bytes > 0) {
      why = [why, t("reportPartly", { size: fmtSize(f.removed_bytes) })].filter((w) => w !== "").join(" · ");
    }
    item.append(path, element("span", "report-reason", why));
    return item;
  });
  if (entries.length > REPORT_MAX) {
    items.push(element("li", "report-more", t("andMore", { n: entries.length - REPORT_MAX })));
  }
  $("cleanup-report-list").replaceChildren(...items);
}

// A failure whose removal went on past the entries that resisted it names
// the first of them and how many more: ".bin/esbuild and 3 more could not
// be removed: permission denied". "" for any other failure.
function blockedText(f, reason) {
  const b = f.blocked;
  if (!b || typeof b.entry !== "string" || !Number.isSafeInteger(b.count) || b.count < 1) return "";
  return b.count === 1
    ? t("reportBlockedOne", { entry: b.entry, reason })
    : t("reportBlockedMany", { entry: b.entry, n: b.count - 1, reason });
}

// A folder a cleanup removed in part is listed with what is left of it.
function whatIsLeft(d, removed) {
  if (!Number.isSafeInteger(removed) || removed <= 0) return d;
  const left = { ...d, bytes: Math.max(0, d.bytes - removed) };
  if (typeof d.disk_bytes === "number") {
    left.disk_bytes = Math.max(Math.min(d.shared_bytes ?? 0, d.disk_bytes), d.disk_bytes - removed);
  }
  return left;
}

// "node.exe (pid 4242), Code.exe (pid 17)" from a report's `held_by`; ""
// when it names nobody (or comes from an older program).
function programsText(heldBy) {
  if (!Array.isArray(heldBy)) return "";
  return heldBy
    .filter((h) => h && typeof h.name === "string" && Number.isInteger(h.pid))
    .map((h) => `${h.name} (pid ${h.pid})`)
    .join(", ");
}

// A failure in use that names the programs holding it, in their words.
function heldByText(f) {
  const programs = f.code === "in_use" ? programsText(f.held_by) : "";
  return programs ? t("reasonInUseBy", { programs }) : "";
}

// The folders the last cleanup removed while processes used them (Linux
// allows that): which ones, so the user can restart them.
let busyEntries = [];
const busyPanel = $("cleanup-busy");

function showBusy(entries) {
  busyEntries = entries;
  const named = entries.filter((b) => typeof b?.path === "string" && programsText(b.held_by) !== "");
  show(busyPanel, named.length > 0);
  $("cleanup-busy-title").textContent =
    named.length === 1 ? t("busyTitleOne") : t("busyTitleMany", { n: named.length });
  const items = named.slice(0, REPORT_MAX).map((b) => {
    const item = element("li", "report-item");
    const path = element("span", "report-path");
    setTip(path, b.path);
    item.append(path, element("span", "report-reason", t("busyReason", { programs: programsText(b.held_by) })));
    return item;
  });
  if (named.length > REPORT_MAX) {
    items.push(element("li", "report-more", t("andMore", { n: named.length - REPORT_MAX })));
  }
  $("cleanup-busy-list").replaceChildren(...items);
}

$("cleanup-busy-close").addEventListener("click", () => {
  showBusy([]);
  (deleteButton.disabled ? filterInput : deleteButton).focus();
});

// After a cleanup: its failures, then those of earlier cleanups that it did
// not try again and that are still listed.
function reportAfter(failures, sent) {
  const now = new Set(failures.map((f) => f.path));
  const earlier = reportEntries.filter((f) => !sent.has(f.path) && !now.has(f.path) && recordsByPath().has(f.path));
  // Every failure of this cleanup is said, also where a scan that ran beside
  // it has not listed (or no longer lists) the folder.
  const said = failures.filter((f) => typeof f?.path === "string");
  showReport([...said, ...earlier]);
}

$("cleanup-report-close").addEventListener("click", () => {
  showReport([]);
  // The focus would otherwise fall back to the page.
  (deleteButton.disabled ? filterInput : deleteButton).focus();
});

// What the failed paths of a cleanup removed before they stopped (a
// report's failures from an older engine say nothing, and add nothing).
function partlyRemoved(failures) {
  const partly = failures.filter((f) => Number.isInteger(f.removed_bytes) && f.removed_bytes > 0);
  if (partly.length === 0) return "";
  const size = fmtSize(partly.reduce((sum, f) => sum + BigInt(f.removed_bytes), 0n));
  return partly.length === 1
    ? t("deletePartlyOne", { size })
    : t("deletePartlyMany", { count: partly.length, size });
}

async function doDelete() {
  showConfirm(false);
  const plan = selectionPlan();
  const request = plan.folders;
  const root = listRoot;
  const rootId = listRootId;
  show(progressStrip, true);
  lastDeleteEvent = null;
  cleaning = true;
  // While a scan runs, the bar is the scan's and the cleanup has its line.
  if (!scanning) showCleanupProgress();
  showCleanupLine();
  deleteButton.disabled = true;

  try {
    const args = { paths: request, root };
    if (rootId !== null) args.root_id = rootId;
    const report = request.length ? await runCleanup(args) : { freed_bytes: 0, ok: 0, failed: [], freed_disk_bytes: 0 };
    // A cleanup stopped by its Stop goes no further.
    if (plan.caches.length && !stopAsked) await cleanCaches(plan.caches, report);
    const failedPaths = report.failed.map((f) => f.path);
    const failed = new Set(failedPaths);
    const sent = new Set(request);
    // A stopped cleanup left the last paths of its request untouched: they
    // stay listed (older programs do not say).
    const cancelled = Number.isSafeInteger(report.cancelled) && report.cancelled > 0 ? Math.min(report.cancelled, request.length) : 0;
    const handled = report.order ?? request;
    const untouched = new Set(handled.slice(handled.length - cancelled));
    // Folders inside a ticked cache went with it.
    const withCaches = new Set(plan.allFolders.filter((p) => !sent.has(p)));
    const gone = (path) => (sent.has(path) && !failed.has(path) && !untouched.has(path)) || withCaches.has(path);
    const removedOf = new Map(report.failed.map((f) => [f.path, f.removed_bytes]));
    setDirs(dirs.filter((d) => !gone(d.path)).map((d) => (removedOf.has(d.path) ? whatIsLeft(d, removedOf.get(d.path)) : d)));
    if (scanning) {
      for (const path of [...request, ...withCaches]) if (gone(path)) removedWhileScanning.add(path);
      failedWhileScanning.push(...failedPaths);
    }
    // Only listed directories can be selected: a scan that replaced the list
    // while this cleanup ran must not leave invisible paths selected.
    setSelection(failedPaths.filter((p) => recordsByPath().has(p)));
    renderSummary();
    renderList({ keepScroll: true });
    reportAfter(report.failed, sent);
    showBusy(Array.isArray(report.busy) ? report.busy : []);
    // What the file system got back (an older program says only the files').
    const freed = freedFigure(
      Number.isSafeInteger(report.freed_disk_bytes) ? report.freed_disk_bytes : null,
      report.freed_bytes,
    );
    const size = freed.size;
    const withFiles = (text) => (freed.files ? `${text} ${freed.files}` : text);
    const stopped = cancelled > 0 ? t("deleteCancelled", { n: cancelled }) : "";
    if (failedPaths.length > 0) {
      cleanupToast(
        withTrashed(report, [
          withFiles(t("deletePartial", { size, ok: report.ok, failed: failedPaths.length })),
          partlyRemoved(report.failed),
          stopped,
        ]),
        "err",
      );
      console.warn("删除失败:", report.failed);
    } else {
      cleanupToast(withTrashed(report, [withFiles(t("deleteDone", { size, ok: report.ok })), stopped], " · "), "ok");
    }
    // The cleanup happened; only its record could not be kept.
    if (typeof report.history_warning === "string") toast(t("historyWarning", { err: report.history_warning }), "err");
  } catch (err) {
    toast(t("deleteFailed", { err }), "err");
  }

  cleaning = false;
  // The Stop lost the focus when it was disabled; it goes on from there.
  const stopHadFocus = cleanupStop.contains(document.activeElement) ||
    (stopAsked && (document.activeElement === document.body || !document.activeElement));
  stopAsked = false;
  showCleanupLine();
  // A scan still running keeps the strip.
  show(progressStrip, scanning);
  renderSummary();
  askCaches();
  askHistory();
  if (stopHadFocus) (deleteButton.disabled ? scanButton : deleteButton).focus();
  // The cleanup button lost the focus when it was disabled for the cleanup.
  if (!deleteButton.disabled && (document.activeElement === document.body || !document.activeElement)) {
    deleteButton.focus();
  }
}

bridge.on("delete-progress", (raw) => {
  const event = overCleanup(raw);
  lastDeleteEvent = event;
  // While a scan runs beside the cleanup, the cleanup's line says it.
  if (scanning && cleaning) showCleanupLine();
  else showDeterminate(event, "deleting");
});

// ---- a cleanup beside a scan, and its Stop --------------------------------

const cleanupLine = $("cleanup-line");
const cleanupText = $("cleanup-progress-text");
const cleanupStop = $("cleanup-stop");
let lastDeleteEvent = null; // the running cleanup's latest progress
let stopAsked = false; // the running cleanup's Stop was pressed
// The cleanup's last words, so that a scan ending soon after adds to them
// rather than hide them.
let lastCleanupToast = null;

// What a cleanup gave back so far (an older program says only the lengths
// of the files it removed).
function deletedSoFar(event) {
  return freedFigure(typeof event.disk_so_far === "number" ? event.disk_so_far : null, event.bytes_so_far);
}

function deletingText(event) {
  const freed = deletedSoFar(event);
  const text = t("deleting", { done: event.done, total: event.total, size: freed.size, current: event.current });
  return freed.files ? `${text} ${freed.files}` : text;
}

// The line under the bar while a cleanup runs: its Stop, and its progress
// while a scan has the bar.
function showCleanupLine() {
  show(cleanupLine, cleaning);
  if (!cleaning) cleanupStop.disabled = false;
  setQuietText(cleanupText, cleaning && scanning && lastDeleteEvent ? deletingText(lastDeleteEvent) : "");
}

// The bar and its line given back to the cleanup (at its start, or when a
// scan beside it ends).
function showCleanupProgress() {
  showCleanupLine();
  if (lastDeleteEvent) {
    showDeterminate(lastDeleteEvent, "deleting");
    return;
  }
  barFill.classList.remove("pulse");
  barFill.style.width = "0%";
  progressText.textContent = "";
}

function cleanupToast(text, kind) {
  lastCleanupToast = { text, kind, at: performance.now() };
  toast(text, kind);
}

// A scan's last words, after the cleanup's if those are still shown.
function toastAfterCleanup(text, kind) {
  const earlier = lastCleanupToast;
  lastCleanupToast = null;
  if (earlier && performance.now() - earlier.at < 4000 && !toastBox.classList.contains("hidden")) {
    toast(`${earlier.text} ${text}`, earlier.kind === "err" ? "err" : kind);
    return;
  }
  toast(text, kind);
}

// Asks the program to stop the cleanup after the folder it is removing; its
// answer then says how many were left untouched.
async function stopCleanup() {
  if (!cleaning || cleanupStop.disabled) return;
  stopAsked = true;
  cleanupStop.disabled = true;
  try {
    await bridge.call("cancel_delete", {});
  } catch {
    cleanupStop.disabled = !cleaning; // a program without it: the cleanup goes on
  }
}

// ---- tool caches -----------------------------------------------------------

// The tools' own caches (~/.gradle/caches, ~/.cargo/registry/cache, ...),
// asked for after each scan's answer and each cleanup, never before the
// user acts. Ticked ones join the selection, its figures, the confirmation
// and the cleanup; each is removed beneath the folder it was measured in.
const cachesPanel = $("caches");
const cachesToggle = $("caches-toggle");
const cachesList = $("caches-list");
let caches = [];
let cachesAsked = 0; // the latest request; an older answer is dropped
let cacheTicked = new Set(); // paths

const CACHE_ROW = shape(
  '<div class="group cache-row"><div class="group-head"><input type="checkbox"><span class="kind-tag"></span>' +
    '<span class="group-name cache-name"></span><span class="cache-path"></span><span class="cost-tag"></span>' +
    '<div class="sizebar"><div></div></div><span class="group-size"></span></div></div>',
);

async function askCaches() {
  const asked = ++cachesAsked;
  let report;
  try {
    report = await bridge.call("tool_caches", {});
  } catch (err) {
    console.warn("tool_caches:", err);
    return;
  }
  if (asked !== cachesAsked) return;
  caches = Array.isArray(report?.caches) ? report.caches.filter((c) => typeof c?.path === "string") : [];
  const listed = new Set(caches.map((c) => c.path));
  cacheTicked = new Set([...cacheTicked].filter((p) => listed.has(p)));
  renderCaches();
  renderSummary();
}

function cacheTotal() {
  return caches.reduce((sum, c) => sum + BigInt(c.bytes ?? 0), 0n);
}

function renderCaches() {
  show(cachesPanel, caches.length > 0);
  const size = fmtSize(cacheTotal());
  $("caches-heading").textContent =
    caches.length === 1 ? t("cachesHeadingOne", { size }) : t("cachesHeading", { size, count: caches.length });
  const scale = caches.reduce((m, c) => Math.max(m, c.bytes ?? 0), 0);
  cachesList.replaceChildren(...caches.map((c) => cacheRow(c, scale)));
}

function cacheRow(c, scale) {
  const block = CACHE_ROW.cloneNode(true);
  const [box, tool, name, path, cost, bar, size] = block.firstChild.children;
  // The list's boxes are drawn anew with each view: these keep their path on the row.
  block.dataset.path = c.path;
  box.setAttribute("aria-label", `${c.name} · ${c.path}`);
  box.checked = cacheTicked.has(c.path);
  tool.textContent = c.tool;
  setTip(name, c.name);
  setTip(path, c.path);
  const download = c.cost !== "rebuild";
  cost.textContent = t(download ? "cacheDownload" : "cacheRebuild");
  cost.title = t(download ? "cacheDownloadTip" : "cacheRebuildTip");
  if (typeof c.in_use === "string" && c.in_use !== "") {
    const tag = element("span", "in-use-tag", t("cacheInUse", { who: c.in_use }));
    tag.title = t("cacheInUseTip");
    cost.after(tag);
  }
  if (typeof c.newest === "number") bar.before(element("span", "age", ageText(c.newest)));
  setBar(bar.firstChild, c.bytes, scale);
  size.textContent = fmtSize(c.bytes);
  return block;
}

function setCachesOpen(open) {
  cachesToggle.setAttribute("aria-expanded", String(open));
  cachesPanel.classList.toggle("open", open);
  show(cachesList, open);
}

cachesToggle.addEventListener("click", () => setCachesOpen(cachesToggle.getAttribute("aria-expanded") !== "true"));

// The cache row at `target`, as rowAt gives a list row.
function cacheRowAt(target) {
  const row = target instanceof Element ? target.closest(".cache-row > .group-head") : null;
  return row ? { row, box: row.firstElementChild, path: row.parentElement.dataset.path } : null;
}

cachesList.addEventListener("change", (e) => {
  const hit = cacheRowAt(e.target);
  if (!hit || e.target !== hit.box) return;
  if (e.target.checked) cacheTicked.add(hit.path);
  else cacheTicked.delete(hit.path);
  renderSummary();
});

// The same row menu as the list's rows.
cachesList.addEventListener("contextmenu", (e) => {
  const hit = cacheRowAt(e.target);
  if (!hit) return;
  e.preventDefault();
  openRowMenu(hit, e.clientX, e.clientY);
});
cachesList.addEventListener("keydown", (e) => {
  if (e.key !== "ContextMenu" && !(e.key === "F10" && e.shiftKey)) return;
  const hit = cacheRowAt(e.target);
  if (!hit) return;
  e.preventDefault();
  const box = hit.box.getBoundingClientRect();
  openRowMenu(hit, box.left, box.bottom + 4);
});
cachesList.addEventListener("scroll", () => closeRowMenu(false), { passive: true });

$("clear-selection").addEventListener("click", () => {
  cacheTicked.clear();
  for (const box of cachesList.querySelectorAll("input")) box.checked = false;
  renderSummary();
});

// `path` is `folder` or lies below it.
function within(path, folder) {
  if (path === folder) return true;
  const end = folder.at(-1);
  if (end === "/" || end === "\\") return path.startsWith(folder);
  return path.startsWith(`${folder}/`) || path.startsWith(`${folder}\\`);
}

// What a cleanup of the selection sends, each path once: a ticked cache
// inside a ticked folder goes with the folder; a ticked folder inside a
// ticked cache goes with the cache.
function selectionPlan() {
  const ticked = caches.filter((c) => cacheTicked.has(c.path));
  const folders = [...selected];
  const withFolder = ticked.filter((c) => folders.some((f) => within(c.path, f)));
  const own = ticked.filter((c) => !withFolder.includes(c));
  const sentFolders = own.length ? folders.filter((f) => !own.some((c) => within(f, c.path))) : folders;
  let folderBytes = selectedBytes();
  if (sentFolders.length !== folders.length) folderBytes = sentFolders.reduce((s, f) => s + pathBytes(f), 0);
  const cacheBytes = own.reduce((s, c) => s + (c.bytes ?? 0), 0);
  return { folders: sentFolders, allFolders: folders, caches: own, folderBytes, cacheBytes, bytes: folderBytes + cacheBytes };
}

// The confirmation's lines for the caches in the plan; in-use ones named in red.
function confirmCaches(plan) {
  const list = plan.caches;
  const download = list.some((c) => c.cost !== "rebuild");
  const key = (list.length === 1 ? "confirmCache" : "confirmCaches") + (download ? "Download" : "Rebuild");
  show($("confirm-caches"), list.length > 0);
  setFigures($("confirm-caches"), list.length ? t(key, { count: list.length, size: fmtSize(plan.cacheBytes) }) : "");
  const busy = list.filter((c) => typeof c.in_use === "string" && c.in_use !== "");
  show($("confirm-caches-busy"), busy.length > 0);
  $("confirm-caches-busy").textContent = busy.length ? t("confirmCachesInUse") : "";
  showNames($("confirm-caches-busy-names"), busy.map((c) => `${c.name} · ${c.in_use}`));
}

// The caches in the plan removed, one call per folder they lie in; the
// reports added up into `report`.
async function cleanCaches(list, report) {
  const calls = new Map();
  for (const c of list) {
    const key = JSON.stringify([c.root, c.root_id]);
    if (!calls.has(key)) calls.set(key, { paths: [], root: c.root, root_id: c.root_id });
    calls.get(key).paths.push(c.path);
  }
  for (const args of calls.values()) {
    try {
      const part = await bridge.call("delete_dirs", args);
      report.freed_bytes = Number(BigInt(report.freed_bytes) + BigInt(part.freed_bytes));
      // What came back on disk adds up too, while every report says it.
      const bothSay = Number.isSafeInteger(report.freed_disk_bytes) && Number.isSafeInteger(part.freed_disk_bytes);
      report.freed_disk_bytes = bothSay ? report.freed_disk_bytes + part.freed_disk_bytes : undefined;
      report.ok += part.ok;
      report.failed.push(...part.failed);
    } catch (err) {
      for (const path of args.paths) report.failed.push({ path, error: String(err), removed_bytes: 0 });
    }
  }
  const failed = new Set(report.failed.map((f) => f.path));
  cacheTicked = new Set(list.map((c) => c.path).filter((p) => failed.has(p)));
}

document.addEventListener("langchange", () => {
  if (caches.length > 0) renderCaches();
});

// ---- the history of cleanups ------------------------------------------------

// What the cleanups recorded so far freed (the page's and `trovella-cli
// clean`'s), under the summary once there are any: asked after each scan's
// answer and each cleanup, never before the user acts.
const freedHistory = $("freed-history");
let cleanedSoFar = null; // { freed, cleanups } of the latest answer
let historyAsked = 0; // the latest request; an older answer is dropped
let historyWarned = ""; // said once, not at every scan

async function askHistory() {
  const asked = ++historyAsked;
  let answer;
  try {
    answer = await bridge.call("history", {});
  } catch (err) {
    console.warn("history:", err);
    return;
  }
  if (asked !== historyAsked) return;
  const cleanups = Number.isSafeInteger(answer?.cleanups) ? answer.cleanups : 0;
  cleanedSoFar = cleanups > 0 && Number.isSafeInteger(answer.freed_bytes) ? { freed: answer.freed_bytes, cleanups } : null;
  showHistory();
  const warning = typeof answer?.warning === "string" ? answer.warning : "";
  if (warning !== "" && warning !== historyWarned) toast(t("historyWarning", { err: warning }), "err");
  historyWarned = warning;
}

function showHistory() {
  show(freedHistory, cleanedSoFar !== null);
  freedHistory.textContent = cleanedSoFar
    ? t("freedSoFar", { size: fmtSize(cleanedSoFar.freed), count: cleanedSoFar.cleanups })
    : "";
}

document.addEventListener("langchange", showHistory);

// ---- wiring and start-up -------------------------------------------------

$("browse").addEventListener("click", pickFolder);
scanButton.addEventListener("click", doScan);
stopButton.addEventListener("click", stopScan);
cleanupStop.addEventListener("click", stopCleanup);
rootInput.addEventListener("keydown", (e) => {
  // Enter that confirms an input-method composition is not a request to scan.
  if (e.key === "Enter" && !e.isComposing) doScan();
});
deleteButton.addEventListener("click", askDelete);
confirmCancel.addEventListener("click", () => showConfirm(false));
confirmOk.addEventListener("click", doDelete);

document.addEventListener("langchange", () => {
  showPressed(".lang");
  nameRegions();
  showAgePick();
  showUnreadable();
  if (dirs.length > 0) renderList();
  showTotalBack();
  showReport(reportEntries);
  showBusy(busyEntries);
  filterInput.setAttribute("aria-label", t("filterLabel"));
  if (emptyNone) emptyFirst.textContent = t("emptyNone");
  if (!scanNote.classList.contains("hidden")) scanNote.textContent = t("stoppedNote");
  scanButton.textContent = scanning ? t("scanning") : t("scan");
  showCleanupLine();
});

// The root the user scanned last, when the field is still empty.
if (rootInput.value === "") rootInput.value = localStorage.getItem(LAST_ROOT_KEY) ?? "";

applyLang(LANG);
