// The navigator's date picker: weeks from Sunday, no day after today or
// before the first writing day.
import { MONTH_NAMES } from '../memory/dates';
import { shiftMonth } from '../memory/calendar';

export { monthGrid, monthOf, shiftMonth } from '../memory/calendar';

export const WEEK_HEADS = ['su', 'mo', 'tu', 'we', 'th', 'fr', 'sa'];

export function monthTitle(ym: { year: number; month: number }): string {
  return `${MONTH_NAMES[ym.month]} ${ym.year}`;
}

export function dayDisabled(date: string, today: string, earliest: string | null | undefined): boolean {
  return date > today || date < (earliest || today);
}

/** Next month turns only while its first day is not after today. */
export function canGoNext(ym: { year: number; month: number }, today: string): boolean {
  const next = shiftMonth(ym, 1);
  const first = `${next.year}-${String(next.month + 1).padStart(2, '0')}-01`;
  return first <= today;
}

/** The pages chip: a counter beyond 8 pages, else one dot each. */
export function pagesChip(position: number, total: number): { kind: 'counter'; text: string } | { kind: 'dots'; dots: boolean[] } {
  if (total > 8) return { kind: 'counter', text: `${position} / ${total}` };
  return { kind: 'dots', dots: Array.from({ length: total }, (_, i) => i + 1 === position) };
}
