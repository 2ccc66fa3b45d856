import { describe, expect, it } from 'vitest';
import {
  autoScrollStep,
  calendarPick,
  caretScroll,
  cutEnd,
  cutFront,
  dateRows,
  dayRows,
  deleteLabel,
  dropDecision,
  dropIndex,
  findCount,
  handleTop,
  lineHeightPx,
  mentionChips,
  midnightDue,
  movedFar,
  nextFolded,
  pageDots,
  pageRows,
  pinCountToast,
  pinProposal,
  pinRefused,
  pinsLabel,
  refreshDecision,
  siblingRects,
  slashChips,
  stripButtons,
  stripPlan,
  todayFrom,
  trailLabel,
  trailPhrase,
  type PinBlock,
  type PlanFacts,
  type StripFacts,
} from './rules';
import type { MentionItem } from '../../editor/mentions/items';

describe('the header', () => {
  const thirty = 'a trail name of thirty letters';
  it.each([
    ['notes', [], 'notes'],
    ['notes', ['work'], 'work › notes'],
    ['notes', [thirty, 'work'], '… › work › notes'],
    ['notes', [thirty], '… › notes'],
    ['  many   spaces ', ['  top  '], 'top › many spaces'],
    // 28 exactly fits; one more leaves the parent out
    ['abcdefghijklmnopqrstuvw', ['ab'], 'ab › abcdefghijklmnopqrstuvw'],
    ['abcdefghijklmnopqrstuvw', ['abc'], '… › abcdefghijklmnopqrstuvw'],
    // the name alone may run long
    [thirty + '!', ['x'], '… › ' + thirty + '!'],
    ['c', ['a', 'b'], 'a › b › c'],
  ])('trail %j under %j reads %j', (name, parents, label) => {
    expect(trailLabel(name, parents)).toBe(label);
  });

  it.each([
    [1, 1, { kind: 'none' }],
    [0, 0, { kind: 'none' }],
    [2, 2, { kind: 'dots', on: [false, true] }],
    [8, 1, { kind: 'dots', on: [true, false, false, false, false, false, false, false] }],
    [9, 3, { kind: 'count', text: '3 / 9' }],
    [9, 12, { kind: 'count', text: '9 / 9' }],
    [9, 0, { kind: 'count', text: '1 / 9' }],
    [3, 0, { kind: 'dots', on: [true, false, false] }],
  ])('%i pages with the ordinal %i', (count, ordinal, dots) => {
    expect(pageDots(count, ordinal)).toEqual(dots);
  });

  it('folds at 24 px and unfolds at 8 px, holding in between', () => {
    const seq = [0, 10, 23, 24, 30, 9, 8, 20];
    let folded = false;
    const seen = seq.map((top) => (folded = nextFolded(folded, top)));
    expect(seen).toEqual([false, false, false, true, true, true, false, false]);
  });

  it.each([
    [null, 'pins'],
    [0, 'pins'],
    [3, 'pins · 3'],
    [2.5, 'pins'],
  ])('pin count %j reads %j', (n, label) => expect(pinsLabel(n)).toBe(label));

  it.each([
    ['2026-03-01', '2026-02-28', '2026-03-01'],
    ['not a date', '2026-02-28', '2026-02-28'],
    [null, '2026-02-28', '2026-02-28'],
    ['2026-3-1', '2026-02-28', '2026-02-28'],
  ])('local_today %j over the device date', (answer, device, today) => expect(todayFrom(answer, device)).toBe(today));
});

