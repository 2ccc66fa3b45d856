import { beforeEach, describe, expect, it } from 'vitest';
import * as cmd from './commands';
import { callCommand, resetCallBinding } from './call';
import { installFakeWindow, type FakeBridge } from './testing';

let bridge: FakeBridge;
let events: string[];

beforeEach(() => {
  ({ bridge, events } = installFakeWindow());
});

describe('callCommand', () => {
  it('binds to the bridge once and hands back its promise unchanged', async () => {
    const first = (globalThis as unknown as { window: { __QUORVEL__: { invoke: unknown } } }).window.__QUORVEL__;
    let seen: Promise<unknown> | null = null;
    first.invoke = (...a: unknown[]) => (seen = bridge.invoke(...(a as [string])));
    resetCallBinding();
    const p = callCommand('get_setting', { key: 'x' });
    expect(p).toBe(seen);
    first.invoke = () => Promise.reject('rebound');
    await expect(callCommand('local_today')).resolves.toBeNull();
  });

  it('passes the error string through as the rejection', async () => {
    bridge.answers.set('unlock', () => {
      throw 'Command unlock not found';
    });
    await expect(cmd.unlock('x')).rejects.toBe('Command unlock not found');
  });

  it('rejects without a bridge', async () => {
    (globalThis as Record<string, unknown>).window = new EventTarget();
    resetCallBinding();
    await expect(callCommand('local_today')).rejects.toBe('the desktop bridge is not here');
  });
});

describe('command wrappers', () => {
  it.each<[string, () => Promise<unknown>, string, unknown]>([
    ['no arguments, no record', () => cmd.take_desktop_actions(), 'take_desktop_actions', undefined],
    ['get_page sends all three keys', () => cmd.get_page(null, null, 'p1'), 'get_page', { date: null, pageNumber: null, pageId: 'p1' }],
    ['get_thread defaults', () => cmd.get_thread(), 'get_thread', { limit: 20, offset: 0, orderBy: 'date' }],
    ['create_lineage defaults', () => cmd.create_lineage('t'), 'create_lineage', { name: 't', mode: 'discrete', parentId: null }],
    ['mention search limits', () => cmd.search_pages_for_mention('q'), 'search_pages_for_mention', { query: 'q', limit: 50 }],
    ['pin mention search', () => cmd.search_pins_for_mention('q'), 'search_pins_for_mention', { query: 'q', limit: 50, lineageId: null }],
    ['pairing start', () => cmd.pair_existing_start(), 'pair_existing_start', { ttlSeconds: 300 }],
    ['pairing code', () => cmd.pair_existing_fetch_sas('tok'), 'pair_existing_fetch_sas', { pairToken: 'tok', attempts: 40 }],
    ['pairing completion', () => cmd.pair_new_complete('qr', 'laptop'), 'pair_new_complete', { qrPayload: 'qr', deviceLabel: 'laptop', pollAttempts: 120 }],
    ['confirm passes its record through', () => cmd.pair_existing_confirm({ pairToken: 't', ephemeralPubB64: 'e', newDeviceLabel: 'n' }), 'pair_existing_confirm', { pairToken: 't', ephemeralPubB64: 'e', newDeviceLabel: 'n' }],
    ['a save without a crdt state sends null', () => cmd.save_page_content('p', '{}'), 'save_page_content', { pageId: 'p', contentJson: '{}', yjsState: null }],
    ['bytes as a typed array', () => cmd.save_page_content('p', '{}', [1, 255]), 'save_page_content', { pageId: 'p', contentJson: '{}', yjsState: new Uint8Array([1, 255]) }],
    ['optional text defaults to null and is sent', () => cmd.update_pin_content('i', 'c'), 'update_pin_content', { id: 'i', content: 'c', title: null }],
    ['camelCase keys', () => cmd.delete_lineage('a'), 'delete_lineage', { lineageId: 'a', targetLineageId: null }],
  ])('%s', async (_n, call, name, args) => {
    await call();
    expect(bridge.calls).toHaveLength(1);
    expect(bridge.calls[0]!.cmd).toBe(name);
    expect(bridge.calls[0]!.args).toEqual(args);
    expect(bridge.calls[0]!.hadArgs).toBe(args !== undefined);
  });

  const mutatingCalls: [string, () => Promise<unknown>][] = [
    ['update_what_matters_now', () => cmd.update_what_matters_now('p', 't')],
    ['delete_focus', () => cmd.delete_focus('p')],
    ['set_focus_lineage', () => cmd.set_focus_lineage('p')],
    ['delete_lineage', () => cmd.delete_lineage('l')],
    ['rename_lineage', () => cmd.rename_lineage('l', 'n')],
    ['set_lineage_parent', () => cmd.set_lineage_parent('l')],
    ['fold_lineage', () => cmd.fold_lineage('a', 'b')],
    ['create_pin', () => cmd.create_pin(null, 'p', 'text', '{}')],
    ['update_pin_status', () => cmd.update_pin_status('i', 'closed')],
    ['update_pin_content', () => cmd.update_pin_content('i', '{}')],
    ['update_pin_scope', () => cmd.update_pin_scope('i')],
    ['delete_pin', () => cmd.delete_pin('i')],
    ['update_pin_auto_insert', () => cmd.update_pin_auto_insert('i', true)],
    ['reorder_pins', () => cmd.reorder_pins(['a'])],
  ];

  it('covers exactly the fourteen mutating commands', () => {
    expect(mutatingCalls.map(([n]) => n).sort()).toEqual([...cmd.MUTATING].sort());
  });

  it.each(mutatingCalls)('%s tells the page after its answer, not after a failure', async (name, call) => {
    let answered = false;
    bridge.answers.set(name, () => {
      answered = true;
      return 'ok';
    });
    window.addEventListener('quorvel:trail-mutated', () => expect(answered).toBe(true));
    await expect(call()).resolves.toBe('ok');
    expect(events).toEqual(['quorvel:trail-mutated']);
    bridge.answers.set(name, () => {
      throw 'no';
    });
    await expect(call()).rejects.toBe('no');
    expect(events).toEqual(['quorvel:trail-mutated']);
  });

  it.each<[string, () => Promise<unknown>]>([
    ['create_lineage', () => cmd.create_lineage('x')],
    ['save_page_content', () => cmd.save_page_content('p', '{}')],
    ['save_trail_content', () => cmd.save_trail_content('l', 'p', '{}')],
    ['resolve_pin_divergence', () => cmd.resolve_pin_divergence('p', 'keep')],
  ])('%s does not', async (_n, call) => {
    await call();
    expect(events).toEqual([]);
  });
});
