import { describe, expect, it } from 'vitest';
import { JournalStore, type JournalDeps, type PageAddress } from './store.svelte';
import type { Changes } from './rules';

// A fake journal: every read is counted; the native event and the local
// write are fired by hand.
function setup() {
  const reads: string[] = [];
  let pulled: ((payload: unknown) => void) | null = null;
  let local: (() => void) | null = null;
  const lineage: Record<string, string | null> = { p1: 't1', p2: null };
  let name = 'one';
  const deps: JournalDeps = {
    trails: async () => (reads.push('trails'), [{ id: 't1', name }]),
    pins: async (scope) => (reads.push(`pins:${scope}`), [{ id: `pin-${scope}` }]),
    page: async (a: PageAddress) => (
      reads.push(`page:${a.id}`), { page: { id: a.id, lineage_id: lineage[a.id] ?? null, content_json: name } as never, lines: [], session_markers: [] }
    ),
    listen: async (_e, h) => ((pulled = h), () => (pulled = null)),
    onLocalWrite: (h) => ((local = h), () => (local = null)),
  };
  const store = new JournalStore(deps);
  return {
    store,
    reads,
    rename: (n: string) => (name = n),
    pull: async (payload?: unknown) => {
      pulled!(payload);
      await store.settled();
    },
    fireLocal: () => local!(),
    write: async () => {
      local!();
      await store.settled();
    },
  };
}

const P1 = { id: 'p1', date: '2026-03-01', page_number: 1 };
const P2 = { id: 'p2', date: '2026-03-02', page_number: 1 };

async function holding() {
  const s = setup();
  const h1 = s.store.holdPage(P1);
  const h2 = s.store.holdPage(P2);
  await Promise.all([s.store.loadTrails(), s.store.loadPins(null), s.store.loadPins('t1'), h1.read, h2.read]);
  await Promise.resolve();
  s.reads.length = 0;
  return { ...s, h1, h2 };
}

describe('the journal store', () => {
  it('shares one read among loads under way', async () => {
    const s = setup();
    const [a, b] = await Promise.all([s.store.loadTrails(), s.store.loadTrails()]);
    expect(a).toBe(b);
    const [c, d] = await Promise.all([s.store.loadPins('t1'), s.store.loadPins('t1'), s.store.loadPins(null)]);
    expect(c).toBe(d);
    expect(s.reads).toEqual(['trails', 'pins:t1', 'pins:null']);
    // one read later reads again
    await s.store.loadTrails();
    expect(s.reads).toEqual(['trails', 'pins:t1', 'pins:null', 'trails']);
  });

  it.each([
    ['a payload-less event re-reads all it holds', undefined, ['page:p1', 'page:p2', 'pins:null', 'pins:t1', 'trails']],
    ['a page named re-reads it and the trail list', { pages: ['p2'], trails: [], pins: false, settings: false }, ['page:p2', 'trails']],
    ['a trail named re-reads its pages, the list, the pins', { pages: [], trails: ['t1'], pins: false, settings: false }, ['page:p1', 'pins:null', 'pins:t1', 'trails']],
    ['pins re-read every scope held', { pages: [], trails: [], pins: true, settings: false }, ['pins:null', 'pins:t1']],
    ['settings re-read nothing it holds', { pages: [], trails: [], pins: false, settings: true }, []],
  ])('%s', async (_name, payload, want) => {
    const s = await holding();
    await s.pull(payload);
    expect(s.reads.sort()).toEqual(want);
  });

  it('re-reads for a local write and tells subscribers after the re-read', async () => {
    const s = await holding();
    const heard: [Changes, string | undefined][] = [];
    s.store.subscribe((c) => heard.push([c, (s.store.trails?.[0] as { name?: string } | undefined)?.name]));
    s.rename('two');
    await s.write();
    expect(s.reads.sort()).toEqual(['page:p1', 'page:p2', 'pins:null', 'pins:t1', 'trails']);
    expect(heard.map(([c, n]) => [c.all, c.settings, n])).toEqual([[true, false, 'two']]);
    expect(s.store.pages[s.h1.key]?.page.content_json).toBe('two');
  });

  it('adds up events that come together', async () => {
    const s = await holding();
    const heard: Changes[] = [];
    s.store.subscribe((c) => heard.push(c));
    const first = s.pull({ pages: ['p1'], trails: [], pins: false, settings: false });
    const second = s.pull({ pages: ['p2'], trails: [], pins: false, settings: true });
    await Promise.all([first, second]);
    expect(s.reads.sort()).toEqual(['page:p1', 'page:p2', 'trails']);
    expect(heard).toHaveLength(1);
    expect([...heard[0]!.pages].sort()).toEqual(['p1', 'p2']);
    expect(heard[0]!.settings).toBe(true);
  });

  it('tells a pull from a local write, and a subscriber passing a pull on as a local write starts no second re-read', async () => {
    const s = await holding();
    const heard: boolean[] = [];
    s.store.subscribe((_c, pulled) => {
      heard.push(pulled);
      // as the phone shell does: the page's other listeners hear of the pull
      if (pulled) s.fireLocal();
    });
    await s.pull({ pages: [], trails: [], pins: true, settings: false });
    await s.store.settled();
    expect(heard).toEqual([true]);
    await s.write();
    expect(heard).toEqual([true, false]);
    expect(s.reads.sort()).toEqual(['page:p1', 'page:p2', 'pins:null', 'pins:null', 'pins:t1', 'pins:t1', 'trails']);
  });

  it('forgets a page once its last holder lets go', async () => {
    const s = await holding();
    const again = s.store.holdPage(P1);
    await again.read;
    s.h1.release();
    s.h1.release();
    expect(s.store.pages[again.key]).toBeTruthy();
    again.release();
    expect(s.store.pages[again.key]).toBeUndefined();
    s.reads.length = 0;
    await s.pull({ pages: ['p1'], trails: [], pins: false, settings: false });
    expect(s.reads).toEqual(['trails']);
  });
});
