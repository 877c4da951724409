// axe-core over every state of the page, in both languages, both system
// themes, with and without the system's request for more contrast.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { describe, test } from "node:test";
import { sharedUi } from "./harness.mjs";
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
  for (const [name, reach] of STATES) {
    for (const lang of ["en", "zh"]) {
      test(`${name} (${lang})`, async () => {
        await ui.load({ stored: lang });
        await reach(ui);
        await ui.page.addScriptTag({ content: AXE });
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
