import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { blockActionsFor, copyNotice, type BlockActionFlags } from './actions';
import { placeBubbleMenu, placeSelectionPin, type BubbleInput } from './placement';
import { HoverPlanner } from './hover';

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
