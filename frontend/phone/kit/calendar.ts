// The month grid of the phone calendar: Sunday first, padded with the
// neighbouring months' days to whole weeks.

export const MONTH_NAMES = [
  'january', 'february', 'march', 'april', 'may', 'june',
  'july', 'august', 'september', 'october', 'november', 'december',
] as const;
export const WEEKDAY_INITIALS = ['s', 'm', 't', 'w', 't', 'f', 's'] as const;

export interface CalendarCell {
  date: string;
  day: number;
  inMonth: boolean;
  marked: boolean;
  today: boolean;
  selected: boolean;
  pressable: boolean;
}

export function parseMonth(text: string): { year: number; month: number } | null {
  const m = /^(\d{4})-(\d{2})(?:-(\d{2}))?$/.exec(text);
  if (!m) return null;
  const year = Number(m[1]);
  const month = Number(m[2]);
  if (month < 1 || month > 12) return null;
  if (m[3] !== undefined) {
    const day = Number(m[3]);
    if (day < 1 || day > 31) return null;
  }
  return { year, month };
}

const pad = (n: number, w = 2) => String(n).padStart(w, '0');
export const monthKey = (year: number, month: number) => `${pad(year, 4)}-${pad(month)}`;

export function daysInMonth(year: number, month: number): number {
  if (month === 2) return (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0 ? 29 : 28;
  return [4, 6, 9, 11].includes(month) ? 30 : 31;
}

export function stepMonth(month: string, by: number): string | null {
  const p = parseMonth(month);
  if (!p) return null;
  const n = p.year * 12 + (p.month - 1) + by;
  return monthKey(Math.floor(n / 12), (n % 12) + 1);
}

export function monthTitle(month: string): string {
  const p = parseMonth(month);
  return p ? `${MONTH_NAMES[p.month - 1]} ${p.year}` : '';
}

// Day of the week of the 1st, 0 = Sunday.
function weekdayOfFirst(year: number, month: number): number {
  const t = Date.UTC(year, month - 1, 1);
  return new Date(t).getUTCDay();
}

export interface GridInput {
  month: string;
  today?: string | null;
  marked?: Iterable<string>;
  selected?: string | null;
  markedOnly?: boolean;
}

// Rows of seven cells; no rows for a month that does not parse.
export function calendarGrid(input: GridInput): CalendarCell[][] {
  const p = parseMonth(input.month);
  if (!p) return [];
  const marked = new Set(input.marked ?? []);
  const lead = weekdayOfFirst(p.year, p.month);
  const days = daysInMonth(p.year, p.month);
  const prev = p.month === 1 ? { year: p.year - 1, month: 12 } : { year: p.year, month: p.month - 1 };
  const next = p.month === 12 ? { year: p.year + 1, month: 1 } : { year: p.year, month: p.month + 1 };
  const prevDays = daysInMonth(prev.year, prev.month);
  const dates: { y: number; m: number; d: number; inMonth: boolean }[] = [];
  for (let i = lead; i > 0; i--) dates.push({ y: prev.year, m: prev.month, d: prevDays - i + 1, inMonth: false });
  for (let d = 1; d <= days; d++) dates.push({ y: p.year, m: p.month, d, inMonth: true });
  for (let d = 1; dates.length % 7 !== 0; d++) dates.push({ y: next.year, m: next.month, d, inMonth: false });
  const cells = dates.map(({ y, m, d, inMonth }) => {
    const date = `${monthKey(y, m)}-${pad(d)}`;
    const isMarked = marked.has(date);
    const isToday = date === input.today;
    return {
      date,
      day: d,
      inMonth,
      marked: isMarked,
      today: isToday,
      selected: date === input.selected,
      pressable: !input.markedOnly || isMarked || isToday,
    };
  });
  const rows: CalendarCell[][] = [];
  for (let i = 0; i < cells.length; i += 7) rows.push(cells.slice(i, i + 7));
  return rows;
}
