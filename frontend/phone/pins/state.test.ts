import { describe, expect, it } from 'vitest';
import type { Pin } from '../../views/pins/model';
import { PinsState, type PinSource } from './state.svelte';

const pin = (id: string, lineage_id: string | null) => ({ id, lineage_id }) as unknown as Pin;

function source(fail = false) {
  const calls: string[] = [];
  const s: PinSource = {
    lineages: async () => (calls.push('lineages'), [{ id: 'a', name: 'a' }, { id: 'b', name: 'b', parent_id: 'a' }]),
    pins: async (id) => {
      calls.push(`pins ${id}`);
      if (fail && id !== 'a') throw new Error('refused');
      // a trail's answer repeats its ancestors' and the global pins
      return id === null ? [pin('g', null)] : id === 'a' ? [pin('pa', 'a'), pin('g', null)] : [pin('pb', 'b'), pin('pa', 'a')];
    },
    counts: async () => (calls.push('counts'), [[null, 1], ['a', 1], ['b', 1]]),
  };
  return { s, calls };
}

describe('every trail\'s pins on demand', () => {
  it('loads once however often "all trails" is chosen', async () => {
    const { s, calls } = source();
    const st = new PinsState(s);
    await st.open('a');
    expect(st.allCount).toBe(3);
    calls.length = 0;
    st.setScope('all');
    st.setScope('trail');
    st.setScope('all');
    await st.ensureAll();
    expect(calls).toEqual(['pins null', 'pins a', 'pins b']);
    expect(st.allPins?.map((p) => p.id)).toEqual(['g', 'pa', 'pb']);
  });

  it('a failed load leaves an empty list rather than loading for ever', async () => {
    const { s } = source(true);
    const st = new PinsState(s);
    const warn = console.warn;
    console.warn = () => undefined;
    await st.ensureAll();
    console.warn = warn;
    expect(st.allPins).toEqual([]);
  });

  it('an unpin drops the pin everywhere and the count never below 0', async () => {
    const st = new PinsState(source().s);
    await st.open('b');
    await st.ensureAll();
    st.allCount = 0;
    st.replace(null, 'pa');
    expect([st.trailPins.map((p) => p.id), st.allPins?.map((p) => p.id), st.allCount]).toEqual([['pb'], ['g', 'pb'], 0]);
  });
});
