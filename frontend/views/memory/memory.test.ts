import { describe, expect, it } from 'vitest';
import { idlePicker, monthGrid, pickerStep, shownMonth, type PickerEvent } from './calendar';
import { dayHeading, dayMarkers, groupByDay, mapDateOf, pageText, pinGroups, previewLine, searchSnippet, sideLabel, sideRows, trailMapRows } from './cards';
import {
  activePills, countLine, dateWindow, initialFilters, removePill, scopePageCount, shownPages, shownPins,
  UNTRAILED, type DateFilter, type Filters, type MemoryPin, type Mode, type PoolPage,
} from './filters';

const trails = [
  { id: 'work', name: 'work', parent_id: null, mode: 'discrete' },
  { id: 'q1', name: 'q1', parent_id: 'work', mode: 'discrete' },
  { id: 'life', name: 'life', parent_id: null, mode: 'continuous' },
];
const page = (id: string, date: string, extra: Partial<PoolPage> = {}): PoolPage => ({ id, date, page_number: 1, what_matters_now: id, ...extra });
const pin = (id: string, created: string, extra: Partial<MemoryPin> = {}): MemoryPin => ({ id, content: id, created_at: `${created}T10:00:00+00:00`, ...extra });
const f = (over: Partial<Filters> = {}): Filters => ({ ...initialFilters(), ...over });

describe('date windows from the opening day', () => {
  it.each<[DateFilter, string, { from: string; to: string } | null]>([
    [{ kind: 'thisMonth' }, '2026-03-31', { from: '2026-03-02', to: '2026-03-31' }],
    [{ kind: 'thisMonth' }, '2026-03-01', { from: '2026-01-31', to: '2026-03-01' }],
    [{ kind: 'thisWeek' }, '2026-01-03', { from: '2025-12-28', to: '2026-01-03' }],
    [{ kind: 'today' }, '2026-10-25', { from: '2026-10-25', to: '2026-10-25' }],
    [{ kind: 'range', from: '2026-02-10', to: '2026-02-01' }, '2026-03-31', { from: '2026-02-01', to: '2026-02-10' }],
    [{ kind: 'all' }, '2026-03-31', null],
  ])('%j on %s', (filter, today, want) => {
    expect(dateWindow(filter, today)).toEqual(want);
  });
});

describe('pages shown and the total of the count line', () => {
  const today = '2026-03-31';
  const pool = [
    page('old', '2026-02-01', { lineage_id: 'work' }),
    page('new', '2026-03-30', { lineage_id: 'q1', pin_count: 2 }),
    page('loose', '2026-03-20'),
  ];
  it.each<[string, Partial<Filters>, PoolPage[] | null, string[], number]>([
    ['thirty days by default', {}, null, ['new', 'loose'], 3],
    ['a trail covers its descendants', { scope: 'work', date: { kind: 'all' } }, null, ['new', 'old'], 2],
    ['untrailed', { scope: UNTRAILED }, null, ['loose'], 1],
    ['pinned only narrows the shown, not the total', { pinnedOnly: true }, null, ['new'], 3],
    // the default date filter rests while searching, so an old match shows
    ['search ignores the unchosen window', { query: 'old' }, [page('old', '2026-02-01')], ['old'], 1],
    ['a chosen window applies to search', { query: 'old', dateChosen: true }, [page('old', '2026-02-01')], [], 1],
    ['search results outside the pool', { query: 'x' }, [page('far', '2020-01-01')], ['far'], 1],
  ])('%s', (_n, over, results, ids, total) => {
    const r = shownPages({ pool, results, filters: f(over), trails, today });
    expect(r.shown.map((p) => p.id)).toEqual(ids);
    expect(r.total).toBe(total);
  });

  it('search results take their pool rows and sort newest first', () => {
    const results = [page('loose', '2026-03-20', { what_matters_now: 'stale' }), page('new', '2026-03-30')];
    const r = shownPages({ pool, results, filters: f({ query: 'q' }), trails, today });
    expect(r.shown.map((p) => [p.id, p.what_matters_now])).toEqual([['new', 'new'], ['loose', 'loose']]);
  });
});