describe('the strip plan', () => {
  const base: PlanFacts = {
    pushed: false,
    sheetOpen: false,
    tab: 'page',
    findOpen: false,
    editing: true,
    keyboardSeen: false,
    keyboardOpen: false,
    suggestions: 0,
    selectionEmpty: true,
  };
  it.each<[string, Partial<PlanFacts>, string, boolean]>([
    ['a pushed screen', { pushed: true, findOpen: true }, 'none', false],
    ['an open sheet', { sheetOpen: true }, 'none', false],
    ['another tab', { tab: 'memory', findOpen: true }, 'none', true],
    ['find, even while not editing', { findOpen: true, editing: false }, 'find-strip', true],
    ['the keyboard seen and closed', { keyboardSeen: true, suggestions: 3 }, 'none', true],
    ['the keyboard seen and open', { keyboardSeen: true, keyboardOpen: true }, 'block-strip', true],
    ['suggestions', { suggestions: 2, selectionEmpty: false }, 'suggestion-strip', true],
    ['an empty selection', {}, 'block-strip', true],
    ['a selection', { selectionEmpty: false }, 'selection-strip', true],
    ['not editing', { editing: false }, 'none', true],
  ])('%s', (_name, change, strip, nav) => {
    expect(stripPlan({ ...base, ...change })).toEqual({ strip, nav });
  });

  const facts: StripFacts = {
    readOnly: false,
    hasActiveBlock: true,
    hasConversion: true,
    inListItem: false,
    canPinBlock: true,
    canUndo: true,
    canIndent: false,
    canOutdent: false,
    selectionPinnable: true,
    marks: {},
  };
  it.each<[string, 'block-strip' | 'selection-strip', Partial<StripFacts>, string[], string[]]>([
    ['a writable paragraph', 'block-strip', {}, ['insert', 'type', 'bold', 'italic', 'pin', 'undo'], []],
    ['a list item', 'block-strip', { inListItem: true, canIndent: true }, ['insert', 'type', 'indent', 'outdent', 'bold', 'italic', 'pin', 'undo'], ['outdent']],
    ['a read-only page', 'block-strip', { readOnly: true, hasConversion: false, canUndo: false }, ['bold', 'italic', 'pin', 'undo'], ['undo']],
    ['nothing to pin', 'block-strip', { canPinBlock: false, hasActiveBlock: false }, ['insert', 'bold', 'italic', 'undo'], []],
    ['a selection', 'selection-strip', {}, ['bold', 'italic', 'strike', 'code', 'pin-selection', 'copy'], []],
    ['a selection that cannot pin', 'selection-strip', { selectionPinnable: false }, ['bold', 'italic', 'strike', 'code', 'pin-selection', 'copy'], ['pin-selection']],
  ])('%s', (_name, kind, change, ids, disabled) => {
    const b = stripButtons(kind, { ...facts, ...change });
    expect(b.ids).toEqual(ids);
    expect(b.disabled).toEqual(disabled);
  });

  it('highlights the marks at the selection that the strip shows', () => {
    expect(stripButtons('block-strip', { ...facts, marks: { bold: true, strike: true } }).active).toEqual(['bold']);
    expect(stripButtons('selection-strip', { ...facts, marks: { bold: true, strike: true, code: false } }).active).toEqual(['bold', 'strike']);
  });

  it.each([
    [{ query: '', total: 3, activeIdx: 0 }, ''],
    [{ query: 'x', total: 0, activeIdx: -1 }, 'no matches'],
    [{ query: 'x', total: 4, activeIdx: 1 }, '2 of 4'],
    [{ query: 'x', total: 1, activeIdx: -1 }, '1 match'],
    [{ query: 'x', total: 5, activeIdx: -1 }, '5 matches'],
  ])('find count %j', (state, text) => expect(findCount(state)).toBe(text));
});

