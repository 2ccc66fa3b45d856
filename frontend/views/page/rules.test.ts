import { describe, expect, it } from 'vitest';
import {
  buildFocusList,
  captureParagraphs,
  carryForwardNodes,
  continueWanted,
  dateChoice,
  dayLabel,
  dayTurn,
  dockLayout,
  earlierMark,
  holdsContent,
  IntentGate,
  intentPlan,
  isAtLast,
  isWritable,
  joinPlan,
  keyAction,
  keyboardHeader,
  pageHeading,
  navStep,
  opensCanonical,
  pageLink,
  pageOrdinal,
  pageText,
  paletteChoice,
  pullReads,
  reloadShown,
  sortFocusList,
  trailChoice,
  trailFacts,
  trailWarning,
  withFocusText,
  WARN,
  type FocusEntry,
  type WriteFacts,
} from './rules';
import { EVERYTHING, readPulled } from '../../shell/journal/rules';

const TODAY = '2026-03-10';
const page = (o: Partial<WriteFacts['page'] & object> = {}) => ({ id: 'p', date: TODAY, is_open: true, ...o });
const facts = (o: Partial<WriteFacts> = {}): WriteFacts => ({ page: page(), today: TODAY, todayPageId: 'p', continuous: false, editEarlier: false, ...o });

describe('writable rule and the earlier mark', () => {
  it.each([
    ["today's page", facts(), true, null],
    ['another page dated today', facts({ page: page({ id: 'q' }) }), true, null],
    ['a past page, earlier locked', facts({ page: page({ id: 'q', date: '2026-03-09' }) }), false, 'readonly'],
    ['a past page, earlier editable', facts({ page: page({ id: 'q', date: '2026-03-09' }), editEarlier: true }), true, 'editing'],
    // today's page id answered before midnight stays writable only until its date is earlier than today
    ["yesterday's today page after midnight", facts({ page: page({ date: '2026-03-09' }) }), false, 'readonly'],
    ['closed, even with earlier editable', facts({ page: page({ is_open: false }), editEarlier: true }), false, 'done'],
    ['closed as integer 0', facts({ page: page({ is_open: 0 }) }), false, 'done'],
    ['open as integer 1', facts({ page: page({ is_open: 1 }) }), true, null],
    ['continuous trail, old date', facts({ page: page({ id: 'q', date: '2025-01-01' }), continuous: true }), true, null],
    ['undated, continuous', facts({ page: page({ id: 'q', date: null }), continuous: true }), true, null],
    ['undated, discrete', facts({ page: page({ id: 'q', date: null }) }), false, null],
    ['no page', facts({ page: null }), false, null],
  ])('%s', (_name, f, writable, mark) => {
    expect(isWritable(f)).toBe(writable);
    expect(earlierMark(f)?.kind ?? null).toBe(mark);
  });

  it('texts and choices', () => {
    const past = facts({ page: page({ id: 'q', date: '2026-02-03' }) });
    expect(earlierMark(past)).toEqual({
      kind: 'readonly',
      text: 'an earlier day — read only.',
      choices: [
        { id: 'today', label: 'write today' },
        { id: 'allow', label: 'edit earlier pages' },
      ],
    });
    expect(earlierMark({ ...past, editEarlier: true })?.text).toBe('editing 3 feb');
    expect(earlierMark(facts({ page: page({ id: 'q', date: '2026-03-09' }), editEarlier: true }))?.text).toBe('editing yesterday');
  });

  it.each([
    [TODAY, 'today'],
    ['2026-03-09', 'yesterday'],
    ['2026-03-01', '1 mar'],
    ['2025-12-31', '31 dec'],
    ['garbage', 'garbage'],
  ])('day label of %s', (d, want) => expect(dayLabel(d, TODAY)).toBe(want));
  it('yesterday across a month and a year', () => expect(dayLabel('2025-12-31', '2026-01-01')).toBe('yesterday'));
  it.each([
    ['today, no trail', TODAY, null, 'today'],
    ['today on a trail', TODAY, 'work', 'today · work'],
    ['another day on a trail', '2026-02-03', 'work', '3 feb · work'],
    ['an empty trail name counts as none', '2026-02-03', '', '3 feb'],
  ])('collapsed header: %s', (_n, date, trail, want) => expect(keyboardHeader(date, TODAY, trail)).toBe(want));
  it.each([
    ['the only page of a day: the date alone', '2026-12-17', 1, 1, 'thursday 17 december 2026'],
    ['one of several: which one', '2026-12-17', 2, 3, 'thursday 17 december 2026, page 2 of 3'],
    ['a leap day', '2028-02-29', 1, 1, 'tuesday 29 february 2028'],
    ['a date it cannot read stays as it is', 'garbage', 1, 2, 'garbage, page 1 of 2'],
  ])('page heading: %s', (_n, date, n, total, want) => expect(pageHeading(date, n, total)).toBe(want));
});

