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

  // Top-level typed arrays and blobs of an argument record go as raw bytes
  // in the bodies of POSTs to the app scheme (the message channel has no
  // binary form: it turns a typed array into an object of numbered keys).
  // They go in pieces, so that a file is never read whole into the page nor
  // copied whole from process to process.
  const isView = ArrayBuffer.isView;
  const fetchFn = window.fetch.bind(window);
  const BlobOf = window.Blob;
  const encoder = new window.TextEncoder();
  const byteUrl = '@ORIGIN@@INVOKE_PATH@';
  const PIECE = 8 << 20;
  let nextCall = 1;

  // The files the user handed over through a file input (the editor's own
  // picker among them) or a drop: WebKit reads those from their paths in
  // the shell's own process when they are parts of a form body, so a call
  // whose byte arguments are all such files goes whole as one. No other
  // blob may be a part (one made in the page takes the shell down inside
  // WebKit 2.50), nor a slice of a file. Only the engine's own events count:
  // a script's event may carry files the page made. A paste here carries no
  // files; the page makes a pasted picture itself.
  const FormOf = window.FormData;
  const handed = new WeakSet();
  const keep = (e, files) => {
    if (e.isTrusted && files) for (let i = 0; i < files.length; i++) handed.add(files[i]);
  };
  window.addEventListener('change', (e) => keep(e, e.target && e.target.files), true);
  window.addEventListener('drop', (e) => keep(e, e.dataTransfer && e.dataTransfer.files), true);
  const HEAD_MAX = 16 << 10;
  function split(args) {
    if (args === undefined || args === null || typeof args !== 'object' || Array.isArray(args)) return [args, null];
    let bin = null;
    const rest = {};
    for (const key of Object.keys(args)) {
      const v = args[key];
      if (isView(v)) {
        bin = bin || [];
        bin.push({ key, size: v.byteLength, part: new Uint8Array(v.buffer, v.byteOffset, v.byteLength) });
      } else if (v instanceof BlobOf) {
        bin = bin || [];
        bin.push({ key, size: v.size, part: v });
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

  function failure(r) {
    return r.code ? new CommandError(r.error, r.code) : r.error;
  }

  function answer(reply) {
    const r = parse(reply);
    if (r.ok) return r.value;
    throw failure(r);
  }

  // The arguments' bytes in order, a piece at a time; a blob is read a
  // piece's part at a time, as a slice. (Its stream, in this engine, hands
  // a blob the page made over as one chunk of the whole, several times
  // slower than slices of it.)
  function source(bin) {
    let i = 0;
    let off = 0;
    return {
      async fill(out, put) {
        while (put < out.length) {
          const b = bin[i];
          if (off === b.size) {
            i++;
            off = 0;
            continue;
          }
          const n = Math.min(out.length - put, b.size - off);
          let from;
          if (isView(b.part)) {
            from = b.part.subarray(off, off + n);
          } else {
            from = new Uint8Array(await b.part.slice(off, off + n).arrayBuffer());
            if (from.length !== n) throw 'a file changed while it was read';
          }
          out.set(from, put);
          put += n;
          off += n;
        }
      },
    };
  }

  // The head line, then the next `size` bytes of the source, in `buffer`
  // when it is large enough (a piece's buffer is used again two pieces on,
  // once the request that carried it has been answered).
  async function body(head, bytes, size, buffer) {
    const line = encoder.encode(stringify(head) + '\n');
    const n = line.length + size;
    const out = buffer && buffer.length >= n ? buffer.subarray(0, n) : new Uint8Array(n);
    out.set(line);
    await bytes.fill(out, line.length);
    return out;
  }

  // Each piece is read while the one before it is on its way.
  async function invokeBytes(cmd, json, bin) {
    const call = String(nextCall++);
    const total = bin.reduce((n, b) => n + b.size, 0);
    const bytes = source(bin);
    const head = { call, cmd: cmd || '', args: stringify(json), bin: bin.map(({ key, size }) => ({ key, size })) };
    let at = 0;
    let size = Math.min(PIECE, total);
    let next = body(head, bytes, size, null);
    let spare = null;
    for (;;) {
      const piece = await next;
      const sent = fetchFn(byteUrl, {
        method: 'POST',
        headers: { '@TOKEN_HEADER@': token },
        body: piece,
        cache: 'no-store',
        redirect: 'error',
      });
      at += size;
      size = Math.min(PIECE, total - at);
      next = at < total ? body({ call, at }, bytes, size, spare) : null;
      spare = new Uint8Array(piece.buffer);
      // A failed read is seen when its piece is due, not before.
      if (next) next.catch(() => {});
      const r = parse(await (await sent).text());
      if (!r.more) {
        if (r.ok) return r.value;
        throw failure(r);
      }
      if (!next) throw 'the shell asked for more bytes than there are';
    }
  }

  // The whole call in one request: the head in a header, each argument a part.
  async function invokeForm(cmd, json, bin) {
    const head = { call: String(nextCall++), cmd: cmd || '', args: stringify(json), bin: bin.map(({ key, size }) => ({ key, size })) };
    const escaped = encodeURIComponent(stringify(head));
    if (escaped.length > HEAD_MAX) return null;
    const form = new FormOf();
    bin.forEach((b, i) => form.append(String(i), b.part));
    const sent = await fetchFn(byteUrl, {
      method: 'POST',
      headers: { '@TOKEN_HEADER@': token, '@HEAD_HEADER@': escaped },
      body: form,
      cache: 'no-store',
      redirect: 'error',
    });
    const r = parse(await sent.text());
    if (r.ok) return { value: r.value };
    throw failure(r);
  }

  async function call(op, cmd, args) {
    const [json, bin] = split(args);
    if (bin && op === 'invoke' && bin.every((b) => handed.has(b.part))) {
      const whole = await invokeForm(cmd, json, bin);
      if (whole) return whole.value;
    }
    if (bin && op === 'invoke') return invokeBytes(cmd, json, bin);
    const message = { t: token, op, cmd: cmd || '', args: json === undefined ? '' : stringify(json) };
    return answer(await post(message));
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
    app: { getVersion: () => Promise.resolve('@VERSION@'), ready: (times) => call('app.ready', '', times || {}) },
    convertFileSrc: (path) => 'quorvel-asset://localhost/' + encodeURIComponent(path),
  };
  for (const part of Object.values(api)) if (typeof part === 'object') Object.freeze(part);
  Object.defineProperty(window, '__QUORVEL__', { value: Object.freeze(api) });
})();