describe('pins shown', () => {
  const pins = [
    pin('a', '2026-03-30', { lineage_id: 'q1', title: 'budget' }),
    pin('b', '2025-01-01', { title: 'budget old' }),
    pin('c', '2026-03-29', { lineage_id: 'life', content: '{"type":"paragraph","content":[{"type":"text","text":"the budget"}]}' }),
  ];
  it.each<[string, Partial<Filters>, boolean, string[], number]>([
    ['window by creation date', {}, false, ['a', 'c'], 3],
    ['query over title and content text', { query: 'BUDGET', dateChosen: true, date: { kind: 'all' } }, false, ['a', 'b', 'c'], 3],
    ['searching suspends the unchosen window', { query: 'old' }, true, ['b'], 1],
    ['scope', { scope: 'work' }, false, ['a'], 1],
  ])('%s', (_n, over, searching, ids, total) => {
    const r = shownPins({ pins, filters: f(over), searching, trails, today: '2026-03-31' });
    expect(r.shown.map((p) => p.id)).toEqual(ids);
    expect(r.total).toBe(total);
  });
});

describe('pills', () => {
  it.each<[Mode, Partial<Filters>, boolean, string[]]>([
    ['pages', {}, false, ['this month']],
    ['pages', {}, true, []],
    ['pages', { scope: 'q1', sort: 'updated_at', pinnedOnly: true, date: { kind: 'specific', date: '2026-03-05' } }, false, ['q1', '5 mar', 'recently edited', 'pinned only']],
    ['trailmap', { sort: 'updated_at', pinnedOnly: true, date: { kind: 'range', from: '2026-02-28', to: '2026-03-02' } }, false, ['28 feb – 2 mar', 'pinned only']],
    ['pins', { scope: UNTRAILED, pinnedOnly: true, date: { kind: 'thisWeek' } }, false, ['untrailed', 'this week']],
    ['pins', { scope: 'gone' }, false, ['trail', 'this month']],
  ])('%s %j searching=%s', (mode, over, searching, labels) => {
    expect(activePills(mode, f(over), searching, trails).map((p) => p.label)).toEqual(labels);
  });

  it('removing the date pill chooses "all", so search keeps it off', () => {
    const next = removePill(f(), 'date');
    expect(next.date).toEqual({ kind: 'all' });
    expect(next.dateChosen).toBe(true);
  });
});

describe('count line', () => {
  const base = { mode: 'pages' as Mode, searching: false, poolSize: 40, scope: null, scopePageCount: 0 };
  const pills = (...labels: [string, string][]) => labels.map(([key, label]) => ({ key: key as 'date', label }));
  it.each<[string, Parameters<typeof countLine>[0], string]>([
    ['one page', { ...base, shown: 1, total: 1, pills: [] }, '1 page'],
    ['nothing hidden', { ...base, shown: 4, total: 4, pills: pills(['date', 'this month']) }, '4 pages'],
    ['hidden by one pill', { ...base, shown: 3, total: 5, pills: pills(['date', 'this month']) }, '3 of 5 pages · 2 hidden by "this month"'],
    ['hidden by two pills', { ...base, shown: 1, total: 5, pills: pills(['trail', 'work'], ['date', 'today'], ['pinned', 'pinned only']) }, '1 of 5 pages · 4 hidden by "today" and "pinned only"'],
    ['pins', { ...base, mode: 'pins', shown: 1, total: 1, pills: [] }, '1 pin'],
    ['pool cap on a trail', { ...base, poolSize: 100, scope: 'work', scopePageCount: 250, shown: 30, total: 30, pills: [] }, '30 pages from the newest 100 · 250 on this trail'],
    ['pool cap after a hidden count', { ...base, poolSize: 100, scope: 'work', scopePageCount: 250, shown: 10, total: 30, pills: pills(['date', 'this month']) }, '10 of 30 pages · 20 hidden by "this month" · from the newest 100 · 250 on this trail'],
    ['no cap words while searching', { ...base, searching: true, poolSize: 100, scope: 'work', scopePageCount: 250, shown: 3, total: 3, pills: [] }, '3 pages'],
    ['no cap words for untrailed', { ...base, poolSize: 100, scope: UNTRAILED, scopePageCount: 250, shown: 3, total: 3, pills: [] }, '3 pages'],
    ['no cap words in the pins mode', { ...base, mode: 'pins', poolSize: 100, scope: 'work', scopePageCount: 250, shown: 3, total: 3, pills: [] }, '3 pins'],
  ])('%s', (_n, input, want) => {
    expect(countLine(input)).toBe(want);
  });

  it('sums the page counts of the scope and its descendants', () => {
    expect(scopePageCount('work', trails, new Map([['work', 200], ['q1', 50], ['life', 9]]))).toBe(250);
  });
});

