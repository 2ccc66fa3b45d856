import { describe, expect, it } from 'vitest';
import { codedFailure } from '../../shell/testing';
import {
  activeFilterCount,
  afterDelete,
  deleteNote,
  filterDescription,
  initialMemory,
  memoryCountLine,
  memoryPages,
  memoryPills,
  memoryPins,
  moveRows,
  readingDate,
  readingProvenance,
  renameOutcome,
  scopeButtonLabel,
  scopeSheet,
  trailScreenError,
  UNTRAILED,
  type MemoryData,
  type MemoryFilters,
  type MemoryPin,
  type PoolPage,
} from './rules';

const trails = [
  { id: 'work', name: 'work', parent_id: null, mode: 'discrete' },
  { id: 'q1', name: 'q1', parent_id: 'work', mode: 'discrete' },
  { id: 'life', name: 'Life', parent_id: null, mode: 'continuous' },
];
const today = '2026-03-31';
const page = (id: string, date: string, extra: Partial<PoolPage> = {}): PoolPage => ({ id, date, page_number: 1, ...extra });
const pin = (id: string, created: string, extra: Partial<MemoryPin> = {}): MemoryPin => ({
  id,
  content: id,
  created_at: `${created}T10:00:00Z`,
  ...extra,
});
const f = (over: Partial<MemoryFilters> = {}): MemoryFilters => ({ ...initialMemory(), ...over });

const pool = [
  page('new', '2026-03-30', { lineage_id: 'q1', pin_count: 1 }),
  page('loose', '2026-03-20'),
  page('old', '2026-01-02', { lineage_id: 'work' }),
];
const data = (over: Partial<MemoryData> = {}): MemoryData => ({
  pool,
  results: [],
  matching: null,
  dayPages: [],
  pins: [],
  trails,
  today,
  ...over,
});

describe('memory pages', () => {
  const far = page('far', '2024-05-01', { lineage_id: 'work' });
  it.each<[string, Partial<MemoryData>, Partial<MemoryFilters>, string[], number]>([
    ['all dates by default', {}, {}, ['new', 'loose', 'old'], 3],
    ['a trail scope covers its descendants', {}, { scope: 'work' }, ['new', 'old'], 2],
    ['untrailed', {}, { scope: UNTRAILED }, ['loose'], 1],
    ['this week counts today and the six days before', {}, { range: 'thisWeek' }, ['new'], 3],
    ['pinned only leaves the total alone', {}, { pinnedOnly: true }, ['new'], 3],
    // a search result outside the newest pages still shows
    ['search joins its results to the pool', { results: [far], matching: new Set(['far', 'old']) }, {}, ['old', 'far'], 2],
    // unlike the desktop, the chosen range stays while searching
    ['the date filter stays while searching', { results: [far], matching: new Set(['far', 'new']) }, { range: 'thisMonth' }, ['new'], 2],
    ['a chosen day overrides the range and brings its pages', { dayPages: [far] }, { range: 'today', day: '2024-05-01' }, ['far'], 4],
    ['repeated ids keep the first occurrence', { dayPages: [page('new', '1999-01-01')] }, { day: '1999-01-01' }, [], 3],
  ])('%s', (_, over, filters, ids, total) => {
    const got = memoryPages(data(over), f(filters));
    expect(got.shown.map((p) => p.id)).toEqual(ids);
    expect(got.total).toBe(total);
  });
});

describe('memory pins', () => {
  const pins = [
    pin('onPage', '2026-03-31', { source_page_id: 'old', lineage_id: 'work', content: 'Rain later' }),
    pin('kept', '2026-03-29', { lineage_id: null, content: 'umbrella' }),
  ];
  it.each<[string, Partial<MemoryFilters>, string[], number]>([
    // dated by its source page (2 jan), not by when it was kept
    ['a pin takes its source page date', { range: 'thisMonth' }, ['kept'], 2],
    ['the query matches lower-cased text', { query: ' RAIN ' }, ['onPage'], 1],
    ['scope before the date', { scope: 'work', day: '2026-01-02' }, ['onPage'], 1],
  ])('%s', (_, filters, ids, total) => {
    const got = memoryPins(data({ pins }), f(filters));
    expect(got.shown.map((p) => p.id)).toEqual(ids);
    expect(got.total).toBe(total);
  });
});

describe('pills, count line, filter count and description', () => {
  it.each<[string, Partial<MemoryFilters>, string[], number, string]>([
    ['nothing at first', {}, [], 0, ''],
    ['a day and the query', { mode: 'pages', day: '2026-03-30', query: 'rain' }, ['30 mar'], 1, '“rain” · yesterday'],
    ['all the page pills', { mode: 'pages', scope: 'q1', range: 'thisWeek', sort: 'updated_at', pinnedOnly: true }, ['q1', 'this week', 'recently edited', 'pinned only'], 3, 'q1 · this week · edited · pinned only'],
    ['pins mode shows trail and date only', { mode: 'pins', scope: UNTRAILED, pinnedOnly: true, range: 'today' }, ['untrailed', 'today'], 2, 'untrailed · today · pinned only'],
  ])('%s', (_, filters, pills, count, description) => {
    const m = f(filters);
    expect(memoryPills(m, trails).map((p) => p.label)).toEqual(pills);
    expect(activeFilterCount(m)).toBe(count);
    expect(filterDescription(m, trails, today)).toBe(description);
  });

  it('has no suffix for a trail scope at the pool cap', () => {
    expect(memoryCountLine(f({ mode: 'pages', scope: 'work', range: 'today' }), 1, 120, trails)).toBe('1 of 120 pages · 119 hidden by "today"');
  });

  it.each([
    [null, 'trails'],
    [UNTRAILED, 'untrailed'],
    ['gone', 'trail'],
    ['long', 'a name longer tha…'],
  ])('scope button for %s', (scope, label) => {
    const list = [...trails, { id: 'long', name: 'a name longer than eighteen', parent_id: null }];
    expect(scopeButtonLabel(scope, list)).toBe(label);
  });
});