describe('the gutter handle', () => {
  it.each([
    [0, 0, false],
    [9, -9, false],
    [10, 0, true],
    [0, -12, true],
  ])('a move of %i, %i ends the press: %s', (dx, dy, far) => expect(movedFar(dx, dy)).toBe(far));

  it.each([
    ['24px', 16, 24],
    ['normal', 20, 24],
    ['1.5', 16, 24],
    ['inherit', 16, null],
    ['2em', 16, null],
  ])('line height %j at %i px', (lh, fs, px) => expect(lineHeightPx(lh, fs)).toBe(px));

  it.each([
    [100, 24, 44, 90],
    [100, 60, 44, 108],
    [100, null, 44, 100],
    [100, 24, 0, 90],
    [100, 24, Number.NaN, 90],
  ])('block top %i, first line %j, tap %j gives %i', (top, line, tap, want) => expect(handleTop(top, line, tap)).toBe(want));

  const rects = [
    { top: 0, height: 40 },
    { top: 40, height: 40 },
    { top: 80, height: 40 },
  ];
  it.each<[string, number, number, number, { insert: number; index: number } | null]>([
    ['above the first middle', 1, 10, 0, { insert: 0, index: 0 }],
    ['between the first and second', 2, 30, 0, { insert: 1, index: 1 }],
    ['below every middle', 0, 200, 0, { insert: 3, index: 2 }],
    ['on its own slot', 1, 70, 0, { insert: 2, index: 1 }],
    ['after scrolling the canvas by 40', 0, 30, 40, { insert: 2, index: 1 }],
  ])('%s', (_n, lifted, y, scrolled, want) => expect(dropIndex(rects, lifted, y, scrolled)).toEqual(want));

  const r = (top: number) => ({ top, height: 10 });
  it.each<[string, { pos: number; rect: { top: number; height: number } | null }[], number, { index: number; rects: { top: number; height: number }[] | null }]>([
    ['every block drawn', [{ pos: 0, rect: r(0) }, { pos: 5, rect: r(10) }, { pos: 9, rect: r(20) }], 5, { index: 1, rects: [r(0), r(10), r(20)] }],
    ['the last block lifted', [{ pos: 0, rect: r(0) }, { pos: 5, rect: r(10) }], 5, { index: 1, rects: [r(0), r(10)] }],
    ['a block without an element', [{ pos: 0, rect: r(0) }, { pos: 5, rect: null }, { pos: 9, rect: r(20) }], 0, { index: 0, rects: null }],
    ['the lifted block gone', [{ pos: 0, rect: r(0) }, { pos: 5, rect: r(10) }], 7, { index: 0, rects: null }],
    ['an empty document', [], 0, { index: 0, rects: null }],
  ])('lifting with %s', (_n, blocks, pos, want) => expect(siblingRects(blocks, pos)).toEqual(want));

  it('has no drop index without rectangles', () => expect(dropIndex(null, 0, 10, 0)).toBeNull());

  const band = { top: 100, bottom: 700 };
  it.each([
    ['the middle', 400, 0],
    ['the top edge', 100, -12],
    ['half into the top band', 130, -6],
    ['above the content', 20, -12],
    ['the bottom edge', 700, 12],
    ['a third into the bottom band', 660, 4],
    ['far below', 900, 12],
  ])('auto-scroll at %s', (_n, y, step) => expect(autoScrollStep(y, band)).toBe(step));

  it('narrows the band to half a short canvas', () => {
    // 80 px of content: the band is 40 px, so 20 px from the top is halfway
    expect(autoScrollStep(120, { top: 100, bottom: 180 })).toBe(-6);
  });

  it.each([
    ['no index', null, 0, 300, { none: 'no-index' }],
    ['above the content', { insert: 0, index: 0 }, 2, 50, { none: 'left-canvas' }],
    ['below the content', { insert: 3, index: 2 }, 0, 800, { none: 'left-canvas' }],
    ['its own slot', { insert: 2, index: 1 }, 1, 300, { none: 'same' }],
    ['another slot', { insert: 3, index: 2 }, 0, 300, { move: 2 }],
  ])('a release with %s', (_n, drop, lifted, y, want) => expect(dropDecision(drop, lifted, y, band)).toEqual(want));

  it.each([
    ['inside the band', { top: 300, bottom: 320 }, 0],
    ['under the band', { top: 690, bottom: 710 }, 18],
    ['over the band', { top: 95, bottom: 115 }, -13],
    ['taller than the band', { top: 50, bottom: 800 }, -58],
  ])('caret %s', (_n, caret, dy) => expect(caretScroll(caret, band)).toBe(dy));
});

