// axe-core over every state of the page, in both languages, both system
// themes, with and without the system's request for more contrast.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { after, before, describe, test } from "node:test";
import { launch, openPage, sharedUi } from "./harness.mjs";
import { STATES } from "./states.mjs";

const ui = sharedUi();
const AXE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

// The default look keeps white on its accent and danger fills (3.0 to 3.2:1);
// only these pairs, and only in that look, are let through.
const SPECIFIED = new Set(["#ffffff on #4f8cff", "#ffffff on #ff5c5c"]);

// Beyond serious and critical, content outside every landmark fails too.
const FAILS = (v) => v.impact === "serious" || v.impact === "critical" || v.id === "region";

async function audit(excepted) {
  const violations = await ui.eval(async () => {
    // Target size (WCAG 2.2) is off unless asked for.
    const result = await window.axe.run(document, {
      resultTypes: ["violations"],
      rules: { "target-size": { enabled: true } },
    });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => ({
        target: n.target.join(" "),
        colours: n.any[0]?.data?.fgColor ? `${n.any[0].data.fgColor} on ${n.any[0].data.bgColor}` : null,
        summary: n.failureSummary,
      })),
    }));
  });
  const left = [];
  for (const v of violations.filter(FAILS)) {
    const nodes = v.nodes.filter((n) => !(excepted && v.id === "color-contrast" && SPECIFIED.has(n.colours)));
    if (nodes.length) left.push({ ...v, nodes });
  }
  return left;
}

const LOOKS = [
  // colour scheme, contrast, whether the specified colours' contrast is let through
  ["dark", "no-preference", true],
  ["light", "no-preference", true],
  ["dark", "more", false],
  ["light", "more", false],
];

describe("no serious or critical accessibility violation", () => {
  // In every page the tab loads from here on, sent to the browser once.
  before(() => ui.page.addInitScript({ content: AXE }));
  for (const [name, reach] of STATES) {
    for (const lang of ["en", "zh"]) {
      test(`${name} (${lang})`, async () => {
        await ui.load({ stored: lang });
        await reach(ui);
        // Colours are read once a button has faded in from its disabled look.
        await ui.eval(async () => {
          for (let fading = true; fading; ) {
            const running = document.getAnimations().filter((a) => a instanceof CSSTransition);
            fading = running.length > 0;
            await Promise.allSettled(running.map((a) => a.finished));
          }
        });
        const found = [];
        for (const [colorScheme, contrast, excepted] of LOOKS) {
          await ui.page.emulateMedia({ colorScheme, contrast });
          for (const v of await audit(excepted)) found.push({ look: `${colorScheme}/${contrast}`, ...v });
        }
        await ui.page.emulateMedia({ colorScheme: null, contrast: null });
        assert.deepEqual(found, []);
      });
    }
  }
});

const reach = (name) => STATES.find(([n]) => n === name)[1](ui);

describe("states told to assistive technology", () => {
  test("the view and language buttons say which one is on; regions are named in the language shown", async () => {
    await reach("results by project, a group open");
    const pressed = () =>
      ui.eval(() => ({
        tabs: [...document.querySelectorAll(".tab")].map((b) => b.getAttribute("aria-pressed")),
        langs: [...document.querySelectorAll(".lang")].map((b) => b.getAttribute("aria-pressed")),
        names: ["progress", "summary", "list-tools"].map((id) => document.getElementById(id).getAttribute("aria-label")),
      }));
    assert.deepEqual(await pressed(), {
      tabs: ["true", "false", "false"],
      langs: ["false", "true"],
      names: ["Progress", "Scan results", "List tools"],
    });
    await ui.tab("all");
    await ui.click('.lang[data-lang="zh"]');
    assert.deepEqual(await pressed(), {
      tabs: ["false", "false", "true"],
      langs: ["true", "false"],
      names: ["进度", "扫描结果", "列表工具"],
    });
  });
});

