import { describe, expect, it } from 'vitest';
import { calendarGrid, monthTitle, stepMonth } from './calendar';
import {
  activeIdsFromMarks,
  buttonLabel,
  disabledShownIds,
  rowKind,
  rowTone,
  shownIds,
  stripFits,
  unavailableIds,
} from './labels';
import { detentPx, releaseDetent, SheetSlot } from './sheet';

describe('calendar', () => {
  it('February 2026 is four whole weeks with no outside days', () => {
    const rows = calendarGrid({ month: '2026-02' });
    expect(rows).toHaveLength(4);
    const cells = rows.flat();
    expect(cells.every((c) => c.inMonth)).toBe(true);
    expect([cells[0]!.date, cells[27]!.date]).toEqual(['2026-02-01', '2026-02-28']);
  });

  it('November 2025 starts on Sunday 26 October and ends on 6 December', () => {
    const rows = calendarGrid({ month: '2025-11' });
    const first = rows[0]!;
    expect(first.slice(0, 6).map((c) => [c.day, c.inMonth])).toEqual([
      [26, false], [27, false], [28, false], [29, false], [30, false], [31, false],
    ]);
    expect(first[6]!.date).toBe('2025-11-01');
    const last = rows[rows.length - 1]!;
    expect(last[6]!.date).toBe('2025-12-06');
    expect(last[6]!.inMonth).toBe(false);
  });

  it('takes the month of a full date; leap years follow the Gregorian rule', () => {
    const days = (m: string) => calendarGrid({ month: m }).flat().filter((c) => c.inMonth).length;
    expect([days('2024-02-17'), days('2100-02'), days('2000-02'), days('2025-12')]).toEqual([29, 28, 29, 31]);
  });

  it.each(['2025-13', '2025-00', '2025-1', 'nope', '2025-02-32', ''])('no grid for %j', (m) => {
    expect(calendarGrid({ month: m })).toEqual([]);
  });

  it('marks, today and selection; markedOnly leaves only marked days and today pressable', () => {
    const cells = calendarGrid({
      month: '2026-02',
      today: '2026-02-10',
      marked: ['2026-02-03'],
      selected: '2026-02-03',
      markedOnly: true,
    }).flat();
    const at = (d: string) => cells.find((c) => c.date === d)!;
    expect(at('2026-02-03')).toMatchObject({ marked: true, selected: true, pressable: true });
    expect(at('2026-02-10')).toMatchObject({ today: true, pressable: true });
    expect(at('2026-02-11')).toMatchObject({ marked: false, pressable: false });
    expect(calendarGrid({ month: '2026-02' }).flat().every((c) => c.pressable)).toBe(true);
  });

  it.each([
    ['2026-01', -1, '2025-12'],
    ['2025-12', 1, '2026-01'],
    ['2026-02-14', 1, '2026-03'],
    ['bad', 1, null],
  ])('step %s by %d', (m, by, out) => {
    expect(stepMonth(m, by)).toBe(out);
  });

  it('titles in lower case', () => {
    expect(monthTitle('2025-11')).toBe('november 2025');
  });
});

describe('labels and rows', () => {
  it('looks labels up, showing an unknown id as itself', () => {
    expect(['type', 'gate-begin', 'gate-next', 'keyboard-down', 'field', 'mystery'].map(buttonLabel)).toEqual([
      'turn into', 'begin', 'next', 'hide keyboard', 'find', 'mystery',
    ]);
    expect(buttonLabel('toString')).toBe('toString');
  });

  it.each([
    [{ kind: 'choice', selectable: true }, 'choice', 'ink'],
    [{ kind: 'action' }, 'action', 'accent'],
    [{ destructive: true, selectable: true }, 'destructive', 'warm'],
    [{ toggle: true }, 'toggle', 'ink'],
    [{ selectable: true }, 'push', 'ink'],
    [{}, 'value', 'ink'],
  ] as const)('row %j is %s', (shape, kind, tone) => {
    const k = rowKind(shape);
    expect([k, rowTone(k)]).toEqual([kind, tone]);
  });

  it('an explicit unknown kind is a programming error', () => {
    expect(() => rowKind({ kind: 'link' })).toThrow('rowKind: unknown kind "link"');
    expect(() => rowKind({ kind: '' })).toThrow('rowKind: unknown kind ""');
  });
});

describe('strip helpers', () => {
  it('six fit, seven scroll', () => {
    expect([stripFits(6), stripFits(7)]).toEqual([true, false]);
  });

  it('active ids come from the table only', () => {
    expect(activeIdsFromMarks({ bold: true, italic: false, underline: true, code: true })).toEqual(['bold', 'code']);
  });

  it('hides what the editor cannot do and keeps only shown disabled ids', () => {
    const gone = unavailableIds({ canUndo: false, selectionNonEmpty: null, canIndent: true, canOutdent: false });
    expect(gone).toEqual(['undo', 'pin-selection', 'outdent']);
    const shown = shownIds(['bold', 'undo', 'indent', 'outdent', 'pin-selection', 'copy'], gone);
    expect(shown).toEqual(['bold', 'indent', 'copy']);
    expect(disabledShownIds(['copy', 'undo'], shown)).toEqual(['copy']);
    expect(unavailableIds({ canUndo: true, selectionNonEmpty: true, canIndent: true, canOutdent: true })).toEqual([]);
  });
});

describe('sheet detents', () => {
  it.each([
    ['half', 'half', 800, 0, 400],
    ['full', 'full', 800, 0, 736],
    ['full keeps below the top safe area', 'full', 800, 100, 700],
    ['a non-number safe area counts as 0', 'full', 800, Number.NaN, 736],
    ['dismissed', 'dismissed', 800, 0, 0],
    ['never below 0', 'half', 10, 50, 0],
  ] as const)('%s', (_n, detent, app, top, px) => {
    expect(detentPx(detent, app, top)).toBeCloseTo(px, 6);
  });

  const heights = { half: 400, full: 736 };
  it.each([
    ['half, slow 40 % down springs back', 'half', 160, 0.1, 'half'],
    ['half, slow 60 % down dismisses', 'half', 240, 0.1, 'dismissed'],
    ['half, a 0.6 px/ms flick dismisses', 'half', 30, 0.6, 'dismissed'],
    ['full, a 0.6 px/ms flick steps to half', 'full', 30, 0.6, 'half'],
    ['full, a 2.1 px/ms flick dismisses', 'full', 30, 2.1, 'dismissed'],
    ['half, an upward flick goes full', 'half', -20, -0.6, 'full'],
    ['full, an upward flick stays full', 'full', -20, -0.6, 'full'],
    ['a tie keeps the lower detent', 'half', 200, 0, 'dismissed'],
    ['half dragged up slowly to nearly full', 'half', -300, 0, 'full'],
  ] as const)('%s', (_n, from, dy, v, out) => {
    expect(releaseDetent({ from, dy, velocityY: v, heights })).toBe(out);
  });

  it('showing another tag dismisses the shown sheet first; the same tag does not', () => {
    const slot = new SheetSlot();
    const log: string[] = [];
    const a = slot.show('a', () => log.push('a dismissed'));
    slot.show('a', () => log.push('a again dismissed'));
    expect(log).toEqual([]);
    slot.hide(a); // a stale token hides nothing
    expect(slot.tag).toBe('a');
    const b = slot.show('b', () => log.push('b dismissed'));
    expect(log).toEqual(['a again dismissed']);
    slot.hide(b);
    expect(slot.tag).toBeNull();
  });
});
