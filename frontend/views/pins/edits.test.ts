import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../shell/commands', () => ({
  update_pin_status: vi.fn(),
  update_pin_auto_insert: vi.fn(),
  delete_pin: vi.fn(),
}));

import * as cmd from '../../shell/commands';
import { PinEdits, type PinEditsHost } from './edits';
import type { Pin, PinSets } from './model';

const pin = (id: string, o: Partial<Pin> = {}): Pin => ({
  id,
  lineage_id: null,
  source_page_id: null,
  object_type: 'note',
  title: null,
  content: '',
  status: 'open',
  position: 1,
  auto_insert: false,
  created_at: '',
  updated_at: '',
  ...o,
});

function host(): PinEditsHost<{ pin: Pin; kind: string }> & { removed: string[] } {
  const removed: string[] = [];
  const sets: PinSets = { trail: [pin('a')], global: [pin('b', { content: 'bee' })], other: [pin('c')] };
  return {
    sets,
    dialog: { pin: pin('b'), kind: 'note' },
    notice: null,
    editorDoc: null,
    load: async () => {},
    onPinRemoved: (c) => removed.push(c),
    removed,
  };
}

const all = (s: PinSets) => [...s.trail, ...s.global, ...s.other];
const ok = () => Promise.resolve(null as never);
const fail = () => Promise.reject(new Error('refused'));

beforeEach(() => vi.clearAllMocks());

describe('pin edits', () => {
  it.each<[string, (e: PinEdits<{ pin: Pin; kind: string }>, p: Pin) => Promise<void>, keyof Pin, unknown, unknown]>([
    ['status', (e, p) => e.setStatus(p, 'closed'), 'status', 'closed', 'open'],
    ['carry forward', (e, p) => e.setCarry(p, true), 'auto_insert', true, false],
  ])('%s shows at once, stays on success and goes back on failure', async (_n, act, field, now, before) => {
    for (const [answer, want] of [[ok, now], [fail, before]] as const) {
      const h = host();
      vi.mocked(cmd.update_pin_status).mockImplementation(answer);
      vi.mocked(cmd.update_pin_auto_insert).mockImplementation(answer);
      const e = new PinEdits(h);
      const p = all(h.sets).find((x) => x.id === 'b')!;
      const done = act(e, p);
      expect(all(h.sets).find((x) => x.id === 'b')![field]).toBe(now);
      expect(h.dialog!.pin[field]).toBe(now);
      await done;
      expect(all(h.sets).find((x) => x.id === 'b')![field]).toBe(want);
      expect(h.dialog!.pin[field]).toBe(want);
      // the other pins and the dialog's other facts are untouched
      expect(all(h.sets).filter((x) => x.id !== 'b').map((x) => x[field])).toEqual([before, before]);
      expect(h.dialog!.kind).toBe('note');
    }
  });

  it('an unpin that failed keeps the pin and tells nobody', async () => {
    const h = host();
    vi.mocked(cmd.delete_pin).mockImplementation(fail);
    await new PinEdits(h).remove(h.sets.global[0]!);
    expect(all(h.sets).map((p) => p.id)).toEqual(['a', 'b', 'c']);
    expect(h.removed).toEqual([]);
  });

  it('an unpin drops the pin from every set and hands its content on', async () => {
    const h = host();
    h.sets = { ...h.sets, other: [...h.sets.other, pin('b', { content: 'bee' })] };
    vi.mocked(cmd.delete_pin).mockImplementation(ok);
    await new PinEdits(h).remove(h.sets.global[0]!);
    expect(all(h.sets).map((p) => p.id)).toEqual(['a', 'c']);
    expect(h.removed).toEqual(['bee']);
  });
});
