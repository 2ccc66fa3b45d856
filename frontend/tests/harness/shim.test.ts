import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { runInNewContext } from 'node:vm';

// The API's shape: every key, with its kind, nested objects walked.
function shape(v: unknown): unknown {
  if (typeof v === 'function') return 'function';
  if (v && typeof v === 'object') {
    const out: Record<string, unknown> = {};
    for (const k of Object.keys(v).sort()) out[k] = shape((v as Record<string, unknown>)[k]);
    return out;
  }
  return typeof v;
}

function load(file: string, extra: Record<string, unknown>) {
  const heard: Record<string, ((e: unknown) => void)[]> = {};
  const window: Record<string, unknown> = {
    location: { protocol: 'http:', origin: 'http://127.0.0.1:1' },
    addEventListener: (type: string, f: (e: unknown) => void) => (heard[type] ||= []).push(f),
    // Dispatches an event to what the script listens for.
    fire: (type: string, e: unknown) => (heard[type] || []).forEach((f) => f(e)),
  };
  const sandbox = {
    window, location: window.location, ArrayBuffer, Uint8Array, JSON, Promise, Map, Object, Array, String, btoa, atob, Blob, TextEncoder, FormData,
    fetch: () => Promise.reject('no fetch here'),
    ...extra,
  };
  Object.assign(window, sandbox);
  runInNewContext(readFileSync(new URL(file, import.meta.url), 'utf8'), sandbox);
  return window;
}

