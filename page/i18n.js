// Text catalogue and language switching. Every text the page shows comes from
// here through `t`; texts marked in the document are refreshed by `applyLang`.

const I18N = {
  zh: {
    tagline: "清理可重新生成的构建 / 依赖 / 缓存目录",
    rootPlaceholder: "选择要扫描的根目录…",
    browse: "浏览…",
    scan: "扫描",
    scanning: "扫描中…",
    statTotal: "可清理总量",
    statCount: "目录数",
    statSelected: "已选中",
    viewProject: "按项目",
    viewType: "按类型",
    viewAll: "全部目录",
    cleanSelected: "清理选中",
    emptyTitle: "选择一个根目录（例如你的代码总目录），点击 <b>扫描</b>。",
    emptyHint: "Trovella 只会找 node_modules、target、__pycache__、dist、build、venv 等可随时重建的目录，源码不会被动。",
    emptyNone: "没找到可清理的生成目录 🎉",
    confirmTitle: "确认清理",
    confirmHint: "这些目录会被永久删除（不进回收站），但都可以用 <code>npm install</code> / <code>cargo build</code> 等重新生成。",
    cancel: "取消",
    confirmDelete: "确认删除",
    dialogTitle: "选择要扫描的根目录",
    needRoot: "请先选择根目录",
    findingDirs: "正在查找目录…",
    items: "{n} 个",
    discover: "🔍 查找中 · 已发现 {found} 个 · {current}",
    sizing: "📏 统计大小 {done}/{total} · 累计 {size} · {current}",
    deleting: "🗑 删除中 {done}/{total} · 已释放 {size} · {current}",
    scanDone: "扫描完成：{count} 个目录，{size}",
    scanFailed: "扫描失败：{err}",
    confirmText: "将删除 {count} 个目录，释放约 {size} 空间。",
    deletePartial: "释放 {size}，成功 {ok} 个，{failed} 个失败（可能被占用）",
    deleteDone: "✅ 完成，释放 {size}，共 {ok} 个目录",
    deleteFailed: "删除出错：{err}",
    ageToday: "今天",
    ageDays: "{n} 天",
    ageMonths: "{n} 个月",
    ageYears: "{n} 年",
    gitTag: "git 跟踪中",
    gitTip: "{n} 个文件被 git 跟踪",
    confirmDisk: "实际释放磁盘空间 {size}。",
    confirmShared: "另有 {size} 仍被其他位置使用（硬链接），不会释放。",
    confirmGit: "选中的目录中有 {count} 个含有被 git 跟踪的文件，删除它们也会删除这些文件。",
    agePick: "勾选未改动超过",
    ageSpan30: "30 天",
    ageSpan90: "90 天",
    ageSpan365: "1 年",
    ageSpanTip: "勾选列表中超过 {span} 未改动的所有目录",
    ageSpanDone: "又勾选了 {count} 个超过 {span} 未改动的目录",
    unreadableOne: "1 个文件夹无法读取",
    unreadableMany: "{n} 个文件夹无法读取",
    notEnteredOne: "1 个位于其他磁盘的文件夹未进入",
    notEnteredMany: "{n} 个位于其他磁盘的文件夹未进入",
    hiddenTag: "隐藏目录中",
    hiddenTip: "位于隐藏目录或程序目录中，可能属于已安装的工具，删除后该工具可能无法使用",
    confirmHidden: "选中的目录中有 {count} 个位于隐藏目录或程序目录中，可能属于已安装的工具。",
    stop: "停止",
    scanStopped: "扫描已停止：{count} 个目录，{size}",
    stoppedNote: "扫描已停止，列表可能不完整：只列出了已完整统计的目录。",
    settings: "设置…",
    settingsTitle: "扫描设置",
    settingsExclude: "不进入的文件夹（每行一个完整路径）",
    settingsSkipHidden: "完全跳过隐藏文件夹",
    settingsNames: "要查找的目录名",
    settingsNewName: "添加目录名…",
    settingsAdd: "添加",
    settingsRemove: "移除 {name}",
    settingsSave: "保存",
    nameEmpty: "目录名不能为空。",
    nameDots: "目录名不能是 . 或 ..。",
    nameSeparator: "“{name}” 不是单个目录名：不能包含 / 或 \\。",
    nameTwice: "“{name}” 已在列表中。",
    namesNone: "请至少勾选一个目录名。",
    nameRepository: "“{name}” 保存着仓库的历史，删除后无法重新生成，不能作为要查找的目录名。",
    deletePartlyOne: "其中 1 个失败的目录已被部分删除：停止前释放了 {size}。",
    deletePartlyMany: "其中 {count} 个失败的目录已被部分删除：停止前释放了 {size}。",
    gitUnknownTag: "git 状态未知",
    gitUnknownTip: "无法读取所在仓库的 git 索引，无法确定其中是否有被 git 跟踪的文件",
    markerTag: "无项目文件",
    markerTip: "此目录旁边和里面都没有文件表明有工具能重建它",
    markerBeside: "旁边有 {file}",
    markerInside: "里面有 {file}",
    markerOwn: "你添加的目录名",
    confirmMarker: "选中的目录中有 {count} 个旁边和里面都没有项目文件，没有任何迹象表明有工具能重建它们。",
    progressRegion: "进度",
    summaryRegion: "扫描结果",
    langGroup: "语言",
    viewGroup: "视图",
    liveDiscover: "查找中，已发现 {found} 个目录",
    liveSizing: "统计大小 {done}/{total}，累计 {size}",
    liveDeleting: "删除中 {done}/{total}，已释放 {size}",
  },
  en: {
    tagline: "Clean up regenerable build / dependency / cache folders",
    rootPlaceholder: "Pick a root folder to scan…",
    browse: "Browse…",
    scan: "Scan",
    scanning: "Scanning…",
    statTotal: "Reclaimable",
    statCount: "Folders",
    statSelected: "Selected",
    viewProject: "By project",
    viewType: "By type",
    viewAll: "All folders",
    cleanSelected: "Clean selected",
    emptyTitle: "Pick a root folder (e.g. where you keep all your code), then click <b>Scan</b>.",
    emptyHint: "Trovella only looks for regenerable folders like node_modules, target, __pycache__, dist, build, venv — your source code is never touched.",
    emptyNone: "No cleanable folders found 🎉",
    confirmTitle: "Confirm cleanup",
    confirmHint: "These folders will be permanently deleted (not sent to the Recycle Bin), but can all be rebuilt with <code>npm install</code> / <code>cargo build</code> etc.",
    cancel: "Cancel",
    confirmDelete: "Delete",
    dialogTitle: "Pick a root folder to scan",
    needRoot: "Please pick a root folder first",
    findingDirs: "Looking for folders…",
    items: "{n} items",
    discover: "🔍 Scanning · found {found} · {current}",
    sizing: "📏 Measuring {done}/{total} · {size} so far · {current}",
    deleting: "🗑 Deleting {done}/{total} · {size} freed · {current}",
    scanDone: "Scan complete: {count} folders, {size}",
    scanFailed: "Scan failed: {err}",
    confirmText: "Will delete {count} folders, freeing about {size}.",
    deletePartial: "Freed {size}. {ok} succeeded, {failed} failed (possibly in use).",
    deleteDone: "✅ Done — freed {size} across {ok} folders",
    deleteFailed: "Delete error: {err}",
    ageToday: "today",
    ageDays: "{n} d",
    ageMonths: "{n} mo",
    ageYears: "{n} y",
    gitTag: "in git",
    gitTip: "{n} files tracked by git",
    confirmDisk: "Frees {size} on disk.",
    confirmShared: "{size} more stays on disk: other places still use it (hard links).",
    confirmGit: "{count} of the selected folders hold files tracked by git; deleting them deletes those files.",
    agePick: "Tick unchanged for over",
    ageSpan30: "30 days",
    ageSpan90: "90 days",
    ageSpan365: "1 year",
    ageSpanTip: "Tick every listed folder unchanged for over {span}",
    ageSpanDone: "Ticked {count} more folders unchanged for over {span}",
    unreadableOne: "1 folder could not be read",
    unreadableMany: "{n} folders could not be read",
    notEnteredOne: "1 folder on another disk was not entered",
    notEnteredMany: "{n} folders on other disks were not entered",
    hiddenTag: "in a hidden folder",
    hiddenTip: "Inside a hidden or program folder: it may belong to an installed tool, which may break without it",
    confirmHidden: "{count} of the selected folders are inside hidden or program folders and may belong to installed tools.",
    stop: "Stop",
    scanStopped: "Scan stopped: {count} folders, {size}",
    stoppedNote: "The scan was stopped, so the list may be incomplete: it shows only the folders measured completely.",
    settings: "Settings…",
    settingsTitle: "Scan settings",
    settingsExclude: "Folders never to enter (one full path per line)",
    settingsSkipHidden: "Skip hidden folders entirely",
    settingsNames: "Folder names to look for",
    settingsNewName: "Add a folder name…",
    settingsAdd: "Add",
    settingsRemove: "Remove {name}",
    settingsSave: "Save",
    nameEmpty: "A folder name cannot be empty.",
    nameDots: "A folder name cannot be . or ..",
    nameSeparator: "“{name}” is not a single folder name: it cannot hold / or \\.",
    nameTwice: "“{name}” is already in the list.",
    namesNone: "Tick at least one folder name.",
    nameRepository: "“{name}” holds a repository's history, which cannot be rebuilt: it cannot be a folder name to look for.",
    deletePartlyOne: "1 failed folder was partly removed: {size} freed before it stopped.",
    deletePartlyMany: "{count} failed folders were partly removed: {size} freed before they stopped.",
    gitUnknownTag: "git status unknown",
    gitUnknownTip: "The git index of its repository could not be read: it may hold files tracked by git",
    markerTag: "no project file",
    markerTip: "Nothing beside or inside this folder says a tool can rebuild it",
    markerBeside: "{file} beside it",
    markerInside: "{file} inside it",
    markerOwn: "a name you added",
    confirmMarker: "{count} of the selected folders have no project file beside or inside them: nothing says a tool can rebuild them.",
    progressRegion: "Progress",
    summaryRegion: "Scan results",
    langGroup: "Language",
    viewGroup: "View",
    liveDiscover: "Scanning, {found} folders found",
    liveSizing: "Measuring {done} of {total}, {size} so far",
    liveDeleting: "Deleting {done} of {total}, {size} freed",
  },
};

