// Rules of the focus rail: dots or counter, the delete guard, the counter's
// steps and the dot tooltip. Pure; the phone screens reuse them.

export interface FocusEntry {
  id: string;
  date?: string | null;
  page_number?: number | null;
  what_matters_now?: string | null;
  // a JSON boolean as landed, an integer in older answers: false and 0 alike
  is_open?: boolean | number | null;
  lineage_id?: string | null;
  created_at?: string | null;
  isContinuousCanonical?: boolean;
}

export const DOTS_MAX = 8;
// Timers of the delete button (ms).
export const ARM_MS = 2000;
export const PRESS_MS = 500;
export const PRESS_ARMED_MS = 3000;
export const TAP_REVEAL_MS = 4000;

export const isOpenEntry = (e: Pick<FocusEntry, 'is_open'>) => e.is_open !== false && e.is_open !== 0;

export function railMode(count: number): 'dots' | 'counter' {
  return count > DOTS_MAX ? 'counter' : 'dots';
}

/**
 * A page may be deleted only off a continuous trail, when it is not a
 * continuous trail's canonical page, is still open, and is not the only page.
 */
export function canDeleteEntry(entry: FocusEntry, focuses: readonly FocusEntry[], trailMode: string | null | undefined): boolean {
  return trailMode !== 'continuous' && entry.isContinuousCanonical !== true && isOpenEntry(entry) && focuses.length > 1;
}

export interface Counter {
  label: string;
  prevId: string | null;
  nextId: string | null;
}

export function counter(focuses: readonly FocusEntry[], currentId: string | null | undefined): Counter {
  const i = focuses.findIndex((f) => f.id === currentId);
  if (i < 0) return { label: `${focuses.length} pages`, prevId: null, nextId: null };
  return {
    label: `${i + 1} / ${focuses.length}`,
    prevId: i > 0 ? focuses[i - 1]!.id : null,
    nextId: i < focuses.length - 1 ? focuses[i + 1]!.id : null,
  };
}

const MONTHS = ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'];

/** "today", or the short month and day ("mar 5"); "" for a date that does not read. */
export function dotDate(date: string | null | undefined, today: string): string {
  if (!date) return '';
  if (date === today) return 'today';
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  const month = m ? MONTHS[Number(m[2]) - 1] : undefined;
  if (!m || !month) return '';
  return `${month} ${Number(m[3])}`;
}

/** The dot's tooltip lines, or null when there is nothing to say. */
export function dotTooltip(entry: FocusEntry, today: string): { date: string; focus: string } | null {
  const focus = (entry.what_matters_now ?? '').trim();
  if (!entry.date && focus === '') return null;
  return { date: dotDate(entry.date, today), focus };
}

export const dotLabel = (entry: FocusEntry) => {
  const focus = (entry.what_matters_now ?? '').trim();
  return focus === '' ? 'focus' : focus;
};