describe('the test shim', () => {
  it('has exactly the shell bridge API', () => {
    const posted: unknown[] = [];
    const bridge = load('../../../src/app/shell/resources/bridge.js', {
      webkit: { messageHandlers: { quorvel: { postMessage: (m: unknown) => (posted.push(m), Promise.resolve('{"ok":true,"value":null}')) } } },
    });
    const shim = load('./shim.js', { EventSource: class { onmessage = null; }, fetch: () => Promise.reject('no') });
    expect(shape(shim.__QUORVEL__)).toEqual(shape(bridge.__QUORVEL__));
    expect(typeof shim.__quorvelEmit).toBe('function');
    expect(typeof bridge.__quorvelEmit).toBe('function');
  });

  // Moves 8 MiB through both sides: a loaded machine needs more than the default time.
  it('sends typed arrays and blobs as raw bytes after one JSON line, from the bridge in pieces', async () => {
    const posted: Record<string, unknown>[] = [];
    type Init = { method: string; headers: Record<string, string>; body: Uint8Array | Blob };
    const split = async (body: Uint8Array | Blob) => {
      const raw = body instanceof Uint8Array ? body : new Uint8Array(await body.arrayBuffer());
      const nl = raw.indexOf(10);
      return { head: JSON.parse(new TextDecoder().decode(raw.subarray(0, nl))), bytes: raw.subarray(nl + 1) };
    };
    // The shell's side: pieces of one call in order, answered "more" until all are in.
    const requests: { url: string; method: string; headers: string[]; head: Record<string, unknown>; size: number }[] = [];
    const calls = new Map<string, { head: Record<string, unknown>; bytes: Uint8Array[]; got: number; total: number }>();
    const bridgeFetch = async (url: string, init: Init) => {
      const { head, bytes } = await split(init.body);
      requests.push({ url, method: init.method, headers: Object.keys(init.headers), head, size: bytes.length });
      const id = head.call as string;
      if ('cmd' in head) {
        const total = (head.bin as { size: number }[]).reduce((n, b) => n + b.size, 0);
        calls.set(id, { head, bytes: [], got: 0, total });
      }
      const c = calls.get(id)!;
      expect(head.at ?? 0).toBe(c.got);
      c.bytes.push(bytes.slice());
      c.got += bytes.length;
      const text = c.got < c.total ? '{"ok":true,"more":true}' : '{"ok":true,"value":1}';
      return { text: () => Promise.resolve(text) };
    };
    const bridge = load('../../../src/app/shell/resources/bridge.js', {
      fetch: bridgeFetch,
      webkit: { messageHandlers: { quorvel: { postMessage: (m: Record<string, unknown>) => (posted.push(m), Promise.resolve('{"ok":true,"value":1}')) } } },
    });
    const api = bridge.__QUORVEL__ as { invoke(c: string, a?: unknown): Promise<unknown> };
    const whole = new Uint8Array([9, 1, 2, 3, 9]);
    const big = new Uint8Array((8 << 20) + 3);
    for (let i = 0; i < big.length; i++) big[i] = i % 251;
    const file = new Blob([big]);
    expect(await api.invoke('attachment_add_bytes', { bytes: whole.subarray(1, 4), filename: 'a.bin', mimeType: null })).toBe(1);
    expect(await api.invoke('attachment_add_bytes', { bytes: file, filename: 'b.bin' })).toBe(1);
    await api.invoke('get_setting', { key: 'k' });
    // Only the call without bytes takes the message channel.
    expect(posted).toHaveLength(1);
    expect(posted[0]!.bin).toBeUndefined();
    expect(posted[0]!.args).toBe('{"key":"k"}');
    expect(requests.map(({ head, size, ...r }) => [r, head, size])).toEqual([
      [{ url: '@ORIGIN@@INVOKE_PATH@', method: 'POST', headers: ['@TOKEN_HEADER@'] },
        { call: '1', cmd: 'attachment_add_bytes', args: '{"filename":"a.bin","mimeType":null}', bin: [{ key: 'bytes', size: 3 }] }, 3],
      [{ url: '@ORIGIN@@INVOKE_PATH@', method: 'POST', headers: ['@TOKEN_HEADER@'] },
        { call: '2', cmd: 'attachment_add_bytes', args: '{"filename":"b.bin"}', bin: [{ key: 'bytes', size: big.length }] }, 8 << 20],
      [{ url: '@ORIGIN@@INVOKE_PATH@', method: 'POST', headers: ['@TOKEN_HEADER@'] }, { call: '2', at: 8 << 20 }, 3],
    ]);
    const sent = (id: string) => Buffer.concat(calls.get(id)!.bytes);
    expect(Array.from(sent('1'))).toEqual([1, 2, 3]);
    expect(sent('2').equals(Buffer.from(big))).toBe(true);

    // The harness's shim sends the same head and bytes in one request.
    const bodies: Blob[] = [];
    const shim = load('./shim.js', {
      EventSource: class { onmessage = null; },
      Blob,
      fetch: (_: string, init: Init) => (bodies.push(init.body as Blob), Promise.resolve({ text: () => Promise.resolve('{"ok":true,"value":1}') })),
    });
    await (shim.__QUORVEL__ as typeof api).invoke('attachment_add_bytes', { bytes: whole.subarray(1, 4), filename: 'a.bin', mimeType: null });
    await (shim.__QUORVEL__ as typeof api).invoke('attachment_add_bytes', { bytes: new Blob([new Uint8Array([7, 8])]), filename: 'b.bin' });
    const got = await Promise.all(bodies.map(split));
    expect(got.map(({ head, bytes }) => [head, Array.from(bytes)])).toEqual([
      [{ cmd: 'attachment_add_bytes', args: '{"filename":"a.bin","mimeType":null}', bin: [{ key: 'bytes', size: 3 }] }, [1, 2, 3]],
      [{ cmd: 'attachment_add_bytes', args: '{"filename":"b.bin"}', bin: [{ key: 'bytes', size: 2 }] }, [7, 8]],
    ]);
  }, 60_000);

  it('sends a call whose bytes are all files the user handed over whole as one form, any other blob in pieces', async () => {
    type Init = { headers: Record<string, string>; body: Uint8Array | FormData };
    const sent: Init[] = [];
    const bridge = load('../../../src/app/shell/resources/bridge.js', {
      fetch: async (_: string, init: Init) => (sent.push(init), { text: () => Promise.resolve('{"ok":true,"value":1}') }),
      webkit: { messageHandlers: { quorvel: { postMessage: () => Promise.resolve('{"ok":true,"value":null}') } } },
    });
    const api = bridge.__QUORVEL__ as { invoke(c: string, a?: unknown): Promise<unknown> };
    const fire = bridge.fire as (type: string, e: unknown) => void;
    const picked = new Blob([new Uint8Array([1, 2, 3])]);
    const dropped = new Blob([new Uint8Array([4, 5])]);
    const made = new Blob([new Uint8Array([5])]);
    fire('change', { isTrusted: true, target: { files: [picked] } });
    fire('drop', { isTrusted: true, dataTransfer: { files: [dropped] } });
    // A script's own event hands nothing over: its files may be the page's.
    fire('change', { isTrusted: false, target: { files: [made] } });
    expect(await api.invoke('attachment_add_bytes', { bytes: picked, filename: 'p.bin' })).toBe(1);
    expect(await api.invoke('c', { a: dropped, b: picked, n: 1 })).toBe(1);
    expect(sent.map((i) => Object.keys(i.headers))).toEqual([
      ['@TOKEN_HEADER@', '@HEAD_HEADER@'],
      ['@TOKEN_HEADER@', '@HEAD_HEADER@'],
    ]);
    expect(sent.map((i) => JSON.parse(decodeURIComponent(i.headers['@HEAD_HEADER@']!)))).toEqual([
      { call: '1', cmd: 'attachment_add_bytes', args: '{"filename":"p.bin"}', bin: [{ key: 'bytes', size: 3 }] },
      { call: '2', cmd: 'c', args: '{"n":1}', bin: [{ key: 'a', size: 2 }, { key: 'b', size: 3 }] },
    ]);
    const parts = await Promise.all(
      sent.map((i) => Promise.all([...(i.body as FormData).entries()].map(async ([k, v]) => [k, Array.from(new Uint8Array(await (v as Blob).arrayBuffer()))]))),
    );
    expect(parts).toEqual([[['0', [1, 2, 3]]], [['0', [4, 5]], ['1', [1, 2, 3]]]]);

    // A blob made in the page (even one a script's event carried), a slice of a handed file, or a typed
    // array beside one: in pieces.
    sent.length = 0;
    await api.invoke('c', { a: made });
    await api.invoke('c', { a: new Blob([new Uint8Array([6])]) });
    await api.invoke('c', { a: picked.slice(1) });
    await api.invoke('c', { a: picked, b: new Uint8Array([7]) });
    expect(sent.map((i) => [Object.keys(i.headers), i.body instanceof Uint8Array])).toEqual([
      [['@TOKEN_HEADER@'], true],
      [['@TOKEN_HEADER@'], true],
      [['@TOKEN_HEADER@'], true],
      [['@TOKEN_HEADER@'], true],
    ]);
  });

  it('rejects a coded failure with an Error whose text is the one it always had, an uncoded one with the text', async () => {
    const replies = ['{"ok":false,"error":"relay returned 409 pair_token_consumed: used","code":"pair_token_consumed"}', '{"ok":false,"error":"plain"}'];
    const bridgeReplies = [...replies];
    const shimReplies = [...replies];
    const bridge = load('../../../src/app/shell/resources/bridge.js', {
      webkit: { messageHandlers: { quorvel: { postMessage: () => Promise.resolve(bridgeReplies.shift()) } } },
    });
    const shim = load('./shim.js', {
      EventSource: class { onmessage = null; },
      Blob,
      fetch: () => Promise.resolve({ text: () => Promise.resolve(shimReplies.shift()) }),
    });
    for (const api of [bridge.__QUORVEL__, shim.__QUORVEL__] as { invoke(c: string, a?: unknown): Promise<unknown> }[]) {
      const e = (await api.invoke('pair_new_join', { qrPayload: '{}' }).catch((x: unknown) => x)) as Error & { code?: string };
      expect([String(e), `${e}`, e.message, e.code, e.name]).toEqual([
        'relay returned 409 pair_token_consumed: used',
        'relay returned 409 pair_token_consumed: used',
        'relay returned 409 pair_token_consumed: used',
        'pair_token_consumed',
        'CommandError',
      ]);
      await expect(api.invoke('get_setting', { key: 'k' })).rejects.toBe('plain');
    }
  });

  it('rejects a coded failure of a byte call as it does one of the message channel', async () => {
    const bridge = load('../../../src/app/shell/resources/bridge.js', {
      fetch: () => Promise.resolve({ text: () => Promise.resolve('{"ok":false,"error":"over quota","code":"quota_exceeded"}') }),
      webkit: { messageHandlers: { quorvel: { postMessage: () => Promise.resolve('{"ok":true,"value":null}') } } },
    });
    const api = bridge.__QUORVEL__ as { invoke(c: string, a?: unknown): Promise<unknown> };
    const e = (await api.invoke('attachment_add_bytes', { bytes: new Uint8Array([1]), filename: 'a' }).catch((x: unknown) => x)) as Error & { code?: string };
    expect([String(e), e.code, e.name]).toEqual(['over quota', 'quota_exceeded', 'CommandError']);
  });
});
