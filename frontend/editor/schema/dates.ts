// Local-date labels for day markers and date separators.

export function localDate(d: Date = new Date()): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

const MONTHS = ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'];

function parse(date: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return d.getMonth() === Number(m[2]) - 1 ? d : null;
}

/** "dec 15"; an unparsable date as stored. */
export function shortDate(date: string): string {
  const d = parse(date);
  return d ? `${MONTHS[d.getMonth()]} ${d.getDate()}` : date;
}

export function dayMarkerLabel(date: unknown, now: Date = new Date()): string {
  const s = typeof date === 'string' ? date : '';
  return s === localDate(now) ? 'today' : shortDate(s);
}

export function dateSeparatorLabel(date: unknown, now: Date = new Date()): string {
  const s = typeof date === 'string' ? date : '';
  if (s === localDate(now)) return 'today';
  const y = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (s === localDate(y)) return 'yesterday';
  return shortDate(s);
}
