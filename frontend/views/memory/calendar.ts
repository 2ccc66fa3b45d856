// Month grids and memory's day picker: one day by a click, a range by a
// drag or by two clicks in range mode.
import { localDate, parseDate } from './dates';
import type { DateFilter } from './filters';

/** The days of a month padded to whole weeks; weeks start on Monday (1) or Sunday (0). */
export function monthGrid(year: number, month: number, weekStart: 0 | 1): (string | null)[] {
  const first = new Date(year, month, 1, 12);
  const days = new Date(year, month + 1, 0, 12).getDate();
  const lead = (first.getDay() - weekStart + 7) % 7;
  const cells: (string | null)[] = Array(lead).fill(null);
  for (let d = 1; d <= days; d++) cells.push(localDate(new Date(year, month, d, 12)));
  while (cells.length % 7) cells.push(null);
  return cells;
}

export function shiftMonth(ym: { year: number; month: number }, by: number): { year: number; month: number } {
  const d = new Date(ym.year, ym.month + by, 1, 12);
  return { year: d.getFullYear(), month: d.getMonth() };
}

export function monthOf(date: string): { year: number; month: number } {
  const d = parseDate(date);
  return { year: d.getFullYear(), month: d.getMonth() };
}

/** The month the picker shows: the chosen day or range start, else today's. */
export function shownMonth(f: DateFilter, today: string): { year: number; month: number } {
  if (f.kind === 'specific') return monthOf(f.date);
  if (f.kind === 'range') return monthOf(f.from <= f.to ? f.from : f.to);
  return monthOf(today);
}

export function isSelected(date: string, f: DateFilter): boolean {
  if (f.kind === 'specific') return date === f.date;
  if (f.kind === 'range') {
    const [a, b] = f.from <= f.to ? [f.from, f.to] : [f.to, f.from];
    return date >= a && date <= b;
  }
  return false;
}

export interface PickerState {
  rangeMode: boolean;
  anchor: string | null;
  dragging: boolean;
  moved: boolean;
  /** the first day of a range being picked by clicks */
  pendingFrom: string | null;
}

export const idlePicker = (): PickerState => ({ rangeMode: false, anchor: null, dragging: false, moved: false, pendingFrom: null });

export type PickerEvent =
  | { type: 'down'; date: string }
  | { type: 'over'; date: string }
  | { type: 'up' }
  | { type: 'click'; date: string }
  | { type: 'toggleRange' };

const ordered = (a: string, b: string): DateFilter => (a <= b ? { kind: 'range', from: a, to: b } : { kind: 'range', from: b, to: a });

/** The next picker state and, when the choice changed, the new date filter. */
export function pickerStep(s: PickerState, e: PickerEvent): { state: PickerState; filter?: DateFilter } {
  switch (e.type) {
    case 'toggleRange':
      return { state: { ...idlePicker(), rangeMode: !s.rangeMode } };
    case 'down':
      if (s.rangeMode) return { state: s };
      return { state: { ...s, anchor: e.date, dragging: true, moved: false } };
    case 'over':
      if (!s.dragging || !s.anchor || (e.date === s.anchor && !s.moved)) return { state: s };
      return { state: { ...s, moved: true }, filter: ordered(s.anchor, e.date) };
    case 'up':
      return { state: { ...s, dragging: false } };
    case 'click':
      if (s.rangeMode) {
        if (s.pendingFrom === null) return { state: { ...s, pendingFrom: e.date }, filter: ordered(e.date, e.date) };
        return { state: idlePicker(), filter: ordered(s.pendingFrom, e.date) };
      }
      // a drag already set its range; the click that ends it adds nothing
      if (s.moved) return { state: { ...s, moved: false, anchor: null } };
      return { state: { ...s, anchor: null }, filter: { kind: 'specific', date: e.date } };
  }
}