describe('page text and content', () => {
  const doc = {
    type: 'doc',
    content: [
      { type: 'dayMarker', attrs: { date: TODAY, whatMatters: 'hidden' } },
      { type: 'paragraph', content: [{ type: 'text', text: 'one  ' }, { type: 'text', text: 'two' }] },
      { type: 'blockquote', attrs: { pinId: 'x' }, content: [{ type: 'paragraph', content: [{ type: 'text', text: 'pinned' }] }] },
      { type: 'paragraph', content: [{ type: 'text', text: 'three' }] },
    ],
  };
  it('skips markers and pinned passages unless asked', () => {
    expect(pageText(doc)).toBe('one two three');
    expect(pageText(JSON.stringify(doc), true)).toBe('one two pinned three');
    expect(pageText('not json')).toBe('');
  });

  const d = (...content: object[]) => ({ type: 'doc', content });
  it.each([
    ['blank text', d({ type: 'paragraph', content: [{ type: 'text', text: ' \u00a0' }] }), false],
    ['day marker only', d({ type: 'dayMarker', attrs: { date: TODAY, whatMatters: 'focus' } }, { type: 'paragraph' }), false],
    ['words', d({ type: 'paragraph', content: [{ type: 'text', text: 'w' }] }), true],
    ['image only', d({ type: 'paragraph', content: [{ type: 'attachment', attrs: { kind: 'image', blob_hash: 'a'.repeat(64) } }] }), true],
    ['legacy image only', d({ type: 'localImage', attrs: { src: 'x' } }), true],
    ['chart only', d({ type: 'chart', attrs: { kind: 'bar' } }), true],
    ['rule only', d({ type: 'horizontalRule' }), true],
    ['page reference only', d({ type: 'paragraph', content: [{ type: 'pageRef', attrs: { pageId: 'x' } }] }), true],
    ['nothing parsable', 'oops', false],
  ])('holds content: %s', (_n, doc, want) => expect(holdsContent(doc)).toBe(want));
});