const LANG_KEY = "trovella-lang";

let LANG = (() => {
  const stored = localStorage.getItem(LANG_KEY);
  if (stored) return stored;
  const preferred = String(navigator.language || "").toLowerCase();
  return preferred.startsWith("zh") ? "zh" : "en";
})();

// A template is filled in one pass with a replacer function, so values that
// look like placeholders or like `$&` patterns (paths can hold both) are
// inserted exactly as they are.
function t(key, params) {
  const table = Object.hasOwn(I18N, LANG) ? I18N[LANG] : I18N.zh;
  const text = Object.hasOwn(table, key) ? table[key] : I18N.zh[key];
  if (text === undefined) return "";
  const values = params || {};
  return text.replace(/\{(\w+)\}/g, (whole, name) =>
    Object.hasOwn(values, name) ? String(values[name]) : whole);
}

function applyLang(lang) {
  LANG = Object.hasOwn(I18N, lang) ? lang : "zh";
  localStorage.setItem(LANG_KEY, LANG);
  document.documentElement.lang = LANG === "zh" ? "zh-CN" : "en";
  for (const el of document.querySelectorAll("[data-i18n]")) {
    el.innerHTML = t(el.dataset.i18n); // catalogue texts only: they may carry <b> / <code>
  }
  for (const el of document.querySelectorAll("[data-i18n-ph]")) {
    el.placeholder = t(el.dataset.i18nPh);
  }
  for (const button of document.querySelectorAll(".lang")) {
    button.classList.toggle("active", button.dataset.lang === LANG);
  }
  document.dispatchEvent(new Event("langchange"));
}

for (const button of document.querySelectorAll(".lang")) {
  button.addEventListener("click", () => applyLang(button.dataset.lang));
}
