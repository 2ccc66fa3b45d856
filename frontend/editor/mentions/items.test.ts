import { describe, expect, it } from 'vitest';
import type { MentionRow, PinRefRow, TrailRow } from '../../shell/commands';
import {
  MentionSearch,
  keptSelection,
  mentionItems,
  menuEntries,
  menuKey,
  menuWidth,
  rowText,
  type MentionFetchers,
  type MentionItem,
} from './items';

const row = (page_id: string, what: string | null, lineage_id: string | null = null, lineage_mode: string | null = null): MentionRow => ({
  page_id,
  date: '2026-12-15',
  page_number: 1,
  what_matters_now: what,
  lineage_id,
  lineage_mode,
});
const pin = (id: string, title: string | null, scope_label = 'global'): PinRefRow => ({ id, title, content: null, updated_at: 'x', scope_label, lineage_id: null });
const trails: TrailRow[] = [
  { id: 'a', name: 'a', parent_id: null },
  { id: 'b', name: 'b', parent_id: 'a' },
  { id: 'c', name: 'c', parent_id: 'b' },
  { id: 'd', name: 'd', parent_id: 'c' },
  { id: 'k', name: 'plans', parent_id: null, mode: 'continuous' },
];
const here = { id: 'a', name: 'work' };

describe('mention items', () => {
  it('labels pages, lists each page once, then pins, then the create rows', () => {
    const items = mentionItems(
      ' pl ',
      { pages: [row('p1', ' x ', 'd'), row('p2', null), row('p1', 'again'), row('p3', '', 'k', 'continuous')], pins: [pin('n1', '  plan '), pin('n2', null, 'work')], trails },
      here,
    );
    expect(items).toEqual([
      { kind: 'ref', pageId: 'p1', label: 'a:...:c:d:x' },
      { kind: 'ref', pageId: 'p2', label: '2026-12-15' },
      { kind: 'ref', pageId: 'p3', label: 'plans' },
      { kind: 'pin-ref', pinId: 'n1', label: 'plan', scope: 'global' },
      { kind: 'pin-ref', pinId: 'n2', label: 'untitled pin', scope: 'work' },
      { kind: 'create-subtrail', query: 'pl', mode: 'discrete', trailId: 'a', trailName: 'work' },
      { kind: 'create-toplevel', query: 'pl', mode: 'discrete' },
    ]);
  });

  it.each([
    ['an empty query has no create rows', '  ', { pages: [row('p', 'x')], pins: [], trails: [] }, here, ['ref']],
    ['a failed request empties both lists, create rows stay', 'pl', null, null, ['create-toplevel']],
    ['no subtrail row off a trail', 'pl', { pages: [], pins: [], trails: [] }, null, ['create-toplevel']],
    ['nothing at all', '', null, here, []],
  ] as const)('%s', (_n, q, answers, current, kinds) => {
    expect(mentionItems(q, answers, current).map((i) => i.kind)).toEqual(kinds);
  });
});

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

describe('mention search', () => {
  it('drops the answer for a query the menu has moved past, whatever order answers come in', async () => {
    const waits = new Map<string, ReturnType<typeof deferred<MentionRow[]>>>();
    const asked: unknown[] = [];
    const f: MentionFetchers = {
      pages: (q, limit) => {
        asked.push(['pages', q, limit]);
        const d = deferred<MentionRow[]>();
        waits.set(q, d);
        return d.promise;
      },
      pins: (q, limit, lineage) => {
        asked.push(['pins', q, limit, lineage]);
        return Promise.resolve([]);
      },
      trails: () => Promise.resolve([]),
    };
    const search = new MentionSearch(f);
    const p = search.run('p', here);
    const pl = search.run('pl ', here);
    waits.get('pl')!.resolve([row('late', 'pl page')]);
    waits.get('p')!.resolve([row('early', 'p page')]);
    expect(await p).toBeNull();
    expect((await pl)!.map((i) => (i.kind === 'ref' ? i.pageId : i.kind))).toEqual(['late', 'create-subtrail', 'create-toplevel']);
    expect(asked).toEqual([
      ['pages', 'p', 50],
      ['pins', 'p', 10, 'a'],
      ['pages', 'pl', 50],
      ['pins', 'pl', 10, 'a'],
    ]);
  });

  it('answers the create rows alone when a request fails, and nothing after cancel', async () => {
    const f: MentionFetchers = { pages: () => Promise.resolve([row('x', 'x')]), pins: () => Promise.reject('boom'), trails: () => Promise.resolve([]) };
    const search = new MentionSearch(f);
    expect((await search.run('x', null))!.map((i) => i.kind)).toEqual(['create-toplevel']);
    const later = search.run('x', null);
    search.cancel();
    expect(await later).toBeNull();
  });
});