describe('focus list', () => {
  const e = (id: string, created_at: string, o: Partial<FocusEntry> = {}): FocusEntry => ({
    id,
    date: TODAY,
    page_number: 1,
    what_matters_now: null,
    is_open: true,
    lineage_id: null,
    created_at,
    ...o,
  });
  const marked = (id: string, created_at: string, ...dates: string[]) => ({
    page: { id, date: '2026-01-01', page_number: 1, created_at, lineage_id: 'T' + id },
    content_json: JSON.stringify({ type: 'doc', content: dates.map((date) => ({ type: 'dayMarker', attrs: { date, whatMatters: '' } })) }),
  });

  it('sorts by join stamp, else creation time, invalid times first', () => {
    const stamps = new Map([['b', Date.parse('2026-03-10T12:00:00Z')]]);
    const list = [e('a', '2026-03-10T09:00:00Z'), e('b', '2026-03-09T08:00:00Z'), e('c', '2026-03-10T10:00:00Z'), e('z', 'not a time')];
    expect(sortFocusList(list, stamps).map((x) => x.id)).toEqual(['z', 'a', 'c', 'b']);
  });

  it('lists canonical pages on every date they mark, once, and the current continuous page', () => {
    const listed = [e('a', '2026-03-10T09:00:00Z'), e('k1', '2026-03-01T00:00:00Z')];
    const canonicals = [marked('k2', '2026-02-02T00:00:00Z', '2026-03-09', TODAY), marked('k1', '2026-01-01T00:00:00Z', TODAY), marked('k3', '2026-01-05T00:00:00Z', '2026-03-09')];
    const onToday = buildFocusList({ listed, canonicals, shownDate: TODAY, current: null, continuous: false }, new Map());
    expect(onToday.map((x) => [x.id, !!x.isContinuousCanonical])).toEqual([
      ['k2', true],
      ['k1', false],
      ['a', false],
    ]);
    expect(onToday[0]!.date).toBe(TODAY);
    const onNinth = buildFocusList({ listed: [], canonicals, shownDate: '2026-03-09', current: null, continuous: false }, new Map());
    expect(onNinth.map((x) => x.id)).toEqual(['k3', 'k2']);
    const cur = { id: 'live', date: '2025-12-01', created_at: '2025-12-01T00:00:00Z' };
    expect(buildFocusList({ listed: [], canonicals: [], shownDate: TODAY, current: cur, continuous: true }, new Map()).map((x) => x.id)).toEqual(['live']);
    expect(buildFocusList({ listed: [], canonicals: [], shownDate: TODAY, current: cur, continuous: false }, new Map())).toEqual([]);
  });

  it('ordinal: position in the list, else page number, else 1', () => {
    const list = [e('a', ''), e('b', '')];
    expect(pageOrdinal(list, { id: 'b', date: TODAY })).toBe(2);
    expect(pageOrdinal(list, { id: 'x', date: TODAY, page_number: 5 })).toBe(5);
    expect(pageOrdinal(list, null)).toBe(1);
  });
});

describe('previous, next and dates', () => {
  const list = [{ id: 'a' }, { id: 'b' }];
  const on = (mayCreate: boolean, shownDate = TODAY) => ({ mayCreate, shownDate, today: TODAY });
  it.each([
    ['prev from the second', 'b', 'prev', on(true), { open: { id: 'a' }, direction: -1 }],
    ['prev from the first', 'a', 'prev', on(true), null],
    ['next inside the list', 'a', 'next', on(false), { open: { id: 'b' }, direction: 1 }],
    ['next at the end, keyboard, today', 'b', 'next', on(true), { create: true }],
    ['next at the end, nav-next event', 'b', 'next', on(false), null],
    ['next at the end of a past day', 'b', 'next', on(true, '2026-03-01'), null],
    ['next from a page not listed, today', 'x', 'next', on(true), { create: true }],
    ['no page', null, 'next', on(true), null],
  ] as const)('%s', (_n, cur, dir, o, want) => expect(navStep(list, cur, dir, o)).toEqual(want));

  it.each([
    ['pages: the lowest number', [{ page_number: 3 }, { page_number: 1 }], '2026-03-01', { open: { page_number: 1 } }],
    ['none on today: create', [], TODAY, { create: true }],
    ['none on another day: warn', [], '2026-03-01', { warn: 'nothing written this day' }],
  ])('date choice: %s', (_n, pages, date, want) => expect(dateChoice(pages, date, TODAY)).toEqual(want));

  it.each([
    ['same day', TODAY, TODAY, TODAY, null],
    ["midnight with the old day's page", TODAY, '2026-03-11', TODAY, { today: '2026-03-11', prompt: true }],
    ['midnight with an older page', TODAY, '2026-03-11', '2026-03-01', { today: '2026-03-11', prompt: false }],
    ['midnight without a page', TODAY, '2026-03-11', null, { today: '2026-03-11', prompt: false }],
  ])('day turn: %s', (_n, was, now, shown, want) => expect(dayTurn(was, now, shown)).toEqual(want));
});

