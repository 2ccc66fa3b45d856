import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { blockActionsFor, copyNotice, type BlockActionFlags } from './actions';
import { placeBubbleMenu, placeSelectionPin, type BubbleInput } from './placement';
import { HoverPlanner } from './hover';
import {
  bubbleWanted,
  capturedKey,
  followed,
  handleButtons,
  handlesShown,
  linkChoice,
  pinButtonWanted,
  sheetActions,
  tableBarPlace,
  touchEnd,
  type FrameKey,
  type HandleButtons,
  type LinkChoice,
  type PressFacts,
  type Revealed,
  type SelectionFacts,
} from './rules';

describe('blockActionsFor', () => {
  const base: BlockActionFlags = { isBoard: false, hasTitleSlot: false, canPin: false, isEmpty: false, canConvert: false };
  it.each([
    ['empty paragraph', { isEmpty: true }, ['insert-below']],
    ['paragraph with text', { canPin: true }, ['pin', 'copy', 'delete']],
    ['empty board', { isBoard: true, hasTitleSlot: true, canConvert: true }, ['title', 'convert', 'delete']],
    ['full board', { isBoard: true, hasTitleSlot: true, canPin: true, canConvert: true }, ['pin', 'copy', 'title', 'convert', 'delete']],
    ['read-only board', { isBoard: true, canPin: true, canConvert: true, readOnly: true }, ['pin']],
    ['read-only empty paragraph', { isEmpty: true, readOnly: true }, []],
    ['nothing', {}, []],
  ] as const)('%s', (_n, flags, want) => {
    expect(blockActionsFor({ ...base, ...flags })).toEqual(want);
  });

  it('refuses the retired hasTitle flag', () => {
    expect(() => blockActionsFor({ ...base, hasTitle: true } as never)).toThrow(TypeError);
    expect(() => blockActionsFor({ ...base, hasTitle: false } as never)).toThrow(TypeError);
  });
});

describe('copyNotice', () => {
  it.each([
    [{ from: 'element', type: 'recipeBlock' }, 'frame copied'],
    [{ from: 'element', type: 'dayMarker' }, 'frame copied'],
    [{ from: 'element', type: 'chart' }, 'frame copied'],
    [{ from: 'element', type: 'list', blockTitle: 'groceries' }, 'frame copied'],
    [{ from: 'element', type: 'list', blockTitle: null }, 'block copied'],
    [{ from: 'element', type: 'table' }, 'block copied'],
    [{ from: 'element', type: 'paragraph' }, 'block copied'],
    [{ from: 'keyboard', listItem: true }, 'list item copied. paste anywhere as markdown'],
    [{ from: 'keyboard', listItem: false }, 'block copied. paste anywhere as markdown'],
  ] as const)('%j', (src, want) => {
    expect(copyNotice(src)).toBe(want);
  });
});

describe('placeBubbleMenu', () => {
  const input = (o: Partial<BubbleInput>): BubbleInput => ({
    startX: 300,
    startTop: 400,
    selectionBottom: 420,
    frame: { left: 100, top: 100, width: 700 },
    scrollTop: 0,
    windowWidth: 1000,
    appHeight: 900,
    coarse: false,
    ...o,
  });
  it.each([
    ['above on a fine pointer', {}, { top: 262, left: 200, flipped: false }],
    ['above with scroll offset', { scrollTop: 50 }, { top: 312, left: 200, flipped: false }],
    ['above on a coarse pointer', { coarse: true, measuredWidth: 300 }, { top: 252, left: 200, flipped: false }],
    // 49 px below the frame top, room below: under the selection.
    ['flipped under 50 px', { startTop: 149, selectionBottom: 169 }, { top: 77, left: 200, flipped: true }],
    ['flipped, coarse', { startTop: 149, selectionBottom: 169, coarse: true, measuredWidth: 300 }, { top: 85, left: 200, flipped: true }],
    ['exactly 50 px stays above', { startTop: 150, selectionBottom: 170 }, { top: 12, left: 200, flipped: false }],
    // No room under the selection either: above, held at 4.
    ['near top, no room below', { startTop: 120, selectionBottom: 860 }, { top: 4, left: 200, flipped: false }],
    ['right edge clamps by the menu width', { startX: 790 }, { top: 262, left: 408, flipped: false }],
    ['left edge', { startX: 90 }, { top: 262, left: 4, flipped: false }],
    ['measured width wins', { startX: 790, measuredWidth: 100 }, { top: 262, left: 596, flipped: false }],
    ['coarse width unmeasured: frame or window − 16', { startX: 790, coarse: true, windowWidth: 500 }, { top: 252, left: 212, flipped: false }],
  ] as const)('%s', (_n, o, want) => {
    expect(placeBubbleMenu(input(o))).toEqual(want);
  });
});

