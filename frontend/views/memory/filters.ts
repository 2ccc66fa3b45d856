// What memory shows: the page pool and the pins through scope, search,
// "pinned only" and the date window, and the lines that tell the user what
// the filters hide.
import { searchableText } from '../pins/model';
import { addDays, dayMon } from './dates';
import { coveredTrails, type Trail } from './trails';

export const POOL_CAP = 100;
export const UNTRAILED = '__untrailed__';

export type Mode = 'pages' | 'trailmap' | 'pins';
export type Sort = 'date' | 'updated_at';
/** null = all trails, UNTRAILED, or one trail id. */
export type Scope = string | null;

export type DateFilter =
  | { kind: 'all' }
  | { kind: 'today' }
  | { kind: 'thisWeek' }
  | { kind: 'thisMonth' }
  | { kind: 'specific'; date: string }
  | { kind: 'range'; from: string; to: string };

export interface PoolPage {
  id: string;
  date: string;
  page_number: number;
  what_matters_now?: string | null;
  preview_lines?: string[] | null;
  lineage_id?: string | null;
  content_json?: string | null;
  pin_count?: number | null;
  backlink_count?: number | null;
  updated_at?: string | null;
}

export interface MemoryPin {
  id: string;
  lineage_id?: string | null;
  source_page_id?: string | null;
  source_page_lineage_id?: string | null;
  object_type?: string | null;
  title?: string | null;
  content: string;
  status?: string | null;
  position?: number | null;
  auto_insert?: boolean | number | null;
  diverged?: boolean | null;
  created_at: string;
  updated_at?: string | null;
}

/** Inclusive window of dates, or null for no limit; `today` is the day memory opened. */
export function dateWindow(f: DateFilter, today: string): { from: string; to: string } | null {
  switch (f.kind) {
    case 'all':
      return null;
    case 'today':
      return { from: today, to: today };
    case 'thisWeek':
      return { from: addDays(today, -6), to: today };
    case 'thisMonth':
      // thirty days, not the calendar month
      return { from: addDays(today, -29), to: today };
    case 'specific':
      return { from: f.date, to: f.date };
    case 'range':
      return f.from <= f.to ? { from: f.from, to: f.to } : { from: f.to, to: f.from };
  }
}

export function inWindow(date: string, w: { from: string; to: string } | null): boolean {
  return !w || (date >= w.from && date <= w.to);
}

export function pinDate(pin: MemoryPin): string {
  return (pin.created_at ?? '').slice(0, 10);
}

/** Whether a page or pin with this trail lies in the scope. */
export function scopeTest(scope: Scope, trails: readonly Trail[]): (lineageId: string | null | undefined) => boolean {
  if (scope === null) return () => true;
  if (scope === UNTRAILED) return (l) => l == null;
  const covered = coveredTrails(scope, trails);
  return (l) => l != null && covered.has(l);
}

export interface Filters {
  scope: Scope;
  date: DateFilter;
  /** whether the user chose the date filter */
  dateChosen: boolean;
  sort: Sort;
  pinnedOnly: boolean;
  query: string;
}

export function initialFilters(): Filters {
  return { scope: null, date: { kind: 'thisMonth' }, dateChosen: false, sort: 'date', pinnedOnly: false, query: '' };
}

export function isSearching(f: Filters, results: readonly unknown[] | null): boolean {
  return f.query.trim() !== '' && results !== null;
}

/** The date filter in force: one the user did not choose rests while searching. */
export function effectiveDate(f: Filters, searching: boolean): DateFilter {
  return searching && !f.dateChosen ? { kind: 'all' } : f.date;
}

const sortKey = (p: PoolPage, sort: Sort) => (sort === 'date' ? p.date : (p.updated_at ?? ''));

export function byNewest(sort: Sort) {
  return (a: PoolPage, b: PoolPage) => {
    const ka = sortKey(a, sort);
    const kb = sortKey(b, sort);
    if (ka !== kb) return ka < kb ? 1 : -1;
    return b.page_number - a.page_number;
  };
}

/** The pool with the chosen day's pages that it lacks. */
export function mergePool(pool: readonly PoolPage[], dayPages: readonly PoolPage[]): PoolPage[] {
  const ids = new Set(pool.map((p) => p.id));
  return [...pool, ...dayPages.filter((p) => !ids.has(p.id))];
}

export interface PagesInput {
  pool: readonly PoolPage[];
  results: readonly PoolPage[] | null;
  filters: Filters;
  trails: readonly Trail[];
  today: string;
}

export function shownPages(i: PagesInput): { shown: PoolPage[]; total: number } {
  const searching = isSearching(i.filters, i.results);
  let base: PoolPage[];
  if (searching) {
    const byId = new Map(i.pool.map((p) => [p.id, p]));
    base = i.results!.map((r) => byId.get(r.id) ?? r);
  } else base = [...i.pool];
  base.sort(byNewest(i.filters.sort));
  const inScope = scopeTest(i.filters.scope, i.trails);
  const scoped = base.filter((p) => inScope(p.lineage_id));
  const w = dateWindow(effectiveDate(i.filters, searching), i.today);
  const shown = scoped.filter((p) => (!i.filters.pinnedOnly || (p.pin_count ?? 0) > 0) && inWindow(p.date, w));
  return { shown, total: scoped.length };
}

export interface PinsInput {
  pins: readonly MemoryPin[];
  filters: Filters;
  searching: boolean;
  trails: readonly Trail[];
  today: string;
  /** the trail map dates a pin by its source page when that page is in the pool */
  dateOf?: (pin: MemoryPin) => string;
}