describe('trail changes', () => {
  it.each([
    ['unlink from discrete', { id: null, mode: null }, { continuous: false, lineageId: 'd' }, { do: 'unlink' }],
    ['unlink from continuous', { id: null, mode: null }, { continuous: true, lineageId: 'c' }, { do: 'refuse', warn: WARN.unlinkContinuous }],
    ['to continuous', { id: 'c', mode: 'continuous' }, { continuous: false, lineageId: null }, { do: 'readCanonical' }],
    ['to discrete from none: carry forward', { id: 'd', mode: 'discrete' }, { continuous: false, lineageId: null }, { do: 'moveDiscrete', carryForward: true }],
    ['to discrete from a trail', { id: 'd', mode: 'discrete' }, { continuous: false, lineageId: 'e' }, { do: 'moveDiscrete', carryForward: false }],
    ['to an unknown trail (just made)', { id: 'n', mode: null }, { continuous: false, lineageId: null }, { do: 'moveDiscrete', carryForward: true }],
    ['to discrete from continuous', { id: 'd', mode: 'discrete' }, { continuous: true, lineageId: 'c' }, { do: 'refuse', warn: WARN.moveContinuous }],
  ])('%s', (_n, chosen, from, want) => expect(trailChoice(chosen, from)).toEqual(want));

  const words = { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'kept' }] }] };
  const image = { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'attachment', attrs: { kind: 'image' } }] }] };
  const empty = { type: 'doc', content: [{ type: 'paragraph' }] };
  it.each([
    ['no canonical yet', { canonicalId: null, shownId: 'p', fromContinuous: false, shownDoc: empty }, { do: 'start' }],
    ['no canonical, from continuous', { canonicalId: null, shownId: 'p', fromContinuous: true, shownDoc: words }, { do: 'refuse', warn: WARN.firstPage }],
    ['the shown page is canonical', { canonicalId: 'p', shownId: 'p', fromContinuous: false, shownDoc: words }, { do: 'already' }],
    ['from another continuous trail', { canonicalId: 'k', shownId: 'p', fromContinuous: true, shownDoc: words }, { do: 'switch' }],
    ['with words: merge', { canonicalId: 'k', shownId: 'p', fromContinuous: false, shownDoc: words }, { do: 'merge' }],
    ['image only: merge, never delete', { canonicalId: 'k', shownId: 'p', fromContinuous: false, shownDoc: image }, { do: 'merge' }],
    ['empty: absorb and delete', { canonicalId: 'k', shownId: 'p', fromContinuous: false, shownDoc: empty }, { do: 'absorb', deleteSource: true }],
  ])('join: %s', (_n, o, want) => expect(joinPlan(o)).toEqual(want));

  it('creation warnings quote the name', () => {
    expect(trailWarning('create', 'a "b"')).toBe(`couldn't create "a "b""`);
    expect(trailWarning('navigate', 'x')).toBe(`couldn't navigate to "x"`);
  });
});