describe('placeSelectionPin', () => {
  it.each([
    ['above the last rectangle', { top: 300, bottom: 320, right: 500 }, 0, { top: 168, left: 372 }],
    ['below when no room above', { top: 120, bottom: 140, right: 500 }, 10, { top: 58, left: 372 }],
    ['left held at 4', { top: 300, bottom: 320, right: 110 }, 0, { top: 168, left: 4 }],
  ] as const)('%s', (_n, rect, scroll, want) => {
    expect(placeSelectionPin(rect, { left: 100, top: 100 }, scroll)).toEqual(want);
  });
});

describe('HoverPlanner timeline', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(100_000);
  });
  afterEach(() => vi.useRealTimers());

  type Step = [at: number, what: 'found' | 'left' | 'touch', target?: string | null];
  function run(steps: Step[], until: number) {
    const log: string[] = [];
    const p = new HoverPlanner<string>({ reveal: (t) => log.push(`${Date.now() - 100_000}:reveal ${t}`), clear: () => log.push(`${Date.now() - 100_000}:clear`) });
    let now = 0;
    for (const [at, what, target] of steps) {
      vi.advanceTimersByTime(at - now);
      now = at;
      if (what === 'found') p.found(target ?? null);
      else if (what === 'left') p.left();
      else p.touched();
    }
    vi.advanceTimersByTime(until - now);
    return log;
  }

  it.each<[string, Step[], string[]]>([
    ['first reveal after 450 ms', [[0, 'found', 'a']], ['450:reveal a']],
    ['moves over the same block keep the first timer', [[0, 'found', 'a'], [200, 'found', 'a'], [400, 'found', 'a']], ['450:reveal a']],
    ['another block replaces the pending plan', [[0, 'found', 'a'], [200, 'found', 'b']], ['650:reveal b']],
    ['switching from a revealed block takes 260 ms', [[0, 'found', 'a'], [500, 'found', 'b']], ['450:reveal a', '760:reveal b']],
    ['nothing under the pointer clears after 320 ms', [[0, 'found', 'a'], [500, 'found', null]], ['450:reveal a', '820:clear']],
    ['nothing found cancels a pending reveal', [[0, 'found', 'a'], [300, 'found', null]], []],
    ['back over the revealed block cancels the clear', [[0, 'found', 'a'], [500, 'found', null], [700, 'found', 'a']], ['450:reveal a']],
    ['leaving the frame cancels the reveal', [[0, 'found', 'a'], [100, 'left']], []],
    ['leaving after a reveal clears after 320 ms', [[0, 'found', 'a'], [500, 'left']], ['450:reveal a', '820:clear']],
    ['a reveal within 800 ms of a touch is dropped', [[0, 'touch'], [10, 'found', 'a']], []],
    ['a reveal past 800 ms after a touch happens', [[0, 'touch'], [400, 'found', 'a']], ['850:reveal a']],
  ])('%s', (_n, steps, want) => {
    expect(run(steps, 3000)).toEqual(want);
  });
});

describe('bubble and selection pin', () => {
  const sel = (o: Partial<SelectionFacts>): SelectionFacts => ({ empty: false, node: false, inCode: false, spans: false, size: 5, ...o });
  const fine = { coarse: false, readOnly: false, popupOpen: false };
  it.each<[string, Partial<SelectionFacts>, Partial<typeof fine>, boolean, boolean]>([
    // name, selection, surroundings, bubble, pin
    ['text inside one block', {}, {}, true, false],
    ['caret only', { empty: true, size: 0 }, {}, false, false],
    ['a node selected', { node: true }, {}, false, false],
    ['inside a code block', { inCode: true }, {}, false, false],
    ['across blocks', { spans: true }, {}, false, true],
    ['across blocks, one character', { spans: true, size: 1 }, {}, false, false],
    ['across blocks, read-only', { spans: true }, { readOnly: true }, false, false],
    ['across blocks, touch screen', { spans: true }, { coarse: true }, false, false],
    ['across blocks, pin popup open', { spans: true }, { popupOpen: true }, false, false],
    ['across blocks from a code block', { spans: true, inCode: true }, {}, false, true],
    ['read-only text', {}, { readOnly: true }, false, false],
  ])('%s', (_n, s, o, bubble, pin) => {
    const around = { ...fine, ...o };
    expect([bubbleWanted(sel(s), around.readOnly), pinButtonWanted(sel(s), around)]).toEqual([bubble, pin]);
  });

  it.each<[string, LinkChoice]>([
    ['https://example.org', { kind: 'set', href: 'https://example.org' }],
    ['  mailto:a@b.c  ', { kind: 'set', href: 'mailto:a@b.c' }],
    ['', { kind: 'unset' }],
    ['   ', { kind: 'unset' }],
    ['javascript:alert(1)', { kind: 'refuse' }],
    ['java\tscript:alert(1)', { kind: 'refuse' }],
    ['example.org', { kind: 'refuse' }],
  ])('link field %j', (text, want) => {
    expect(linkChoice(text)).toEqual(want);
  });
});

