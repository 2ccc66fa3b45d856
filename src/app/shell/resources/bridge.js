// The page bridge, injected into the main frame of the app origin only.
// Every request carries this run's token; the native side refuses any
// message without it, so frames that do not run this script cannot reach
// the commands.
(() => {
  'use strict';
  if (window.__QUORVEL__) return;
  const handler = window.webkit.messageHandlers.quorvel;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const token = '@TOKEN@';

  // Top-level typed arrays of an argument record go beside the JSON text
  // as base64 (the message channel turns a typed array into a plain object
  // of numbered keys), never as an array of numbers.
  const isView = ArrayBuffer.isView;
  function base64Of(view) {
    const bytes = new Uint8Array(view.buffer, view.byteOffset, view.byteLength);
    // The engine's own encoder where it has one: for 100 MiB it holds the
    // page a fraction of the time the character-string route below does.
    if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
    const parts = [];
    for (let i = 0; i < bytes.length; i += 0x8000)
      parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    return btoa(parts.join(''));
  }
  function split(args) {
    if (args === undefined || args === null || typeof args !== 'object' || Array.isArray(args)) return [args, null];
    let bin = null;
    const rest = {};
    for (const key of Object.keys(args)) {
      const v = args[key];
      if (isView(v)) {
        bin = bin || {};
        bin[key] = base64Of(v);
      } else {
        rest[key] = v;
      }
    }
    return bin ? [rest, bin] : [args, null];
  }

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

  async function call(op, cmd, args) {
    const [json, bin] = split(args);
    const message = { t: token, op, cmd: cmd || '', args: json === undefined ? '' : stringify(json) };
    if (bin) message.bin = bin;
    const reply = await post(message);
    const r = parse(reply);
    if (r.ok) return r.value;
    throw r.code ? new CommandError(r.error, r.code) : r.error;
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
    value: (event) => {
      for (const [id, l] of Array.from(listeners)) {
        if (l.event !== event) continue;
        try {
          l.handler({ event, id, payload: null });
        } catch (e) {
          console.error(e);
        }
      }
    },
  });

  function base64Bytes(text) {
    const bin = atob(text);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  const api = {
    invoke: (cmd, args) => call('invoke', cmd, args),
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
    app: { getVersion: () => Promise.resolve('@VERSION@') },
    convertFileSrc: (path) => 'quorvel-asset://localhost/' + encodeURIComponent(path),
  };
  for (const part of Object.values(api)) if (typeof part === 'object') Object.freeze(part);
  Object.defineProperty(window, '__QUORVEL__', { value: Object.freeze(api) });
})();