describe('document pieces', () => {
  it('capture: a paragraph per non-blank line, trimmed at its end', () => {
    expect(captureParagraphs('  one  \n\n \r\ntwo\t')).toEqual([
      { type: 'paragraph', content: [{ type: 'text', text: '  one' }] },
      { type: 'paragraph', content: [{ type: 'text', text: 'two' }] },
    ]);
  });

  it('carry forward: ids stripped, titles placed, plain text kept, repeats dropped', () => {
    const list = JSON.stringify({ type: 'list', attrs: { blockId: 'b1', pinId: 'p1', blockTitle: '' }, content: [{ type: 'listItem', attrs: { blockId: 'b2' }, content: [{ type: 'paragraph', content: [{ type: 'pinRef', attrs: { pinId: 'other' } }] }] }] });
    const titledQuote = JSON.stringify({ type: 'doc', content: [{ type: 'blockquote', attrs: { pinId: 'p2', blockTitle: 'own' } }] });
    const out = carryForwardNodes([
      { id: 'p1', title: 'groceries', content: list },
      { id: 'p1', title: 'groceries', content: list },
      { id: 'p2', title: 'theirs', content: titledQuote },
      { id: 'p3', title: 'note', content: 'just words' },
      { id: 'p4', title: '  ', content: '[{"type":"paragraph","attrs":{"pinId":"p4"}}]' },
    ]);
    expect(out).toEqual([
      { type: 'list', attrs: { blockTitle: 'groceries' }, content: [{ type: 'listItem', attrs: {}, content: [{ type: 'paragraph', content: [{ type: 'pinRef', attrs: { pinId: 'other' } }] }] }] },
      { type: 'blockquote', attrs: { blockTitle: 'own' } },
      { type: 'paragraph', content: [{ type: 'text', text: 'note', marks: [{ type: 'bold' }] }] },
      { type: 'paragraph', content: [{ type: 'text', text: 'just words' }] },
      { type: 'paragraph', attrs: {} },
    ]);
  });

  it('page links', () => {
    expect(pageLink('page', 'a b/c')).toBe('quorvel://page/a%20b%2Fc');
    expect(pageLink('pin', 'x')).toBe('quorvel://pin/x');
    expect(pageLink('trail', 'x')).toBeNull();
    expect(pageLink('page', '')).toBeNull();
  });
});

describe('once-only and reload', () => {
  it('intents run once per seq', () => {
    const g = new IntentGate();
    expect([g.take(1), g.take(1), g.take(2), g.take(1)]).toEqual([true, false, true, false]);
  });

  function fake(answers: (string | undefined)[], o: { shown?: () => boolean; bundle?: object | null } = {}) {
    const log: string[] = [];
    let n = 0;
    return {
      log,
      deps: {
        read: async () => {
          log.push('read');
          return o.bundle === undefined ? { content_json: '{"type":"doc"}' } : (o.bundle as { content_json?: unknown } | null);
        },
        stillShown: o.shown ?? (() => true),
        take: () => log.push('take'),
        apply: () => {
          const a = answers[n++];
          log.push('apply:' + a);
          return a;
        },
        flush: async () => void log.push('flush'),
        gone: async () => void log.push('gone'),
      },
    };
  }
  it.each([
    ['applied at once', ['apply'], {}, ['read', 'take', 'apply:apply']],
    ['deferred: flush, then one more read', ['deferred', 'apply'], {}, ['read', 'take', 'apply:deferred', 'flush', 'read', 'take', 'apply:apply']],
    ['deferred twice: no third pass', ['deferred', 'deferred'], {}, ['read', 'take', 'apply:deferred', 'flush', 'read', 'take', 'apply:deferred']],
    ['another page shown meanwhile', ['apply'], { shown: () => false }, ['read']],
    ['the page is gone', [], { bundle: null }, ['read', 'gone']],
    ['no document', [], { bundle: { content_json: null } }, ['read', 'take']],
  ])('%s', async (_n, answers, o, want) => {
    const f = fake(answers, o);
    await reloadShown(f.deps);
    expect(f.log).toEqual(want);
  });
});