describe("system settings", () => {
  const styles = (selectors) =>
    ui.eval(
      (list) =>
        list.map((s) => {
          const style = getComputedStyle(document.querySelector(s));
          return { background: style.backgroundColor, outline: style.outlineStyle, animation: style.animationName };
        }),
      selectors,
    );
  const transparent = (colour) => /rgba\(.*, 0\)$/.test(colour);

  test("High Contrast keeps every bar, pressed button and focus ring visible in system colours", async () => {
    await ui.page.emulateMedia({ forcedColors: "active" });
    try {
      for (const state of ["scanning, discovering", "scanning, measuring"]) {
        await ui.load({ stored: "en" });
        await reach(state);
        const [fill, track] = await styles(["#bar-fill", ".bar"]);
        assert.ok(!transparent(fill.background) && fill.background !== track.background, `${state}: ${JSON.stringify([fill, track])}`);
      }
      await ui.load({ stored: "en" });
      await reach("results, all folders");
      const [fill, track, on, off, page] = await styles([".sizebar > div", ".sizebar", ".tab[aria-pressed=true]", ".tab[aria-pressed=false]", "body"]);
      assert.ok(!transparent(fill.background) && fill.background !== track.background, JSON.stringify([fill, track]));
      assert.ok(!transparent(on.background) && on.background !== page.background && transparent(off.background), JSON.stringify([on, off]));
      // Focus from the keyboard, on the root field and on a button.
      await ui.page.focus("#root");
      assert.notEqual((await styles(["#root"]))[0].outline, "none");
      await ui.page.keyboard.press("Tab");
      const focused = await ui.eval(() => document.activeElement.id);
      assert.notEqual((await styles([`#${focused}`]))[0].outline, "none", focused);
    } finally {
      await ui.page.emulateMedia({ forcedColors: null });
    }
  });

  test("High Contrast shows the row menu's chosen item and the filter's focus", async () => {
    await ui.page.emulateMedia({ forcedColors: "active" });
    try {
      await ui.load({ stored: "en" });
      await reach("a row's menu open");
      const [item, menu] = await styles(["#menu-copy", "#row-menu"]);
      assert.ok(!transparent(item.background) && item.background !== menu.background, JSON.stringify([item, menu]));
      await ui.page.keyboard.press("Escape");
      await ui.page.focus("#filter");
      assert.notEqual((await styles(["#filter"]))[0].outline, "none");
    } finally {
      await ui.page.emulateMedia({ forcedColors: null });
    }
  });

  test("reduced motion stops the sweeping bar and every transition", async () => {
    for (const [motion, sweeps] of [["no-preference", true], ["reduce", false]]) {
      await ui.page.emulateMedia({ reducedMotion: motion });
      await ui.load({ stored: "en" });
      await reach("scanning, discovering");
      const moving = await ui.eval(() => ({
        slide: getComputedStyle(document.getElementById("bar-fill")).animationName === "slide",
        transitions: [...document.querySelectorAll(".btn, .tab, .lang")].some((el) =>
          getComputedStyle(el).transitionDuration.split(",").some((d) => parseFloat(d) > 0),
        ),
      }));
      assert.deepEqual(moving, { slide: sweeps, transitions: sweeps }, motion);
    }
    await ui.page.emulateMedia({ reducedMotion: null });
  });
});

describe("progress for screen readers", () => {
  let browser;
  let clocked;
  before(async () => {
    browser = await launch();
    clocked = await openPage(browser, { clock: true, stored: "en" });
  });
  after(() => browser?.close());

  test("announced politely, at once and then at most every 5 s, never after the end", async () => {
    const said = () => clocked.eval(() => document.getElementById("live-progress").textContent);
    const event = (phase, done, found) => ({ phase, done, total: 6, found, current: "/x", bytes_so_far: 2048 });
    assert.equal(await clocked.eval(() => document.getElementById("live-progress").getAttribute("role")), "status");
    // Outside a scan the strip is hidden: nothing to say.
    await clocked.emit("scan-progress", event("discover", 0, 1));
    assert.equal(await said(), "");
    const i = await clocked.startScan();
    await clocked.emit("scan-progress", event("discover", 0, 1));
    assert.equal(await said(), "Scanning, 1 folders found");
    await clocked.emit("scan-progress", event("discover", 0, 2));
    await clocked.emit("scan-progress", event("size", 1, 2));
    await clocked.page.clock.runFor(4900);
    assert.equal(await said(), "Scanning, 1 folders found");
    await clocked.emit("scan-progress", event("size", 2, 2));
    await clocked.page.clock.runFor(200);
    assert.equal(await said(), "Measuring 2 of 6, 2 KB so far");
    await clocked.emit("scan-progress", event("size", 3, 2));
    await clocked.page.clock.runFor(1000);
    assert.equal(await said(), "Measuring 2 of 6, 2 KB so far");
    await clocked.answer(i, { dirs: [], total_bytes: 0, total_count: 0 });
    await clocked.page.clock.runFor(10_000);
    assert.equal(await said(), "Measuring 2 of 6, 2 KB so far");
  });
});
