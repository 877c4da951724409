// The bridge script on both of its transports, in Node with a fake web view:
// WebKitGTK's script-message handler with a reply, and WebView2's web
// messages answered by id. The real window's tests cover WebKitGTK end to end.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import vm from 'node:vm';

const source = readFileSync(new URL('../../shell/bridge.js', import.meta.url), 'utf8').replace(
  '@SECRET@',
  'k3y',
);

// Objects made inside the page's context have its prototypes.
const plain = (value) => JSON.parse(JSON.stringify(value));

// Our page's top window unless told otherwise.
function load(window, { top, location } = {}) {
  window.window = window;
  window.top = top || window;
  window.location = location || { protocol: 'trovella:', host: 'app' };
  window.setTimeout = setTimeout;
  vm.runInNewContext(source, window);
  return window;
}

test('WebKitGTK: calls carry the secret and settle with the answer or its plain text', async () => {
  const sent = [];
  const page = load({
    webkit: {
      messageHandlers: {
        trovella: {
          postMessage(message) {
            sent.push(message);
            // WebKit rejects with an Error of the page's own realm.
            const PageError = vm.runInContext('Error', page);
            if (message.command === 'bad') return Promise.reject(new PageError('no such root'));
            return Promise.resolve(message.kind === 'folder' ? '/home' : '{"ok":[1]}');
          },
        },
      },
    },
  });
  assert.deepEqual(plain(await page.trovella.call('scan', { root: '/' })), { ok: [1] });
  await assert.rejects(page.trovella.call('bad'), (error) => error === 'no such root');
  assert.equal(await page.trovella.openFolderDialog({ title: 'Pick' }), '/home');
  assert.deepEqual(plain(sent), [
    { secret: 'k3y', kind: 'call', command: 'scan', args: '{"root":"/"}' },
    { secret: 'k3y', kind: 'call', command: 'bad', args: '{}' },
    { secret: 'k3y', kind: 'folder', title: 'Pick' },
  ]);
});

test('WebView2: answers find their calls by id, in any order', async () => {
  const sent = [];
  let onMessage;
  const page = load({
    chrome: {
      webview: {
        postMessage: (message) => sent.push(message),
        addEventListener: (type, listener) => {
          assert.equal(type, 'message');
          onMessage = listener;
        },
      },
    },
  });
  const first = page.trovella.call('scan', { root: 'C:\\' });
  const second = page.trovella.call('delete_dirs', { paths: [] });
  const folder = page.trovella.openFolderDialog();
  assert.deepEqual(
    sent.map((m) => [m.id, m.secret, m.kind]),
    [
      [1, 'k3y', 'call'],
      [2, 'k3y', 'call'],
      [3, 'k3y', 'folder'],
    ],
  );
  onMessage({ data: { id: 2, ok: false, value: 'busy' } });
  onMessage({ data: { id: 99, ok: true, value: 'stray' } }); // no such call: ignored
  onMessage({ data: { id: 1, ok: true, value: '{"found":2}' } });
  onMessage({ data: { id: 3, ok: true, value: null } });
  assert.deepEqual(plain(await first), { found: 2 });
  await assert.rejects(second, (error) => error === 'busy');
  assert.equal(await folder, null);
});

test('events: only with the secret, every listener despite one that throws', () => {
  const page = load({ chrome: { webview: { postMessage() {}, addEventListener() {} } } });
  const seen = [];
  const thrown = [];
  page.setTimeout = (fn) => {
    try {
      fn();
    } catch (error) {
      thrown.push(error.message);
    }
  };
  page.trovella.on('size', () => {
    throw new Error('listener broke');
  });
  const off = page.trovella.on('size', (payload) => seen.push(payload.n));
  page.__trovella_deliver('guess', [['size', { n: 0 }]]);
  page.__trovella_deliver('k3y', [
    ['size', { n: 1 }],
    ['other', {}],
    ['size', { n: 2 }],
  ]);
  off();
  page.__trovella_deliver('k3y', [['size', { n: 3 }]]);
  assert.deepEqual(seen, [1, 2]);
  assert.deepEqual(thrown, ['listener broke', 'listener broke', 'listener broke']);
});

test('WebView2: events come on the channel of the answers, before them, only with the secret', async () => {
  let onMessage;
  const page = load({
    chrome: {
      webview: {
        postMessage() {},
        addEventListener: (type, listener) => {
          onMessage = listener;
        },
      },
    },
  });
  const seen = [];
  page.trovella.on('size', (payload) => seen.push(payload.n));
  const call = page.trovella.call('scan', {});
  onMessage({ data: { secret: 'guess', events: [['size', { n: 0 }]] } });
  onMessage({ data: { secret: 'k3y', events: [['size', { n: 1 }]] } });
  onMessage({ data: { id: 1, ok: true, value: '{"done":true}' } });
  assert.deepEqual(plain(await call), { done: true });
  assert.deepEqual(seen, [1]);
});

test('WebView2: no bridge in a frame or in a document of another origin', () => {
  const webview = {
    postMessage: () => assert.fail('posted'),
    addEventListener: () => assert.fail('listened'),
  };
  const cases = [
    { top: {}, location: { protocol: 'trovella:', host: 'app' } },
    { location: { protocol: 'https:', host: 'app' } },
    { location: { protocol: 'trovella:', host: 'app.example' } },
    { location: { protocol: 'trovellax:', host: 'app' } },
  ];
  for (const where of cases) {
    const page = load({ chrome: { webview } }, where);
    assert.equal(page.trovella, undefined, JSON.stringify(where.location));
    assert.equal(page.__trovella_deliver, undefined);
  }
});