describe('suggestions', () => {
  it('cuts page labels from the front and the rest from the end', () => {
    const long = 'work › a very long trail name:the focus';
    expect(cutFront(long)).toBe('…' + long.slice(long.length - 31));
    expect([...cutFront(long)].length).toBe(32);
    expect(cutEnd('x'.repeat(40))).toBe('x'.repeat(31) + '…');
    expect(cutEnd('short')).toBe('short');
  });

  it('keeps eight references in order, then the create rows', () => {
    const refs: MentionItem[] = Array.from({ length: 10 }, (_, i) =>
      i % 2 ? { kind: 'pin-ref', pinId: `n${i}`, label: `pin ${i}`, scope: 'global' } : { kind: 'ref', pageId: `p${i}`, label: `page ${i}` },
    );
    const items: MentionItem[] = [
      ...refs,
      { kind: 'create-subtrail', query: 'garden', mode: 'discrete', trailId: 't', trailName: 'home' },
      { kind: 'create-toplevel', query: 'garden', mode: 'discrete' },
    ];
    const chips = mentionChips(items).map((c) => c.chip);
    expect(chips.map((c) => c.id)).toEqual(['page:p0', 'pin:n1', 'page:p2', 'pin:n3', 'page:p4', 'pin:n5', 'page:p6', 'pin:n7', 'create:sub', 'create:top']);
    expect(chips[1]!.label).toBe('pin · pin 1');
    expect(chips[8]!.label).toBe('new trail “garden” in home');
    expect(chips[9]!.label).toBe('new trail “garden”');
  });

  it.each([
    ['', 20],
    ['TAB', 1],
    ['head', 3],
    ['zzz', 0],
  ])('slash titles containing %j', (q, n) => {
    const chips = slashChips(q);
    expect(chips.length).toBe(n);
    for (const c of chips) expect(c.label.toLowerCase()).toContain(q.toLowerCase());
  });
});

describe('pinning', () => {
  const block = (o: Partial<PinBlock> = {}): PinBlock => ({
    hasContent: true,
    pinned: false,
    isBoard: false,
    isAttachment: false,
    title: '',
    filename: '',
    kind: 'paragraph',
    text: 'some words',
    ...o,
  });
  it.each<[string, PinBlock[], 'block' | 'selection', string, { category: string; title: string } | null]>([
    ['no block', [], 'block', '', null],
    ['nothing with content', [block({ hasContent: false })], 'block', '', null],
    ['a pinned block', [block({ pinned: true })], 'block', '', null],
    ['a note', [block()], 'block', '', { category: 'note', title: 'some words' }],
    ['a board with its title', [block({ isBoard: true, title: ' plans ', kind: 'list' })], 'block', '', { category: 'board', title: 'plans' }],
    ['a board without a title', [block({ isBoard: true, kind: 'list' })], 'block', '', { category: 'board', title: 'list' }],
    ['a file', [block({ isAttachment: true, filename: 'a.pdf', text: '' })], 'block', '', { category: 'file', title: 'a.pdf' }],
    ['several blocks', [block({ hasContent: false }), block({ text: 'second' })], 'selection', '  the   chosen words ', { category: 'board', title: 'the chosen words' }],
    ['a long text', [block({ text: 'w'.repeat(70) })], 'block', '', { category: 'note', title: 'w'.repeat(60) }],
  ])('%s', (_n, blocks, scope, sel, want) => expect(pinProposal(blocks, scope, sel)).toEqual(want));

  it('refuses a selection over a pinned block with content around it', () => {
    expect(pinRefused([block(), block({ pinned: true })], 'selection')).toBe(true);
    expect(pinRefused([block({ pinned: true })], 'block')).toBe(false);
    expect(pinRefused([block({ hasContent: false, pinned: true })], 'selection')).toBe(false);
  });

  it.each([
    ['reading list', 'the reading list trail'],
    ['the garden', 'the garden trail'],
    ['work trail', 'the work trail'],
    ['old trails', 'the old trails'],
    ['The long Trail', 'The long Trail'],
  ])('trail phrase of %j', (name, phrase) => expect(trailPhrase(name)).toBe(phrase));

  it.each([
    [1, 'the first pin on the reading list trail'],
    [2, 'joins 1 pin on the reading list trail'],
    [4, 'joins 3 pins on the reading list trail'],
  ])('%i pins on the trail', (n, text) => expect(pinCountToast(n, 'reading list')).toBe(text));
});