describe('page text and snippets', () => {
  const doc = JSON.stringify({
    type: 'doc',
    content: [
      { type: 'dayMarker', attrs: { date: '2026-03-01', whatMatters: 'skip me' } },
      { type: 'paragraph', content: [{ type: 'text', text: 'first' }] },
      { type: 'paragraph', attrs: { pinId: 'p1' }, content: [{ type: 'text', text: 'pinned' }] },
      { type: 'list', content: [{ type: 'listItem', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'item' }] }] }] },
    ],
  });
  it('leaves out day markers and pinned passages', () => {
    expect(pageText(doc)).toBe('first item');
    expect(pageText(doc, true)).toBe('first pinned item');
    expect(pageText('not json')).toBe('');
  });
  it('cuts around the match', () => {
    const text = 'a'.repeat(100) + 'Needle' + 'b'.repeat(10);
    expect(searchSnippet(text, 'needle')).toEqual({ before: '…' + 'a'.repeat(60), match: 'Needle', after: 'b'.repeat(10) });
    expect(searchSnippet('short needle', 'zzz')).toBeNull();
  });
  it('lists day markers newest first', () => {
    const d = { type: 'doc', content: [
      { type: 'dayMarker', attrs: { date: '2026-03-01', whatMatters: 'a' } },
      { type: 'dayMarker', attrs: { date: '2026-03-03', whatMatters: '' } },
    ] };
    expect(dayMarkers(JSON.stringify(d))).toEqual([{ date: '2026-03-03', whatMatters: '' }, { date: '2026-03-01', whatMatters: 'a' }]);
  });
  it('preview skips markers and pinned blocks and never repeats the title', () => {
    expect(previewLine(page('x', '2026-03-01', { preview_lines: [' ', ''], content_json: doc }), 'x')).toBe('first');
    expect(previewLine(page('x', '2026-03-01', { preview_lines: ['same'] }), 'same')).toBe('');
    expect(previewLine(page('x', '2026-03-01', { preview_lines: ['y'.repeat(200)] }), 'x')).toBe('y'.repeat(160) + '…');
  });
});

