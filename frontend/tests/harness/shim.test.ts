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
  const window: Record<string, unknown> = { location: { protocol: 'http:', origin: 'http://127.0.0.1:1' } };
  const sandbox = { window, location: window.location, ArrayBuffer, Uint8Array, JSON, Promise, Map, Object, Array, String, btoa, atob, ...extra };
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

  it('sends typed arrays beside the JSON, both in the bridge and the shim', async () => {
    const posted: Record<string, unknown>[] = [];
    const bridge = load('../../../src/app/shell/resources/bridge.js', {
      webkit: { messageHandlers: { quorvel: { postMessage: (m: Record<string, unknown>) => (posted.push(m), Promise.resolve('{"ok":true,"value":1}')) } } },
    });
    const api = bridge.__QUORVEL__ as { invoke(c: string, a?: unknown): Promise<unknown> };
    const whole = new Uint8Array([9, 1, 2, 3, 9]);
    await api.invoke('attachment_add_bytes', { bytes: whole.subarray(1, 4), filename: 'a.bin', mimeType: null });
    await api.invoke('get_setting', { key: 'k' });
    expect(posted).toHaveLength(2);
    const [withBytes, plain] = posted as [Record<string, unknown>, Record<string, unknown>];
    expect(JSON.parse(withBytes.args as string)).toEqual({ filename: 'a.bin', mimeType: null });
    expect(Buffer.from((withBytes.bin as { bytes: string }).bytes, 'base64')).toEqual(Buffer.from([1, 2, 3]));
    expect(plain.bin).toBeUndefined();
    expect(plain.args).toBe('{"key":"k"}');

    const bodies: Blob[] = [];
    const shim = load('./shim.js', {
      EventSource: class { onmessage = null; },
      Blob,
      fetch: (_: string, init: { body: Blob }) => (bodies.push(init.body), Promise.resolve({ text: () => Promise.resolve('{"ok":true,"value":1}') })),
    });
    await (shim.__QUORVEL__ as typeof api).invoke('attachment_add_bytes', { bytes: whole.subarray(1, 4), filename: 'a.bin' });
    expect(bodies).toHaveLength(1);
    const raw = new Uint8Array(await bodies[0]!.arrayBuffer());
    const nl = raw.indexOf(10);
    const head = JSON.parse(new TextDecoder().decode(raw.subarray(0, nl)));
    expect(head).toEqual({ cmd: 'attachment_add_bytes', args: '{"filename":"a.bin"}', bin: [{ key: 'bytes', size: 3 }] });
    expect(Array.from(raw.subarray(nl + 1))).toEqual([1, 2, 3]);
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
});
