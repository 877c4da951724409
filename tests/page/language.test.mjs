import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { dir, launch, openPage } from "./harness.mjs";

let browser;
before(async () => (browser = await launch()));
after(() => browser?.close());

async function langState(ui) {
  return ui.eval(() => ({
    stored: localStorage.getItem("trovella-lang"),
    docLang: document.documentElement.lang,
    active: [...document.querySelectorAll(".lang.active")].map((b) => b.dataset.lang),
    tagline: document.querySelector(".tagline").textContent,
    placeholder: document.getElementById("root").placeholder,
    scan: document.getElementById("scan").textContent,
  }));
}

const ZH = { docLang: "zh-CN", active: ["zh"], stored: "zh", tagline: "清理可重新生成的构建 / 依赖 / 缓存目录", placeholder: "选择要扫描的根目录…", scan: "扫描" };
const EN = { docLang: "en", active: ["en"], stored: "en", tagline: "Clean up regenerable build / dependency / cache folders", placeholder: "Pick a root folder to scan…", scan: "Scan" };

describe("start-up language", () => {
  let ui;
  before(async () => (ui = await openPage(browser)));
  after(() => ui.close());

  const cases = [
    { name: "browser zh-TW, nothing stored", start: { stored: null, language: "zh-TW" }, want: ZH },
    { name: "browser ZH-hk in capitals", start: { stored: null, language: "ZH-hk" }, want: ZH },
    { name: "browser en-US", start: { stored: null, language: "en-US" }, want: EN },
    { name: "browser ja", start: { stored: null, language: "ja" }, want: EN },
    { name: "browser reports no language", start: { stored: null, language: "" }, want: EN },
    { name: "stored en beats a Chinese browser", start: { stored: "en", language: "zh-CN" }, want: EN },
    { name: "stored zh beats an English browser", start: { stored: "zh", language: "en-US" }, want: ZH },
    { name: "stored fr gives Chinese and stores zh", start: { stored: "fr", language: "en-US" }, want: ZH },
    { name: "an empty stored value leaves it to the browser", start: { stored: "", language: "zh-SG" }, want: ZH },
  ];
  for (const { name, start, want } of cases) {
    test(name, async () => {
      await ui.load(start);
      assert.deepEqual(await langState(ui), want);
      assert.deepEqual(ui.errors, []);
    });
  }

  test("the browser's own locale zh-TW counts, and a choice survives a restart", async () => {
    const zhTw = await openPage(browser, { locale: "zh-TW", stored: null });
    assert.deepEqual(await langState(zhTw), ZH);
    await zhTw.click('.lang[data-lang="en"]');
    await zhTw.load();
    assert.deepEqual(await langState(zhTw), EN);
    await zhTw.close();
  });
});

describe("switching", () => {
  let ui;
  before(async () => (ui = await openPage(browser)));
  after(() => ui.close());

  test("markup of catalogue texts renders in both languages", async () => {
    await ui.load({ stored: "zh" });
    const markup = () =>
      ui.eval(() => ({
        bold: document.querySelector("#empty p b")?.textContent,
        code: [...document.querySelectorAll("#confirm code")].map((c) => c.textContent),
      }));
    assert.deepEqual(await markup(), { bold: "扫描", code: ["npm install", "cargo build"] });
    await ui.click('.lang[data-lang="en"]');
    assert.deepEqual(await markup(), { bold: "Scan", code: ["npm install", "cargo build"] });
    assert.deepEqual(await langState(ui), EN);
  });

  test("the disabled scan button keeps saying it is scanning in the new language", async () => {
    await ui.load({ stored: "zh" });
    await ui.startScan();
    assert.equal(await ui.textContent("#scan"), "扫描中…");
    await ui.click('.lang[data-lang="en"]');
    assert.equal(await ui.textContent("#scan"), "Scanning…");
    await ui.click('.lang[data-lang="zh"]');
    assert.equal(await ui.textContent("#scan"), "扫描中…");
    await ui.answer(0, { dirs: [], total_bytes: 0, total_count: 0 });
    assert.equal(await ui.textContent("#scan"), "扫描");
  });

  test("the result list is rebuilt in the new language, even for the current one", async () => {
    await ui.load({ stored: "en" });
    await ui.scanWith([dir("/home/dev/code/web/node_modules", 5000)]);
    assert.equal((await ui.list())[0].meta, "1 items");
    await ui.click(ui.groupHead(0).locator(".group-name"));
    assert.equal((await ui.list())[0].open, true);
    await ui.click('.lang[data-lang="en"]'); // already current
    assert.equal((await ui.list())[0].open, false);
    await ui.click('.lang[data-lang="zh"]');
    assert.equal((await ui.list())[0].meta, "1 个");
  });

  test("the nothing-found text follows the language; the prompt comes back after a failure", async () => {
    await ui.load({ stored: "zh" });
    await ui.scanWith([]);
    assert.equal(await ui.textContent("#empty p:first-child"), "没找到可清理的生成目录 🎉");
    await ui.click('.lang[data-lang="en"]');
    assert.equal(await ui.textContent("#empty p:first-child"), "No cleanable folders found 🎉");
    const i = await ui.startScan();
    await ui.reject(i, "目录不存在: /nope");
    await ui.click('.lang[data-lang="zh"]');
    assert.equal(
      await ui.eval(() => document.querySelector("#empty p").innerHTML),
      "选择一个根目录（例如你的代码总目录），点击 <b>扫描</b>。",
    );
  });

  test("both languages have the same 185 keys; unknown keys and languages fall back to Chinese", async () => {
    await ui.load({ stored: "zh" });
    const r = await ui.eval(() => {
      const zh = Object.keys(I18N.zh).sort();
      const en = Object.keys(I18N.en).sort();
      const out = { zh: zh.length, same: JSON.stringify(zh) === JSON.stringify(en) };
      delete I18N.en.needRoot;
      out.missing = t("needRoot");
      LANG = "fr";
      out.noTable = t("scan");
      out.template = t("discover", { found: 3, current: "/a/{current}/$&/$1" });
      return out;
    });
    assert.deepEqual(r, {
      zh: 185,
      same: true,
      missing: "请先选择根目录",
      noTable: "扫描",
      template: "🔍 查找中 · 已发现 3 个 · /a/{current}/$&/$1",
    });
  });
});