describe('layout', () => {
  it('day headings add the year only for other years', () => {
    expect(dayHeading('2026-03-31', '2026-04-02')).toBe('tue · 31 mar');
    expect(dayHeading('2025-12-25', '2026-04-02')).toBe('thu · 25 dec 2025');
    expect(groupByDay([page('a', '2026-03-02'), page('b', '2026-03-02'), page('c', '2026-03-01')], 'date', '2026-03-31').map((g) => g.pages.length)).toEqual([2, 1]);
    expect(groupByDay([page('a', '2026-03-02')], 'updated_at', '2026-03-31')[0]!.heading).toBe('recently edited');
  });

  it('trail map: groups ordered untrailed last, then pages, pins, name; pins under their page', () => {
    const pages = [page('u', '2026-03-30'), page('l', '2026-03-30', { lineage_id: 'life' }), page('w1', '2026-03-30', { lineage_id: 'work' }), page('w2', '2026-03-30', { lineage_id: 'work' })];
    const pins = [pin('onL', '2026-01-01', { source_page_id: 'l', lineage_id: 'life' }), pin('gone', '2026-03-29', { source_page_id: 'zzz' })];
    const rows = trailMapRows(pages, pins, null, trails, mapDateOf(pages));
    expect(rows.map((r) => r.date)).toEqual(['2026-03-30', '2026-03-29']);
    expect(rows[0]!.groups.map((g) => [g.trailId, g.crumb])).toEqual([['work', 'work'], ['life', 'life'], [null, 'untrailed']]);
    expect(rows[0]!.groups[1]!.pages[0]!.pins.map((p) => p.id)).toEqual(['onL']);
    expect(rows[1]!.groups[0]!.loosePins.map((p) => p.id)).toEqual(['gone']);
  });

  it('pins mode groups per listed trail, then missing trails, then no trail', () => {
    const pins = [pin('n', '2026-01-01'), pin('m', '2026-01-01', { lineage_id: 'gone' }), pin('w', '2026-01-01', { lineage_id: 'work' })];
    expect(pinGroups(pins, null, trails).map((g) => [g.label, g.pins.length])).toEqual([['work', 1], ['a trail that is no longer listed', 1], ['no trail', 1]]);
    expect(pinGroups(pins, 'work', trails).map((g) => g.label)).toEqual([null]);
  });

  it('sidebar: counts, search with ancestors, collapsing', () => {
    const input = { trails, pool: [page('u', '2026-03-01'), page('w', '2026-03-01', { lineage_id: 'work' })], pageCounts: new Map([['work', 4], ['q1', 2]]), pinCounts: new Map<string | null, number>([[null, 1], ['life', 2]]), query: '', collapsed: new Set<string>() };
    const all = sideRows(input);
    expect(all.rows.map((r) => [r.name, r.depth, r.pages, r.pins])).toEqual([['all trails', 0, 7, 3], ['work', 0, 4, 0], ['q1', 1, 2, 0], ['life', 0, 0, 2], ['untrailed', 0, 1, 1]]);
    expect(sideRows({ ...input, collapsed: new Set(['work']) }).rows.map((r) => r.name)).toEqual(['all trails', 'work', 'life', 'untrailed']);
    expect(sideRows({ ...input, query: 'Q1', collapsed: new Set(['work']) }).rows.map((r) => r.name)).toEqual(['all trails', 'work', 'q1', 'untrailed']);
    expect(sideRows({ ...input, query: 'nope' }).noMatch).toBe(true);
    const full = sideRows({ ...input, pool: Array.from({ length: 100 }, (_, i) => page(`p${i}`, '2026-03-01')) });
    expect([full.rows[0]!.pages, full.rows[full.rows.length - 1]!.pages]).toEqual([null, null]);
    expect(sideLabel({ name: 'life', continuous: true, pages: 1, pins: 2 })).toBe('life, one doc, 1 page, 2 pins');
    expect(sideLabel({ name: 'all trails', continuous: false, pages: null, pins: 1 })).toBe('all trails, 1 pin');
  });
});

describe('day picker', () => {
  it('weeks start on Monday', () => {
    const march = monthGrid(2026, 2, 1); // 1 March 2026 is a Sunday
    expect(march.slice(0, 7)).toEqual([null, null, null, null, null, null, '2026-03-01']);
    expect(march.length % 7).toBe(0);
    expect(shownMonth({ kind: 'range', from: '2025-11-30', to: '2025-12-02' }, '2026-03-31')).toEqual({ year: 2025, month: 10 });
  });

  const run = (events: PickerEvent[]) => {
    let s = idlePicker();
    let last: DateFilter | undefined;
    for (const e of events) {
      const r = pickerStep(s, e);
      s = r.state;
      if (r.filter) last = r.filter;
    }
    return { s, last };
  };
  it.each<[string, PickerEvent[], DateFilter | undefined, boolean]>([
    ['a click picks one day', [{ type: 'down', date: '2026-03-05' }, { type: 'up' }, { type: 'click', date: '2026-03-05' }], { kind: 'specific', date: '2026-03-05' }, false],
    ['a drag backwards orders the range', [{ type: 'down', date: '2026-03-09' }, { type: 'over', date: '2026-03-07' }, { type: 'over', date: '2026-03-03' }, { type: 'up' }, { type: 'click', date: '2026-03-03' }], { kind: 'range', from: '2026-03-03', to: '2026-03-09' }, false],
    ['moving without the button sets nothing', [{ type: 'over', date: '2026-03-07' }], undefined, false],
    ['range mode: first click', [{ type: 'toggleRange' }, { type: 'click', date: '2026-03-10' }], { kind: 'range', from: '2026-03-10', to: '2026-03-10' }, true],
    ['range mode: second click completes and leaves', [{ type: 'toggleRange' }, { type: 'click', date: '2026-03-10' }, { type: 'click', date: '2026-03-02' }], { kind: 'range', from: '2026-03-02', to: '2026-03-10' }, false],
  ])('%s', (_n, events, want, rangeMode) => {
    const { s, last } = run(events);
    expect(last).toEqual(want);
    expect(s.rangeMode).toBe(rangeMode);
  });
});
