// The trail index of a continuous trail: its day markers, newest first,
// filtered over the stored date text and the marker's words.
import { MONTHS, parseDate } from '../memory/dates';

export interface DayMarkerRow {
  date: string;
  whatMatters: string;
  pos?: number;
}

export function filterMarkers<T extends DayMarkerRow>(markers: readonly T[], query: string): T[] {
  const sorted = [...markers].sort((a, b) => (a.date < b.date ? 1 : a.date > b.date ? -1 : 0));
  const q = query.trim().toLowerCase();
  if (q === '') return sorted;
  return sorted.filter((m) => m.date.toLowerCase().includes(q) || (m.whatMatters ?? '').toLowerCase().includes(q));
}

/** "today", else "mar 5, 2026". */
export function markerDate(date: string, today: string): string {
  if (date === today) return 'today';
  if (!/^\d{4}-\d{2}-\d{2}$/.test(date)) return date.toLowerCase();
  const d = parseDate(date);
  return `${MONTHS[d.getMonth()]} ${d.getDate()}, ${d.getFullYear()}`;
}
