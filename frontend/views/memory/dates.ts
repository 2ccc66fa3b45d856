// Local calendar dates as "YYYY-MM-DD" texts: they compare as text, and
// day arithmetic goes through the local calendar so a DST change never
// skips or repeats a day.

export const MONTHS = ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'];
export const MONTH_NAMES = [
  'january', 'february', 'march', 'april', 'may', 'june',
  'july', 'august', 'september', 'october', 'november', 'december',
];
export const WEEKDAYS = ['sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat'];

const pad = (n: number) => String(n).padStart(2, '0');

export function localDate(d: Date = new Date()): string {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function isDate(s: unknown): s is string {
  return typeof s === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(s);
}

/** Noon of the date, so adding days never lands on the wrong side of midnight. */
export function parseDate(date: string): Date {
  const [y, m, d] = date.split('-').map(Number);
  return new Date(y!, m! - 1, d!, 12);
}

export function addDays(date: string, n: number): string {
  const d = parseDate(date);
  d.setDate(d.getDate() + n);
  return localDate(d);
}

/** "5 mar" */
export function dayMon(date: string): string {
  if (!isDate(date)) return date;
  const d = parseDate(date);
  return `${d.getDate()} ${MONTHS[d.getMonth()]}`;
}

/** "today", "yesterday", else "5 mar". */
export function dayLabel(date: string, today: string): string {
  if (date === today) return 'today';
  if (date === addDays(today, -1)) return 'yesterday';
  return dayMon(date);
}

export function weekday(date: string): string {
  return WEEKDAYS[parseDate(date).getDay()]!;
}
