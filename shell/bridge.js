// The page's side of the bridge: window.trovella with call, on and
// openFolderDialog. Every web-view backend injects this file before the
// page's own scripts, into our own page only, with the run's secret in place
// of the placeholder below. The secret lives in this closure: frames and foreign content
// cannot read it, and the program refuses every message without it.
(() => {
  'use strict';
  // WebView2 runs this script in every document and every frame it creates;
  // WebKitGTK only in our page's top frame. Anywhere else it does nothing.
  if (window.top !== window || location.protocol !== 'trovella:' || location.host !== 'app') {
    return;
  }
  const secret = '@SECRET@';

  // How one message reaches the program and its answer comes back. Both
  // forms settle with the program's answer as sent, or reject with its text.
  const send = (() => {
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.trovella) {
      // WebKitGTK: a script-message handler with a reply. WebKit rejects
      // with an Error; the page gets the program's text as is.
      const handler = handlers.trovella;
      const post = handler.postMessage.bind(handler);
      return (message) =>
        new Promise((resolve) => resolve(post(message))).catch((error) => {
          throw error instanceof Error ? error.message : String(error);
        });
    }
    const webview = window.chrome && window.chrome.webview;
    if (webview) {
      // WebView2: a posted web message carries no reply, so each message
      // gets an id and the program answers with a web message
      // { id, ok, value }, in any order. Events come as web messages
      // { secret, events } too: one channel keeps them before the answer
      // that follows them.
      const post = webview.postMessage.bind(webview);
      const waiting = new Map();
      let lastId = 0;
      webview.addEventListener('message', (event) => {
        const reply = event.data;
        if (reply && Array.isArray(reply.events)) {
          deliver(reply.secret, reply.events);
          return;
        }
        const entry = reply && waiting.get(reply.id);
        if (!entry) return;
        waiting.delete(reply.id);
        if (reply.ok) {
          entry.resolve(reply.value);
        } else {
          entry.reject(String(reply.value));
        }
      });
      return (message) =>
        new Promise((resolve, reject) => {
          const id = ++lastId;
          waiting.set(id, { resolve, reject });
          try {
            post({ ...message, id });
          } catch (error) {
            waiting.delete(id);
            reject(error instanceof Error ? error.message : String(error));
          }
        });
    }
    return () => Promise.reject('the program cannot be reached from this page');
  })();

  const listeners = new Map();

  // The result comes as JSON text: far cheaper for the web view than a
  // structured value when a scan finds tens of thousands of folders.
  const call = (command, args) =>
    send({
      secret,
      kind: 'call',
      command: String(command),
      args: JSON.stringify(args === undefined ? {} : args),
    }).then((json) => JSON.parse(json));

  const on = (eventName, listener) => {
    const name = String(eventName);
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(listener);
    return () => {
      const list = listeners.get(name);
      const at = list.indexOf(listener);
      if (at >= 0) list.splice(at, 1);
    };
  };

  const openFolderDialog = (options) =>
    send({
      secret,
      kind: 'folder',
      title: String((options && options.title) || ''),
    });

  // Called by the program with a batch of [eventName, payload] pairs. A
  // listener that throws is reported and does not stop the others.
  const deliver = (key, batch) => {
    if (key !== secret) return;
    for (const [name, payload] of batch) {
      const list = listeners.get(name);
      if (!list) continue;
      for (const listener of list.slice()) {
        try {
          listener(payload);
        } catch (error) {
          setTimeout(() => {
            throw error;
          });
        }
      }
    }
  };

  Object.defineProperty(window, 'trovella', {
    value: Object.freeze({ call, on, openFolderDialog }),
    writable: false,
    configurable: false,
    enumerable: true,
  });
  Object.defineProperty(window, '__trovella_deliver', { value: deliver });
})();