const page: MentionItem = { kind: 'ref', pageId: 'p', label: 'a:x' };
const pinItem: MentionItem = { kind: 'pin-ref', pinId: 'n', label: 'plan', scope: 'work' };
const sub: MentionItem = { kind: 'create-subtrail', query: 'pl', mode: 'discrete', trailId: 'a', trailName: '' };
const top: MentionItem = { kind: 'create-toplevel', query: 'pl', mode: 'continuous' };

describe('menu rows', () => {
  it('announces groups, with a divider before pins and create when something precedes them', () => {
    const kinds = (items: MentionItem[]) => menuEntries(items).map((e) => (e.type === 'row' ? e.index : `${e.divider ? '—' : ''}${e.group}`));
    expect(kinds([page, page, pinItem, sub, top])).toEqual(['pages', 0, 1, '—pins', 2, '—create', 3, 4]);
    expect(kinds([pinItem, top])).toEqual(['pins', 0, '—create', 1]);
    expect(kinds([top])).toEqual(['create', 0]);
  });

  it.each([
    [page, true, { lead: '→ ', label: 'a:x', aside: '', hint: 'enter ↵' }],
    [pinItem, false, { lead: '↗', label: 'plan', aside: 'work', hint: '' }],
    [sub, true, { lead: '', label: 'new subtrail of "trail" · pl', aside: 'discrete', hint: 'tab toggles · enter ↵' }],
    [top, false, { lead: '', label: 'new trail · pl', aside: 'continuous', hint: '' }],
  ] as const)('row %#', (item, selected, want) => {
    expect(rowText(item, selected)).toEqual(want);
  });

  it.each([
    [1200, { min: 320, max: 480 }],
    [300, { min: 284, max: 480 }],
  ])('menu width at %i px', (w, want) => {
    expect(menuWidth(w)).toEqual(want);
  });

  it.each([
    [2, 5, 2],
    [4, 3, 0],
    [0, 0, 0],
  ])('selection %i over %i items stays %i', (sel, n, want) => {
    expect(keptSelection(sel, n)).toBe(want);
  });
});

describe('menu keys', () => {
  it.each([
    ['ArrowDown with one item goes to the editor', 'ArrowDown', [page], 0, { taken: false }],
    ['ArrowDown wraps', 'ArrowDown', [page, top], 1, { taken: true, selected: 0 }],
    ['ArrowUp wraps', 'ArrowUp', [page, top], 0, { taken: true, selected: 1 }],
    ['Tab on a create row toggles', 'Tab', [page, top], 1, { taken: true, selected: 1, toggled: true }],
    ['Tab elsewhere goes to the editor', 'Tab', [page, top], 0, { taken: false }],
    ['Enter is taken with no items', 'Enter', [], 0, { taken: true, selected: 0, choose: false }],
    ['Enter chooses', 'Enter', [page], 0, { taken: true, selected: 0, choose: true }],
    ['Escape closes', 'Escape', [page], 0, { taken: true, selected: 0, close: true }],
    ['letters go to the editor', 'a', [page, top], 0, { taken: false }],
  ] as [string, string, MentionItem[], number, unknown][])('%s', (_n, key, items, sel, want) => {
    expect(menuKey(key, items, sel)).toEqual(want);
  });
});