describe('block handles', () => {
  const facts = (o: Partial<{ canInsert: boolean; isBoard: boolean; hasContent: boolean }>) => ({ canInsert: false, isBoard: false, hasContent: false, ...o });
  const none = { insert: false, pin: false, copy: false, delete: false };
  it.each<[string, ReturnType<typeof facts>, { coarse?: boolean; readOnly?: boolean; pinShown?: boolean }, boolean, HandleButtons]>([
    ['empty paragraph', facts({ canInsert: true }), {}, true, { ...none, insert: true }],
    ['empty paragraph on a touch screen', facts({ canInsert: true }), { coarse: true }, false, { ...none, insert: true }],
    ['empty paragraph, read-only', facts({ canInsert: true }), { readOnly: true }, false, none],
    ['paragraph with text', facts({ canInsert: true, hasContent: true }), {}, true, { insert: false, pin: true, copy: true, delete: true }],
    ['paragraph with text, read-only: pin only', facts({ canInsert: true, hasContent: true }), { readOnly: true }, true, { ...none, pin: true }],
    ['empty board', facts({ isBoard: true }), {}, true, { ...none, delete: true }],
    ['empty board on a touch screen', facts({ isBoard: true }), { coarse: true }, true, { ...none, delete: true }],
    ['empty board, read-only', facts({ isBoard: true }), { readOnly: true }, false, none],
    ['empty list (no insert, no board)', facts({}), {}, false, none],
    ['any block while the selection pin shows', facts({ hasContent: true }), { pinShown: true }, false, { ...none, pin: true, copy: true, delete: true }],
  ])('%s', (_n, f, o, shown, buttons) => {
    const ro = o.readOnly ?? false;
    expect(handlesShown(f, { coarse: o.coarse ?? false, readOnly: ro, pinShown: o.pinShown ?? false })).toBe(shown);
    expect(handleButtons(f, ro)).toEqual(buttons);
  });

  it('nothing revealed shows nothing', () => {
    expect(handlesShown(null, { coarse: false, readOnly: false, pinShown: false })).toBe(false);
  });

  describe('following an edit', () => {
    const nodeA = { n: 'a' };
    const h: Revealed<{ pos: number; node: unknown }> = { block: { pos: 5, node: nodeA }, top: 40, canInsert: true, isBoard: false, hasContent: true, alreadyPinned: false, hasTitleSlot: false };
    it.each<[string, { pos: number; node: unknown }, number, boolean, Partial<Revealed> | 'same']>([
      ['nothing moved: the same record', { pos: 5, node: nodeA }, 40, true, 'same'],
      ['moved down', { pos: 5, node: nodeA }, 60, true, { top: 60, alreadyPinned: false }],
      ['shifted in the document', { pos: 9, node: nodeA }, 40, true, { top: 40, alreadyPinned: false }],
      ['its node changed and is now kept', { pos: 5, node: { n: 'b' } }, 40, true, { alreadyPinned: true }],
      ['its node changed, not kept', { pos: 5, node: { n: 'b' } }, 40, false, { alreadyPinned: false }],
    ])('%s', (_n, block, top, kept, want) => {
      let asked = 0;
      const next = followed(h, block, top, () => (asked++, kept));
      if (want === 'same') expect(next).toBe(h);
      else expect(next).toMatchObject({ ...want, block });
      // Only a changed node asks the pins again.
      expect(asked).toBe(block.node === nodeA ? 0 : 1);
    });

    it('a kept block stays marked when its node changes', () => {
      expect(followed({ ...h, alreadyPinned: true }, { pos: 5, node: {} }, 40, () => false).alreadyPinned).toBe(true);
    });
  });
});