describe('trail scope sheet', () => {
  const counts = {
    pages: new Map([
      ['work', 2],
      ['q1', 1],
      ['life', 0],
    ]),
    pins: new Map<string | null, number>([
      [null, 1],
      ['work', 3],
      ['q1', 1],
    ]),
  };
  const values = (poolSize: number, scope: string | null = null, query = '') => {
    const big = Array.from({ length: poolSize }, (_, i) => page(`p${i}`, today, { lineage_id: i % 2 ? 'work' : null }));
    return scopeSheet(scope, query, trails, big, counts);
  };

  it('counts pages when the pool holds them all', () => {
    const s = values(3);
    expect(s.rows.map((r) => [r.label, r.value, r.detail])).toEqual([
      ['all trails', '5 pages · 5 pins', 'showing'],
      ['untrailed', '2 pages · 1 pin', ''],
      ['work', '2 pages · 3 pins', ''],
      ['q1', '1 page · 1 pin', 'work'],
      ['Life', '0 pages · 0 pins', 'one doc'],
    ]);
  });

  it('shows pin counts only once the pool holds 100', () => {
    const s = values(100, UNTRAILED);
    expect(s.rows.slice(0, 2).map((r) => [r.value, r.detail, r.chosen])).toEqual([
      ['5 pins', '', false],
      ['1 pin', 'showing', true],
    ]);
  });

  it('keeps ancestors of a match and notes a miss', () => {
    expect(values(0, 'q1', 'Q').rows.map((r) => [r.label, r.detail])).toEqual([
      ['all trails', ''],
      ['untrailed', ''],
      ['work', ''],
      ['q1', 'showing · work'],
    ]);
    expect(values(0, null, 'nothing').noMatch).toBe(true);
  });

  it('shows no counts before they load', () => {
    expect(scopeSheet(null, '', trails, pool, { pages: null, pins: null }).rows.every((r) => r.value === '')).toBe(true);
  });
});

describe('trail screen', () => {
  it.each<[string, string, ReturnType<typeof renameOutcome>]>([
    ['  ', 'blank reverts', { kind: 'revert' }],
    [' work ', 'same name', { kind: 'same' }],
    ['LIFE', 'case-only clash', { kind: 'clash', error: 'a trail named “LIFE” already exists' }],
    ['deep   work', 'collapsed spaces', { kind: 'send', name: 'deep work' }],
    ['Work', 'own name in other case is a rename', { kind: 'send', name: 'Work' }],
  ])('%j: %s', (typed, _, want) => {
    expect(renameOutcome('work', typed, trails)).toEqual(want);
  });

  it.each([
    ['lineage_name_taken', 'a trail named “x” already exists'],
    ['cannot_move_under_descendant', 'cannot move under its own descendant'],
    ['disk full', 'that did not save. try it again.'],
  ])('error %s', (code, text) => {
    expect(trailScreenError(codedFailure(code, code), 'x')).toBe(text);
  });

  it('reads the code, not a text that reads like one', () => {
    expect(trailScreenError('lineage_name_taken', 'x')).toBe('that did not save. try it again.');
  });

  it('never offers the trail itself or its descendants as move targets', () => {
    expect(moveRows('work', trails).map((r) => [r.label, r.value, r.pressable])).toEqual([
      ['top level', 'now', false],
      ['Life', '', true],
    ]);
    expect(moveRows('q1', trails).map((r) => [r.label, r.value, r.pressable])).toEqual([
      ['top level', '', true],
      ['work', 'now', false],
      ['Life', '', true],
    ]);
  });

  it('describes and applies a delete', () => {
    expect(deleteNote('q1', trails)).toBe('its pages stay in memory, on no trail. the trails inside it and its pins move to “work”.');
    expect(deleteNote('work', trails)).toMatch(/move to the top level, and its pins to no trail\.$/);
    expect(afterDelete('work', trails).map((t) => [t.id, t.parent_id])).toEqual([
      ['q1', null],
      ['life', null],
    ]);
  });
});

describe('reading dates', () => {
  it.each([
    ['2026-03-31', 'today'],
    ['2026-03-30', 'yesterday'],
    ['2026-03-25', 'wednesday'],
    ['2026-03-24', '24 mar'],
    ['2025-12-31', '31 dec 2025'],
  ])('%s', (date, label) => {
    expect(readingDate(date, today)).toBe(label);
  });

  it('joins the provenance line', () => {
    expect(readingProvenance({ trailName: null, date: '2026-03-30', edited: '2026-03-31', today })).toBe(
      'not on a trail · written yesterday · edited today',
    );
    expect(readingProvenance({ trailName: 'work', date: today, edited: today, today })).toBe('work · written today');
  });
});
