// Reading Trovella's page in the real window, as a person looking at it
// would: regions, texts, figures, the result list. Everything here reads the
// DOM through WebDriver; nothing calls the program.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const ELEMENT_KEY = 'element-6066-11e4-a52e-4f735466cecf';

// The element that `script` returns, as a WebDriver element id.
export async function elementFrom(app, script, ...args) {
  const found = await app.executeSync(script, ...args);
  if (!found || !found[ELEMENT_KEY]) throw new Error(`no element from: ${script}`);
  return found[ELEMENT_KEY];
}

export async function clickId(app, id) {
  await app.click(await app.findElement(`#${id}`));
}

// What the page shows outside the list.
export function pageState(app) {
  return app.executeSync(`
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).classList.contains('hidden');
    return {
      lang: document.documentElement.lang,
      activeLang: [...document.querySelectorAll('.lang.active')].map((b) => b.dataset.lang),
      fixed: Object.fromEntries([...document.querySelectorAll('[data-i18n]')]
        .map((el) => [el.dataset.i18n, el.innerHTML])),
      placeholder: $('root').placeholder,
      prompt: document.querySelector('#empty p').innerHTML,
      rootValue: $('root').value,
      scanText: $('scan').textContent, scanDisabled: $('scan').disabled,
      progress: shown('progress'), summary: shown('summary'), empty: shown('empty'),
      confirm: shown('confirm'), confirmText: $('confirm-text').textContent,
      toast: shown('toast') ? { text: $('toast').textContent, kind: $('toast').className } : null,
      total: $('stat-total').textContent, count: $('stat-count').textContent,
      selected: $('stat-selected').textContent, deleteDisabled: $('delete').disabled,
      view: document.querySelector('.tab.active').dataset.view,
      rows: $('list').children.length,
    };`);
}

// The result list as drawn: groups (or flat rows) with their heads and rows.
// A closed group's rows are read by opening it and closing it again, as the
// page makes them when a group first opens.
export function readList(app) {
  return app.executeSync(`
    const text = (el, css) => el.querySelector(css)?.textContent ?? null;
    const box = (el) => { const b = el.querySelector('input[type=checkbox]');
                          return b.indeterminate ? 'mixed' : b.checked; };
    return [...document.querySelectorAll('#list > .group')].map((group) => {
      const head = group.querySelector('.group-head');
      const bar = head.querySelector('.sizebar > div');
      const toggle = !group.classList.contains('open') && head.querySelector('.chevron') &&
        head.querySelector('.group-name');
      if (toggle) toggle.click();
      const rows = [...group.querySelectorAll('.child')];
      if (toggle) toggle.click();
      return {
        name: text(head, '.group-name'), title: head.querySelector('.group-name').title,
        tag: text(head, '.kind-tag'), meta: text(head, '.group-meta'),
        size: text(head, '.group-size'), bar: bar ? bar.style.width : null, box: box(head),
        rows: rows.map((row) => ({
          tag: text(row, '.kind-tag'), path: text(row, '.child-path'),
          size: text(row, '.child-size'), box: box(row),
        })),
      };
    });`);
}

// The checkbox of the group head (or flat row) named `name`.
export function headBox(app, name) {
  return elementFrom(app, `
    const head = [...document.querySelectorAll('#list .group-head')]
      .find((h) => h.querySelector('.group-name').textContent === arguments[0]);
    return head && head.querySelector('input[type=checkbox]');`, name);
}

export function groupHead(app, name) {
  return elementFrom(app, `
    return [...document.querySelectorAll('#list .group-head')]
      .find((h) => h.querySelector('.group-name').textContent === arguments[0]);`, name);
}

export function childBox(app, childPath) {
  return elementFrom(app, `
    const row = [...document.querySelectorAll('#list .child')]
      .find((r) => r.querySelector('.child-path').textContent === arguments[0]);
    return row && row.querySelector('input[type=checkbox]');`, childPath);
}

export async function chooseView(app, view) {
  await app.click(await app.findElement(`.tab[data-view="${view}"]`));
}

// Records every change of the regions that show an operation's course: the
// progress strip's visibility and line, the scan button. A transient state
// between two reads is not missed, and a state that never occurred (a call
// that was never made) shows as no record at all.
export function startRecording(app) {
  return app.executeSync(`
    const log = [];
    window.__e2eRecord?.observer.disconnect();
    const observer = new MutationObserver((records) => {
      for (const r of records) {
        const id = r.target.id || r.target.parentNode?.id;
        if (r.type === 'attributes') {
          log.push({ id, attr: r.attributeName, old: r.oldValue, now: r.target.getAttribute(r.attributeName) });
        } else {
          for (const node of r.addedNodes) log.push({ id, text: node.textContent });
        }
      }
    });
    for (const id of ['progress', 'progress-text', 'scan', 'bar-fill']) {
      observer.observe(document.getElementById(id),
        { attributes: true, attributeOldValue: true, childList: true, characterData: true });
    }
    window.__e2eRecord = { log, observer };`);
}

export async function recorded(app) {
  const log = await app.executeSync('return window.__e2eRecord.log.slice()');
  const wasShown = (id) => log.some((r) => r.id === id && r.attr === 'class' &&
    (!/\bhidden\b/.test(r.old ?? '') || !/\bhidden\b/.test(r.now ?? '')));
  return {
    log,
    progressShown: wasShown('progress'),
    progressTexts: log.filter((r) => r.id === 'progress-text' && r.text !== undefined).map((r) => r.text),
    scanTexts: log.filter((r) => r.id === 'scan' && r.text !== undefined).map((r) => r.text),
    scanDisabled: log.some((r) => r.id === 'scan' && r.attr === 'disabled' && r.now !== null),
    pulsed: log.some((r) => r.id === 'bar-fill' && r.attr === 'class' && /\bpulse\b/.test(r.now ?? '')),
  };
}

// A picture of the window once the last DOM change has been painted.
export async function shoot(app, dir, name) {
  await app.executeAsync(`
    const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => done()));`);
  mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${name}.png`);
  writeFileSync(file, await app.screenshot());
  return file;
}