describe('after a pull and at midnight', () => {
  const open = { lineage_id: 't1', date: '2026-03-02' };
  it.each([
    [{ lineage_id: 't2' }, '2026-03-02', 'retrail'],
    [{ lineage_id: null }, '2026-03-02', 'retrail'],
    [{ lineage_id: 't1' }, '2026-03-05', 'reload'],
    [null, '2026-03-02', 'today'],
    [null, '2026-03-03', 'none'],
  ])('fresh %j on %s', (fresh, today, want) => expect(refreshDecision(fresh, open, today)).toBe(want));

  const due = { tab: 'page', pageDate: '2026-03-01', openedOn: '2026-03-01', today: '2026-03-02', answered: null as string | null };
  it.each([
    ['the day turned over the open page', {}, true],
    ['another tab', { tab: 'memory' }, false],
    ['no page', { pageDate: null }, false],
    ['an earlier page opened today', { openedOn: '2026-03-02' }, false],
    ['the same day', { today: '2026-03-01' }, false],
    ['answered today', { answered: '2026-03-02' }, false],
    ['answered yesterday', { answered: '2026-03-01' }, true],
  ])('%s', (_n, change, want) => expect(midnightDue({ ...due, ...change })).toBe(want));
});

describe('the date, days and pages sheets', () => {
  const today = '2026-03-10';
  it('lists today, the open day and earlier days, newest first, with their lowest page', () => {
    const rows = dateRows({
      today,
      open: { id: 'o', date: '2026-03-05', page_number: 2 },
      recent: [
        { id: 'a2', date: '2026-03-08', page_number: 2 },
        { id: 'a1', date: '2026-03-08', page_number: 1 },
        { id: 'x', date: '2026-03-08', page_number: 'one' },
        { id: 'f', date: '2026-03-12', page_number: 1 },
        { id: 't', date: today, page_number: 1 },
      ],
    });
    expect(rows.map((r) => [r.label, r.value, r.pageId])).toEqual([
      ['today', '', 't'],
      ['8 mar', '', 'a1'],
      ['5 mar', 'showing', 'o'],
    ]);
  });

  it('shows only today on a new journal, and at most 14 days', () => {
    expect(dateRows({ today, open: { id: 't', date: today }, recent: [] }).map((r) => [r.label, r.value])).toEqual([['today', 'showing']]);
    const recent = Array.from({ length: 30 }, (_, i) => ({ id: `p${i}`, date: `2026-02-${String(i % 28 + 1).padStart(2, '0')}`, page_number: 1 }));
    const rows = dateRows({ today, open: null, recent });
    expect(rows.length).toBe(14);
    expect(rows[1]!.date).toBe('2026-02-28');
  });

  it('picks calendar days through the rows', () => {
    const rows = dateRows({ today, open: { id: 'o', date: '2026-03-05' }, recent: [{ id: 'a', date: '2026-03-08', page_number: 1 }] });
    expect(calendarPick(today, today, rows)).toEqual({ today: true });
    expect(calendarPick('2026-03-05', today, rows)).toEqual({ nothing: true });
    expect(calendarPick('2026-03-08', today, rows)).toEqual({ row: rows[1] });
    expect(calendarPick('2026-01-02', today, rows)).toEqual({ firstOf: '2026-01-02' });
  });

  it('takes the first marker of each day, newest first', () => {
    const rows = dayRows(
      [
        { date: '2026-03-01', whatMatters: 'first' },
        { date: '2026-03-09', whatMatters: 'ninth' },
        { date: '2026-03-01', whatMatters: 'again' },
        { date: today, whatMatters: '' },
      ],
      today,
    );
    expect(rows).toEqual([
      { date: today, label: 'today', value: '' },
      { date: '2026-03-09', label: 'yesterday', value: 'ninth' },
      { date: '2026-03-01', label: '1 mar', value: 'first' },
    ]);
  });

  it('labels the pages of a day by place, with their line or their words', () => {
    const rows = pageRows(
      [
        { id: 'a', what_matters_now: '  the   plan ' },
        { id: 'b', what_matters_now: null, content_json: 'doc' },
        { id: 'c', what_matters_now: 'x'.repeat(40) },
        { id: 'd' },
      ],
      'b',
      () => 'should not be read',
    );
    expect(rows.map((r) => [r.label, r.value, r.showing])).toEqual([
      ['page 1', 'the plan', false],
      ['page 2', 'showing', true],
      ['page 3', 'x'.repeat(32) + '…', false],
      ['page 4', '', false],
    ]);
    expect(pageRows([{ id: 'e', content_json: 'doc' }], null, () => 'words of the page')[0]!.value).toBe('words of the page');
    expect(deleteLabel(false, 'page 2')).toBe('delete page 2');
    expect(deleteLabel(true, 'page 2')).toBe('tap again to delete page 2');
  });
});
