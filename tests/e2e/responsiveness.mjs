// Manual measurement, not a test: how responsive the window stays while a
// scan floods it with progress events. Makes a tree with N `node_modules`
// folders (one "size" event each, plus a "discover" event every 48th other
// folder), starts a scan from the page, and meanwhile times round trips of a
// trivial call (`default_targets`) and the gaps between animation frames.
//
//   TROVELLA_BINARY=build-shell/shell/trovella \
//     xvfb-run -a -s "-screen 0 1280x1024x24" node tests/e2e/responsiveness.mjs [N]
//
// N defaults to 50000. Prints one JSON line with the figures. Under
// automation the window is not painted until an input event (see
// lib/webdriver.mjs), so the frame gaps are only indicative; the round
// trips are the figure.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { WebDriver } from './lib/webdriver.mjs';

const count = Number(process.argv[2] ?? 50_000);
const binary = process.env.TROVELLA_BINARY;
if (!binary) throw new Error('set TROVELLA_BINARY to the built program');

const root = mkdtempSync(path.join(os.tmpdir(), 'trovella-flood-'));
let app;
try {
  for (let i = 0; i < count; i++) mkdirSync(path.join(root, `p${i}`, 'node_modules'), { recursive: true });
  app = await WebDriver.start({ binary });
  await app.waitForBridge();
  await app.setTimeouts({ script: 600_000 });

  const result = await app.executeAsync(`
    const [root, done] = [arguments[0], arguments[arguments.length - 1]];
    let events = 0, sizeEvents = 0, lastSize = 0, firstEventAt = 0, lastEventAt = 0;
    // Discovery's events come from one thread: their order is checkable.
    let inOrder = true, lastFound = 0;
    window.trovella.on('scan-progress', (e) => {
      const now = performance.now();
      if (!firstEventAt) firstEventAt = now;
      lastEventAt = now;
      events++;
      if (e.phase === 'size') { sizeEvents++; lastSize = now; }
      if (e.phase === 'discover') {
        if (sizeEvents > 0 || e.found < lastFound) inOrder = false;
        lastFound = e.found;
      }
    });
    const trips = [];
    const gaps = [];
    const worstGap = { ms: 0, endedAt: 0 };
    const worstTrip = { ms: 0, endedAt: 0 };
    let finished = false;
    const started = performance.now();
    let lastFrame = started;
    const frame = (now) => {
      gaps.push(now - lastFrame);
      if (now - lastFrame > worstGap.ms) Object.assign(worstGap, { ms: Math.round(now - lastFrame), endedAt: Math.round(now - started) });
      lastFrame = now;
      if (!finished) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    const ping = async () => {
      while (!finished) {
        const start = performance.now();
        await window.trovella.call('default_targets');
        // Only trips made while events were still arriving count.
        const end = performance.now();
        if (events > 0) trips.push(end - start);
        if (events > 0 && end - start > worstTrip.ms) Object.assign(worstTrip, { ms: Math.round(end - start), endedAt: Math.round(end - started) });
        await new Promise((resolve) => setTimeout(resolve, 5));
      }
    };
    ping();
    window.trovella.call('scan', { root, targets: [] }).then((report) => {
      finished = true;
      const resolvedAt = performance.now();
      const sorted = (list) => list.slice().sort((a, b) => a - b);
      const pick = (list, q) => list.length ? Number(sorted(list)[Math.min(list.length - 1, Math.floor(q * list.length))].toFixed(1)) : null;
      done({
        dirs: report.total_count,
        events,
        sizeEvents,
        discoverInOrder: inOrder,
        scanMs: Math.round(resolvedAt - started),
        firstEventAtMs: Math.round(firstEventAt - started),
        lastEventAtMs: Math.round(lastEventAt - started),
        worstGap,
        worstTrip,
        lastSizeEventBeforeResolve: lastSize <= resolvedAt,
        roundTrips: trips.length,
        roundTripMs: { median: pick(trips, 0.5), p95: pick(trips, 0.95), max: pick(trips, 1) },
        frameGapMs: { median: pick(gaps, 0.5), p95: pick(gaps, 0.95), max: pick(gaps, 1) },
      });
    }, (error) => { finished = true; done({ error }); });
  `, root);
  console.log(JSON.stringify({ folders: count, ...result }));
} finally {
  await app?.quit();
  rmSync(root, { recursive: true, force: true });
}