describe('frame keys', () => {
  const key = (k: string, o: Partial<{ ctrlKey: boolean; metaKey: boolean; altKey: boolean }> = {}) => ({ key: k, ctrlKey: false, metaKey: false, altKey: false, ...o });
  it.each<[string, ReturnType<typeof key>, FrameKey | null]>([
    ['ctrl p', key('p', { ctrlKey: true }), { do: 'quick-pin' }],
    ['cmd P (shift held)', key('P', { metaKey: true }), { do: 'quick-pin' }],
    ['ctrl f', key('f', { ctrlKey: true }), { do: 'find', mode: 'find' }],
    ['ctrl h', key('h', { ctrlKey: true }), { do: 'find', mode: 'replace' }],
    ['ctrl alt f is left alone', key('f', { ctrlKey: true, altKey: true }), null],
    ['plain p', key('p'), null],
    ['ctrl b belongs to the editor', key('b', { ctrlKey: true }), null],
  ])('%s', (_n, e, want) => {
    expect(capturedKey(e)).toEqual(want);
  });

});

describe('block sheet rows', () => {
  const f = (o: Partial<{ isBoard: boolean; hasContent: boolean; hasTitleSlot: boolean; canInsert: boolean }>) => ({ isBoard: false, hasContent: false, hasTitleSlot: false, canInsert: false, ...o });
  it.each<[string, ReturnType<typeof f>, boolean, boolean, string[]]>([
    ['empty paragraph', f({ canInsert: true }), false, false, ['insert-below']],
    ['paragraph with text', f({ canInsert: true, hasContent: true }), false, false, ['pin', 'copy', 'delete']],
    ['full titled list', f({ isBoard: true, hasContent: true, hasTitleSlot: true }), false, true, ['pin', 'copy', 'title', 'convert', 'delete']],
    ['titled board, read-only: no title row', f({ isBoard: true, hasContent: true, hasTitleSlot: true }), true, false, ['pin']],
    ['empty table row of a board', f({ isBoard: true }), false, false, ['delete']],
  ])('%s', (_n, facts, ro, convertible, want) => {
    expect(sheetActions(facts, ro, convertible)).toEqual(want);
  });
});

describe('table bar place', () => {
  const content = { left: 100, right: 700, top: 50 };
  it.each([
    ['a table inside the frame', { left: 120, right: 500, bottom: 300 }, { top: 254, left: 20, width: 380 }],
    ['a wide table runs past the frame: cut at its edge', { left: 120, right: 1200, bottom: 300 }, { top: 254, left: 20, width: 580 }],
    ['scrolled left past the frame', { left: 40, right: 400, bottom: 300 }, { top: 254, left: 0, width: 300 }],
    ['scrolled out to the right', { left: 800, right: 1200, bottom: 300 }, { top: 254, left: 600, width: 0 }],
  ] as const)('%s', (_n, table, want) => {
    expect(tableBarPlace(table, content)).toEqual(want);
  });
});

describe('touch end', () => {
  const press = (o: Partial<PressFacts> = {}): PressFacts => ({ moved: false, onBlock: true, chrome: false, ...o });
  it.each<[string, PressFacts | null, boolean, boolean, 'drop' | 'mark' | 'none']>([
    ['a still tap on a block marks it', press(), false, false, 'mark'],
    ['a drag drops', press({ moved: true }), true, false, 'drop'],
    ['a drag drops even lifted on the chrome', press(), true, true, 'drop'],
    ['a moved finger is a scroll', press({ moved: true }), false, false, 'none'],
    ['off any block', press({ onBlock: false }), false, false, 'none'],
    ['started on the chrome', press({ chrome: true }), false, false, 'none'],
    ['lifted on the chrome', press(), false, true, 'none'],
    ['no press (an ignored start)', null, false, false, 'none'],
  ])('%s', (_n, p, dragging, upOnChrome, want) => {
    expect(touchEnd(p, dragging, () => upOnChrome)).toBe(want);
  });

  it('hit-tests the lift only for a tap that could mark', () => {
    let asked = 0;
    const up = () => (asked++, false);
    touchEnd(press({ moved: true }), false, up);
    touchEnd(press({ chrome: true }), false, up);
    touchEnd(press(), true, up);
    expect(asked).toBe(0);
    touchEnd(press(), false, up);
    expect(asked).toBe(1);
  });
});
