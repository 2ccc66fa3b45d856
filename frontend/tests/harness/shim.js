// The page bridge for the browser tests: the same API as the shell's
// bridge.js, carried to quorvel_page_harness over HTTP on the page's own
// origin. Injected before the page's scripts (addInitScript).
(() => {
  'use strict';
  if (window.__QUORVEL__ || !/^https?:$/.test(location.protocol)) return;
  const parse = JSON.parse;
  const stringify = JSON.stringify;

  // A failure with a code rejects with an Error whose message, and String(),
  // are the text a failure always rejected with; one without, with the text.
  class CommandError extends Error {
    constructor(message, code) {
      super(message);
      this.name = 'CommandError';
      this.code = code;
    }
    toString() {
      return this.message;
    }
  }

  async function answer(response) {
    const r = parse(await response.text());
    if (r.ok) return r.value;
    throw r.code ? new CommandError(r.error, r.code) : r.error;
  }

  // Top-level typed arrays and blobs go after the JSON line as raw bytes, in
  // one request (the shell's bridge sends the same in pieces).
  async function invoke(cmd, args) {
    const bin = [];
    const parts = [];
    let json = args;
    if (args && typeof args === 'object' && !Array.isArray(args)) {
      json = {};
      for (const key of Object.keys(args)) {
        const v = args[key];
        if (ArrayBuffer.isView(v)) {
          bin.push({ key, size: v.byteLength });
          parts.push(new Uint8Array(v.buffer, v.byteOffset, v.byteLength));
        } else if (v instanceof Blob) {
          bin.push({ key, size: v.size });
          parts.push(v);
        } else {
          json[key] = v;
        }
      }
    }
    const head = stringify({ cmd: cmd || '', args: json === undefined ? '' : stringify(json), bin }) + '\n';
    return answer(await fetch('/invoke', { method: 'POST', body: new Blob([head, ...parts]) }));
  }

  async function call(op, cmd, args) {
    return answer(await fetch('/bridge/' + op, { method: 'POST', body: args === undefined ? '' : stringify(args) }));
  }

  const listeners = new Map();
  let nextId = 1;
  function unlisten(id) {
    listeners.delete(id);
  }
  function listen(event, handler) {
    const id = nextId++;
    listeners.set(id, { event, handler });
    return Promise.resolve(() => unlisten(id));
  }
  Object.defineProperty(window, '__quorvelEmit', {
    value: (event, payload) => {
      for (const [id, l] of Array.from(listeners)) {
        if (l.event !== event) continue;
        try {
          l.handler({ event, id, payload: payload === undefined ? null : payload });
        } catch (e) {
          console.error(e);
        }
      }
    },
  });
  const source = new EventSource('/events');
  source.onmessage = (m) => {
    const e = parse(m.data);
    window.__quorvelEmit(e.event, e.payload);
  };

  function base64Bytes(text) {
    const bin = atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  const api = {
    invoke: (cmd, args) => invoke(cmd, args),
    event: { listen, unlisten },
    window: {
      minimize: () => call('window.minimize'),
      toggleMaximize: () => call('window.toggle_maximize'),
      close: () => call('window.close'),
      startDragging: () => call('window.start_dragging'),
      startResizeDragging: (direction) => call('window.start_resize_dragging', '', { direction }),
      setMinSize: (size) => call('window.set_min_size', '', size ? { width: size.width, height: size.height } : null),
    },
    notification: {
      isPermissionGranted: async () => (await call('notification.permission')) === 'granted',
      requestPermission: () => call('notification.request'),
      sendNotification: (n) => call('notification.send', '', typeof n === 'string' ? { title: n } : n),
    },
    dialog: {
      open: (options) => call('dialog.open', '', options || {}),
      save: (options) => call('dialog.save', '', options || {}),
    },
    clipboard: {
      writeText: (text) => call('clipboard.write_text', '', { text }),
      writeHtml: (html, altText) => call('clipboard.write_html', '', { html, altText: altText ?? null }),
      writeSecret: (text) => call('clipboard.write_secret', '', { text }),
      readImage: async () => {
        const r = await call('clipboard.read_image');
        return r ? { width: r.width, height: r.height, rgba: base64Bytes(r.rgba) } : null;
      },
    },
    // No launch to time here: readiness is heard and dropped.
    app: { getVersion: () => Promise.resolve('0.8.3'), ready: () => Promise.resolve(null) },
    convertFileSrc: (path) => location.origin + '/asset/' + encodeURIComponent(path),
  };
  for (const part of Object.values(api)) if (typeof part === 'object') Object.freeze(part);
  Object.defineProperty(window, '__QUORVEL__', { value: Object.freeze(api) });
})();