describe('docking and keys', () => {
  it.each([
    ['closed', { open: false, phone: false, viewport: 2000, chPx: 8 }, { docked: false, widthPx: null, shiftPx: 0 }],
    ['phone width', { open: true, phone: true, viewport: 2000, chPx: 8 }, { docked: false, widthPx: null, shiftPx: 0 }],
    // column 72*8+72 = 648; needs 648 + 48 + 380 = 1076
    ['just too narrow', { open: true, phone: false, viewport: 1075, chPx: 8 }, { docked: false, widthPx: null, shiftPx: 0 }],
    ['just wide enough', { open: true, phone: false, viewport: 1076, chPx: 8 }, { docked: true, widthPx: 648, shiftPx: -190 }],
    ['wide: up to 900', { open: true, phone: false, viewport: 1500, chPx: 8 }, { docked: true, widthPx: 900, shiftPx: -190 }],
    ['unmeasurable ch counts as 8', { open: true, phone: false, viewport: 1076, chPx: 0 }, { docked: true, widthPx: 648, shiftPx: -190 }],
    // 72*9.1+72 = 727.2 -> 728; wide column above 900 caps at it
    ['fractional ch rounds up', { open: true, phone: false, viewport: 1156, chPx: 9.1 }, { docked: true, widthPx: 728, shiftPx: -190 }],
    ['big font: column above 900', { open: true, phone: false, viewport: 3000, chPx: 15 }, { docked: true, widthPx: 1152, shiftPx: -190 }],
  ])('%s', (_n, o, want) => expect(dockLayout(o)).toEqual(want));

  const k = (key: string, o: Partial<Parameters<typeof keyAction>[0]> = {}) =>
    keyAction({ key, mod: true, shift: false, alt: false, inEditable: false, inEditor: false, overlayOpen: false, handled: false, ...o });
  it.each([
    ['mod+PageDown', k('PageDown'), 'next'],
    ['mod+PageUp inside the editor', k('PageUp', { inEditable: true, inEditor: true }), 'prev'],
    ['mod+shift+PageDown', k('PageDown', { shift: true }), null],
    ['mod+ArrowRight', k('ArrowRight'), 'next'],
    ['mod+ArrowLeft while typing', k('ArrowLeft', { inEditable: true }), null],
    ['mod+ArrowUp', k('ArrowUp'), 'memory'],
    ['mod+,', k(','), 'settings'],
    ['mod+K', k('K'), 'palette'],
    ['Escape outside', k('Escape', { mod: false }), 'focusEditor'],
    ['Escape in the editor', k('Escape', { mod: false, inEditor: true }), null],
    ['Escape taken by someone', k('Escape', { mod: false, handled: true }), null],
    ['PageDown without mod', k('PageDown', { mod: false }), null],
  ])('%s', (_n, got, want) => expect(got).toBe(want));
});

describe('the shown page among its trails and its list', () => {
  const trails = [
    { id: 'c', name: 'walks', mode: 'continuous' },
    { id: 'd', name: 'work', mode: 'discrete' },
    { id: 'x', name: 'odd', mode: 'CONTINUOUS' },
    { id: 'n', name: 'plain', mode: null },
  ];
  it.each([
    [null, { name: '', mode: 'discrete' }],
    ['c', { name: 'walks', mode: 'continuous' }],
    ['d', { name: 'work', mode: 'discrete' }],
    ['x', { name: 'odd', mode: 'discrete' }],
    ['n', { name: 'plain', mode: 'discrete' }],
    ['gone', { name: '', mode: 'discrete' }],
  ] as const)('trail %s', (id, want) => expect(trailFacts(trails, id)).toEqual(want));

  it.each([
    [{ lineage_id: 'c', lineage_mode: 'continuous' }, true],
    [{ lineage_id: 'd', lineage_mode: 'discrete' }, false],
    [{ lineage_id: null, lineage_mode: 'continuous' }, false],
    [{ lineage_id: 'c' }, false],
  ])('a mention row %j opens the living document: %s', (row, want) => expect(opensCanonical(row)).toBe(want));

  const entry = (id: string, what: string | null = null): FocusEntry => ({ id, date: TODAY, page_number: 1, what_matters_now: what, is_open: true, lineage_id: null, created_at: '' });
  it('a saved focus line changes its own entry only, and leaves the list it had', () => {
    const list = [entry('a', 'one'), entry('p', 'old'), entry('b')];
    const out = withFocusText(list, { id: 'p', date: TODAY }, 'new', TODAY, false);
    expect(out.map((e) => e.what_matters_now)).toEqual(['one', 'new', null]);
    expect(list[1]!.what_matters_now).toBe('old');
  });
  it.each([
    ['a discrete page', false, undefined],
    ['a continuous page', true, true],
  ])('%s missing from the list joins it with the text', (_n, continuous, canonical) => {
    const out = withFocusText([entry('a')], { id: 'p', date: '2026-03-01', page_number: 2, lineage_id: 't', created_at: 'c' }, 'new', TODAY, continuous);
    expect(out[1]).toEqual({ id: 'p', date: TODAY, page_number: 2, what_matters_now: 'new', is_open: true, lineage_id: 't', created_at: 'c', ...(canonical ? { isContinuousCanonical: true } : {}) });
  });

  it.each([
    [['a', 'p'], 'p', true],
    [['p', 'a'], 'p', false],
    [[], 'p', false],
    [['p'], null, false],
  ] as const)('list %j, page %s: at the last page %s', (ids, id, want) => expect(isAtLast(ids.map((i) => ({ id: i })), id ? { id } : null)).toBe(want));
});