export function shownPins(i: PinsInput): { shown: MemoryPin[]; total: number } {
  const inScope = scopeTest(i.filters.scope, i.trails);
  const q = i.filters.query.trim().toLowerCase();
  const matches = (p: MemoryPin) => q === '' || searchableText({ title: p.title ?? null, content: p.content }).toLowerCase().includes(q);
  const candidates = i.pins.filter((p) => inScope(p.lineage_id) && matches(p));
  const w = dateWindow(effectiveDate(i.filters, i.searching), i.today);
  const dateOf = i.dateOf ?? pinDate;
  return { shown: candidates.filter((p) => inWindow(dateOf(p), w)), total: candidates.length };
}

// ---- pills and the count line ---------------------------------------------

export type PillKey = 'trail' | 'date' | 'sort' | 'pinned';
export interface Pill {
  key: PillKey;
  label: string;
}

export function dateLabel(f: DateFilter): string | null {
  switch (f.kind) {
    case 'all':
      return null;
    case 'today':
      return 'today';
    case 'thisWeek':
      return 'this week';
    case 'thisMonth':
      return 'this month';
    case 'specific':
      return dayMon(f.date);
    case 'range':
      return `${dayMon(f.from)} – ${dayMon(f.to)}`;
  }
}

export function scopeLabel(scope: Scope, trails: readonly Trail[]): string | null {
  if (scope === null) return null;
  if (scope === UNTRAILED) return 'untrailed';
  return trails.find((t) => t.id === scope)?.name ?? 'trail';
}

const PILLS_OF: Record<Mode, PillKey[]> = {
  pages: ['trail', 'date', 'sort', 'pinned'],
  trailmap: ['trail', 'date', 'pinned'],
  pins: ['trail', 'date'],
};

export function activePills(mode: Mode, f: Filters, searching: boolean, trails: readonly Trail[]): Pill[] {
  const out: Pill[] = [];
  for (const key of PILLS_OF[mode]) {
    let label: string | null = null;
    if (key === 'trail') label = scopeLabel(f.scope, trails);
    else if (key === 'date') label = dateLabel(effectiveDate(f, searching));
    else if (key === 'sort') label = f.sort === 'date' ? null : 'recently edited';
    else if (key === 'pinned') label = f.pinnedOnly ? 'pinned only' : null;
    if (label !== null) out.push({ key, label });
  }
  return out;
}

/** What removing a pill does to the filters. */
export function removePill(f: Filters, key: PillKey): Filters {
  switch (key) {
    case 'trail':
      return { ...f, scope: null };
    case 'date':
      return { ...f, date: { kind: 'all' }, dateChosen: true };
    case 'sort':
      return { ...f, sort: 'date' };
    case 'pinned':
      return { ...f, pinnedOnly: false };
  }
}

/** "show everything" and "clear all filters". */
export function everything(f: Filters): Filters {
  return { ...f, scope: null, date: { kind: 'all' }, dateChosen: true, sort: 'date', pinnedOnly: false, query: '' };
}

function joinAnd(parts: string[]): string {
  if (parts.length <= 1) return parts.join('');
  return `${parts.slice(0, -1).join(', ')} and ${parts[parts.length - 1]}`;
}

export interface CountInput {
  mode: Mode;
  shown: number;
  total: number;
  pills: readonly Pill[];
  searching: boolean;
  /** the pool as read, before a chosen day's pages join it */
  poolSize: number;
  scope: Scope;
  /** the sum of the page counts of the scope's trails */
  scopePageCount: number;
}

export function countLine(c: CountInput): string {
  const unit = c.mode === 'pins' ? 'pin' : 'page';
  const plural = (n: number) => (n === 1 ? unit : `${unit}s`);
  const hiding = c.pills.filter((p) => p.key === 'date' || p.key === 'pinned');
  let line: string;
  if (c.total > c.shown && hiding.length > 0) {
    const labels = joinAnd(hiding.map((p) => `"${p.label}"`));
    line = `${c.shown} of ${c.total} ${plural(c.total)} · ${c.total - c.shown} hidden by ${labels}`;
  } else line = `${c.shown} ${plural(c.shown)}`;
  const trailScope = c.scope !== null && c.scope !== UNTRAILED;
  if (c.mode !== 'pins' && !c.searching && c.poolSize >= POOL_CAP && trailScope && c.scopePageCount > c.total) {
    line += `${line.includes(' · ') ? ' · ' : ' '}from the newest ${POOL_CAP} · ${c.scopePageCount} on this trail`;
  }
  return line;
}

/** The sum of the page counts of the trails a trail scope covers. */
export function scopePageCount(scope: Scope, trails: readonly Trail[], counts: ReadonlyMap<string, number>): number {
  if (scope === null || scope === UNTRAILED) return 0;
  let n = 0;
  for (const id of coveredTrails(scope, trails)) n += counts.get(id) ?? 0;
  return n;
}

/** The number on the "filters" chip. */
export function filterCount(f: Filters): number {
  return (f.scope !== null ? 1 : 0) + (f.pinnedOnly ? 1 : 0);
}

/** Whether anything narrows what memory shows (for the empty texts). */
export function anyFilter(f: Filters): boolean {
  return f.query.trim() !== '' || f.scope !== null || f.pinnedOnly || f.sort !== 'date' || f.date.kind !== 'all';
}
