import { describe, expect, it } from 'vitest';
import { backlinkRows } from './backlinks';
import { canGoNext, dayDisabled, monthGrid, pagesChip } from './calendar';
import { commandRows, keepSelection, moveSelection, pageRows, type MentionLike } from './palette';
import { keyHintLabel, shortcutSections } from './shortcuts';
import { filterMarkers, markerDate } from './trailIndex';

const trails = [
  { id: 'a', name: 'a', parent_id: null },
  { id: 'b', name: 'b', parent_id: 'a' },
  { id: 'c', name: 'c', parent_id: 'b' },
  { id: 'd', name: 'd', parent_id: 'c', mode: 'continuous' },
  { id: 'solo', name: 'solo', parent_id: null, mode: 'continuous' },
];
const row = (over: Partial<MentionLike>): MentionLike => ({ page_id: 'p', date: '2026-03-05', what_matters_now: null, lineage_id: null, lineage_mode: null, ...over });

describe('palette commands', () => {
  const trail = { id: 'a', name: 'work' };
  it.each<[string, boolean, boolean, string[]]>([
    ['c', true, true, []],
    ['co', true, true, ['copy link to this page']],
    ['LI', true, false, ['copy link to this page']],
    ['tr', true, true, ['rename trail “work”…', 'delete trail “work”…']],
    ['tr', true, false, []],
    ['co', false, true, []],
    ['ink', true, true, []],
  ])('%s (link %s, trail %s)', (q, canCopyLink, onTrail, labels) => {
    expect(commandRows(q, { canCopyLink, trail: onTrail ? trail : null }).map((c) => c.label)).toEqual(labels);
  });

  it.each<[string, boolean, string[]]>([
    ['lo', true, ['lock now']],
    ['NOW', true, ['lock now']],
    ['lo', false, []],
    ['l', true, []],
  ])('%s with a passphrase set: %s', (q, canLock, labels) => {
    expect(commandRows(q, { canCopyLink: false, trail: null, canLock }).map((c) => c.label)).toEqual(labels);
  });
});

describe('palette page rows', () => {
  it.each<[string, Partial<MentionLike>, string, string]>([
    ['no trail', { what_matters_now: ' ship it ' }, '2026-03-05', 'ship it'],
    ['no trail, no focus', {}, '', '2026-03-05'],
    ['a trail missing from the list', { lineage_id: 'gone', what_matters_now: 'x' }, '2026-03-05', 'x'],
    ['discrete trail', { lineage_id: 'b', what_matters_now: 'plan' }, 'a › b', 'plan'],
    ['discrete trail, no focus', { lineage_id: 'a' }, 'a', '2026-03-05'],
    ['continuous trail', { lineage_id: 'solo', lineage_mode: 'continuous', what_matters_now: 'x' }, '', 'solo'],
    ['long path shortened', { lineage_id: 'd', lineage_mode: 'continuous' }, 'a › … › c', 'd'],
  ])('%s', (_n, over, context, title) => {
    const [r] = pageRows([row(over)], trails);
    expect([r!.context, r!.title]).toEqual([context, title]);
  });

  it('keeps the first row of each page', () => {
    const rows = pageRows([row({ page_id: 'x', what_matters_now: 'one' }), row({ page_id: 'y' }), row({ page_id: 'x', what_matters_now: 'two' })], trails);
    expect(rows.map((r) => [r.pageId, r.title])).toEqual([['x', 'one'], ['y', '2026-03-05']]);
  });

  it.each([
    [0, -1, 3, 2],
    [2, 1, 3, 0],
    [1, 1, 0, 0],
  ])('moves %i by %i over %i rows to %i', (sel, by, n, want) => {
    expect(moveSelection(sel, by, n)).toBe(want);
  });
  it('a shrunk list sends the selection to the top', () => {
    expect([keepSelection(4, 2), keepSelection(1, 2)]).toEqual([0, 1]);
  });
});

describe('trail index filter reads the stored date', () => {
  const markers = [
    { date: '2026-02-10', whatMatters: 'planning' },
    { date: '2026-03-04', whatMatters: 'a feb recap' },
    { date: '2026-03-01', whatMatters: '' },
  ];
  it.each<[string, string[]]>([
    ['', ['2026-03-04', '2026-03-01', '2026-02-10']],
    ['2026-03', ['2026-03-04', '2026-03-01']],
    ['feb', ['2026-03-04']],
    ['PLAN', ['2026-02-10']],
    ['zzz', []],
  ])('%j', (q, dates) => {
    expect(filterMarkers(markers, q).map((m) => m.date)).toEqual(dates);
  });
  it('labels the date in short US form', () => {
    expect([markerDate('2026-03-04', '2026-03-04'), markerDate('2026-09-14', '2026-10-01')]).toEqual(['today', 'sep 14, 2026']);
  });
});

describe('backlinks', () => {
  it('one row per source page, the first kept', () => {
    const rows = backlinkRows(
      [
        { page_id: 'x', date: '2026-03-01', what_matters_now: 'first', lineage_id: null, lineage_mode: null },
        { page_id: 'x', date: '2026-03-01', what_matters_now: 'again', lineage_id: null, lineage_mode: null },
        { page_id: 'y', date: '2026-03-02', what_matters_now: null, lineage_id: 'a', lineage_mode: 'discrete' },
      ],
      trails,
    );
    expect(rows.map((r) => r.pageId)).toEqual(['x', 'y']);
    expect(rows[0]!.label).toContain('first');
  });
});

describe('navigator date picker and pages chip', () => {
  it('weeks start on Sunday', () => {
    expect(monthGrid(2026, 2, 0).slice(0, 2)).toEqual(['2026-03-01', '2026-03-02']);
  });
  it.each<[string, string | null, boolean]>([
    ['2026-03-06', '2026-01-01', true],
    ['2025-12-31', '2026-01-01', true],
    ['2026-01-01', '2026-01-01', false],
    ['2026-03-04', null, true],
    ['2026-03-05', null, false],
  ])('%s with earliest %s disabled=%s', (date, earliest, want) => {
    expect(dayDisabled(date, '2026-03-05', earliest)).toBe(want);
  });
  it('next month stops at the current month', () => {
    expect(canGoNext({ year: 2026, month: 2 }, '2026-03-05')).toBe(false);
    expect(canGoNext({ year: 2026, month: 1 }, '2026-03-05')).toBe(true);
  });
  it('9 pages count, 8 pages draw dots', () => {
    expect(pagesChip(3, 9)).toEqual({ kind: 'counter', text: '3 / 9' });
    expect(pagesChip(2, 8)).toEqual({ kind: 'dots', dots: [false, true, false, false, false, false, false, false] });
  });
});

describe('shortcuts and key hints', () => {
  it('mod reads as the platform key', () => {
    const find = (mac: boolean) => shortcutSections(mac).flatMap((s) => s.rows).find((r) => r.label === 'find in page')!.keys;
    expect([find(true), find(false)]).toEqual([['⌘', 'f'], ['ctrl', 'f']]);
    expect(shortcutSections(false).map((s) => s.section)).toEqual(['writing', 'blocks', 'board titles', 'navigation', 'pins & find']);
  });
  it('speaks the chord', () => {
    expect(keyHintLabel(['ctrl', 'k'], 'open the palette')).toBe('press ctrl plus k to open the palette');
    expect(keyHintLabel(['esc'])).toBe('press esc');
  });
});