describe('launch intents, continue and the palette key', () => {
  it.each([
    ['capture on a writable page', { capture: 'one\n\n two ' }, true, { do: 'capture', nodes: captureParagraphs('one\n\n two ') }],
    ['capture on a read-only page', { capture: 'one' }, false, { do: 'refuseCapture' }],
    ['an empty capture is still a capture', { capture: '' }, true, { do: 'capture', nodes: [] }],
    ['attach, writable or not', { attach: '/tmp/a.pdf' }, false, { do: 'attach', path: '/tmp/a.pdf' }],
    ['reveal a pin', { revealPin: 'pin1' }, false, { do: 'reveal', pinId: 'pin1' }],
    ['nothing asked', {}, true, null],
  ])('%s', (_n, intent, writable, want) => expect(intentPlan(intent, writable)).toEqual(want));

  const f = { page_id: 'p', date: TODAY, page_number: 1 };
  it.each([
    ['a new one once started', f, null, true, true],
    ['before the start, which takes its own', f, null, false, false],
    ['the one already taken', f, f, true, false],
    ['an equal copy of it is a new ask', { ...f }, f, true, true],
    ['without a date', { ...f, date: '' }, null, true, false],
    ['without a page number', { ...f, page_number: 0 }, null, true, false],
    ['none', null, null, true, false],
  ])('continue: %s', (_n, ask, last, started, want) => expect(continueWanted(ask, last, started)).toBe(want));

  it.each([
    [true, [{ date: TODAY }], 'index'],
    [true, [], 'palette'],
    [false, [{ date: TODAY }], 'palette'],
  ] as const)('continuous %s with %j markers opens the %s', (continuous, markers, want) => expect(paletteChoice(continuous, markers)).toBe(want));
});

describe('after a pull', () => {
  const pulled = (o: { pages?: string[]; trails?: string[]; pins?: boolean; settings?: boolean }) =>
    readPulled({ pages: o.pages ?? [], trails: o.trails ?? [], pins: o.pins ?? false, settings: o.settings ?? false });
  it.each([
    ['a pull that cannot say what changed', EVERYTHING, { page: true, trail: true, list: true }],
    ['the shown page named', pulled({ pages: ['p'] }), { page: true, trail: true, list: true }],
    ['another page named', pulled({ pages: ['q'] }), { page: false, trail: false, list: true }],
    ['the page\'s trail named', pulled({ trails: ['t'] }), { page: false, trail: true, list: true }],
    ['another trail named', pulled({ trails: ['u'] }), { page: false, trail: false, list: true }],
    ['pins only', pulled({ pins: true }), { page: false, trail: true, list: false }],
    ['settings only', pulled({ settings: true }), { page: false, trail: false, list: false }],
    ['nothing', pulled({}), { page: false, trail: false, list: false }],
  ])('%s', (_name, c, want) => {
    expect(pullReads(c, 'p', 't')).toEqual(want);
  });

  it('a view with no page shown reads only lists on a named page', () => {
    expect(pullReads(pulled({ pages: ['p'] }), null, null)).toEqual({ page: false, trail: false, list: true });
  });
});
