// At every display scale from 100 % to 200 % the page sees a smaller window
// (fewer CSS pixels), down to the smallest window at 200 %. In each of these
// windows, in both languages: every control can be brought into view, the
// cleanup button stays in view, and no line breaks inside a word or between
// a figure and its unit.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { sharedUi } from "./harness.mjs";
import { STATES } from "./states.mjs";

const ui = sharedUi();

const SCALES = [1, 1.25, 1.5, 2];
const WINDOWS = [
  [1100, 720],
  [820, 560], // the smallest the window can be
];
const VIEWPORTS = WINDOWS.flatMap(([w, h]) => SCALES.map((s) => [Math.floor(w / s), Math.floor(h / s)]));

// Every line break inside a text: where it falls, and the words around it.
// A break may fall at a space or at punctuation, never between two letters,
// digits or Chinese characters, nor at the space between a figure and its unit.
function brokenWords() {
  const word = /[\p{L}\p{N}_.'’]/u;
  const found = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const range = document.createRange();
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.data;
    if (text.trim().length < 2 || node.parentElement.closest("script, style")) continue;
    // A text on one line has nothing to look at.
    range.selectNodeContents(node);
    const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
    if (lines.size < 2) continue;
    let prev = null;
    for (let i = 0; i < text.length; i++) {
      if (/\s/.test(text[i])) continue;
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const box = range.getClientRects()[0];
      if (!box || box.width === 0) continue;
      if (prev && box.top > prev.box.top + prev.box.height / 2) {
        const between = text.slice(prev.at + 1, i);
        const before = text.slice(0, prev.at + 1);
        const after = text.slice(i);
        const inWord = between === "" && word.test(text[prev.at]) && word.test(text[i]);
        const unit = /\s/.test(between) && /\d$/.test(before) && /^(GB|MB|KB|B)\b/.test(after);
        if (inWord || unit) found.push(`${before.slice(-12)}|${after.slice(0, 12)}`);
      }
      prev = { at: i, box };
    }
  }
  return found;
}

// The controls that cannot be brought into view by scrolling the way a user
// can (a container that clips without scrolling does not count), or that
// something else covers once there.
function unreachable() {
  const page = document.scrollingElement;
  // The window scrolls as the root says, or as the body says when the root
  // leaves it to the body.
  const root = document.documentElement;
  const windowSays = getComputedStyle(root).overflow === "visible" ? document.body : root;
  const userScrolls = (el, axis) =>
    ["auto", "scroll"].includes(getComputedStyle(el === page ? windowSays : el)[axis === "x" ? "overflowX" : "overflowY"]);
  const scrollers = [page, ...document.querySelectorAll("*")].filter(
    (el) => el.scrollHeight > el.clientHeight || el.scrollWidth > el.clientWidth,
  );
  const saved = scrollers.map((el) => [el, el.scrollLeft, el.scrollTop]);
  const restore = () => saved.forEach(([el, x, y]) => el.scrollTo(x, y));
  const reach = (el) => {
    for (const block of [null, "nearest", "end", "start", "center"]) {
      restore();
      if (block) el.scrollIntoView({ block, inline: "nearest" });
      const fair = saved.every(
        ([s, x, y]) => (s.scrollLeft === x || userScrolls(s, "x")) && (s.scrollTop === y || userScrolls(s, "y")),
      );
      const box = el.getBoundingClientRect();
      const inside = box.left >= -0.5 && box.top >= -0.5 && box.right <= innerWidth + 0.5 && box.bottom <= innerHeight + 0.5;
      const hit = inside && document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      if (fair && hit && (el === hit || el.contains(hit))) return true;
    }
    return false;
  };
  const controls = [...document.querySelectorAll("button, input, textarea, [tabindex]")].filter(
    (el) => el.checkVisibility() && !el.closest("[inert]") && el.tabIndex >= 0,
  );
  const lost = controls.filter((el) => !reach(el)).map((el) => el.id || el.className || el.outerHTML.slice(0, 60));
  restore();
  return lost;
}

// Where the cleanup button is, at the start of the page and at its end (where
// the list stands when the page has to scroll).
function cleanupButtonInView() {
  const page = document.scrollingElement;
  const button = document.getElementById("delete");
  const covered = document.querySelector(".modal:not(.hidden)") !== null;
  const seen = () => {
    const box = button.getBoundingClientRect();
    if (box.top < -0.5 || box.left < -0.5 || box.bottom > innerHeight + 0.5 || box.right > innerWidth + 0.5) return false;
    return covered || document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2) === button;
  };
  const result = {};
  page.scrollTop = 0;
  result.start = seen();
  page.scrollTop = page.scrollHeight;
  result.end = seen();
  page.scrollTop = 0;
  return result;
}

const frames = () => ui.eval(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

describe("every display scale and the smallest window", () => {
  for (const [name, reach, summary] of STATES) {
    for (const lang of ["en", "zh"]) {
      test(`${name} (${lang})`, async () => {
        await ui.page.setViewportSize({ width: 1100, height: 720 });
        await ui.load({ stored: lang });
        await reach(ui);
        const faults = [];
        for (const [width, height] of VIEWPORTS) {
          await ui.page.setViewportSize({ width, height });
          await frames();
          const at = `${width}×${height}`;
          for (const words of await ui.eval(brokenWords)) faults.push(`${at}: a line breaks at ${words}`);
          // The toast fades by itself; meanwhile it may cover what is under it.
          const toastShown = !(await ui.hidden("#toast"));
          await ui.eval(() => document.getElementById("toast").classList.add("hidden"));
          for (const control of await ui.eval(unreachable)) faults.push(`${at}: ${control} cannot be reached`);
          if (summary) {
            const inView = await ui.eval(cleanupButtonInView);
            // During a cleanup the progress strip above may push it down at the start.
            const progress = !(await ui.hidden("#progress"));
            if (!inView.end || (!inView.start && !progress)) faults.push(`${at}: "Clean selected" out of view ${JSON.stringify(inView)}`);
          }
          if (toastShown) await ui.eval(() => document.getElementById("toast").classList.remove("hidden"));
        }
        assert.deepEqual(faults, []);
      });
    }
  }
});

describe("figures keep their units", () => {
  test("a toast breaks its lines anywhere but inside a size, at any width", async () => {
    await ui.page.setViewportSize({ width: 1100, height: 720 });
    await ui.load({ stored: "en" });
    await ui.eval(() => toast("Freed 1023.99 GB. 12 succeeded, 3 failed; 1.42 GB and 2 KB and 17 B and 4.0 MB stay", "err"));
    const faults = [];
    for (let width = 120; width <= 420; width += 3) {
      await ui.eval((w) => (document.getElementById("toast").style.maxWidth = `${w}px`), width);
      for (const words of await ui.eval(brokenWords)) faults.push(`${width}: ${words}`);
    }
    assert.deepEqual(faults, []);
  });
});

describe("what a small window must not hide", () => {
  const inside = (selector) =>
    ui.eval((s) => {
      const box = document.querySelector(s).getBoundingClientRect();
      return box.width > 0 && box.left >= 0 && box.top >= 0 && box.right <= innerWidth && box.bottom <= innerHeight;
    }, selector);

  test("a row's menu moves back inside a window made smaller while it is open", async () => {
    await ui.page.setViewportSize({ width: 1100, height: 720 });
    await ui.load({ stored: "en" });
    await STATES.find(([n]) => n === "a row's menu open")[1](ui);
    assert.equal(await inside("#row-menu"), true);
    await ui.page.setViewportSize({ width: 410, height: 280 });
    await frames();
    assert.equal(await inside("#row-menu"), true);
  });
});
