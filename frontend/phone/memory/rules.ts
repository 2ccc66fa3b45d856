// What the phone's memory tab shows. The desktop memory rules do the
// windows, scopes, pills and count line; the phone keeps a chosen date in
// force while searching, has no "on page" pill and no "from the newest"
// suffix, and counts scopes on the trail scope sheet.
import { searchableText } from '../../views/pins/model';
import {
  activePills,
  countLine,
  dateLabel,
  dateWindow,
  inWindow,
  POOL_CAP,
  scopeLabel,
  scopeTest,
  UNTRAILED,
  type DateFilter,
  type MemoryPin,
  type Mode,
  type Pill,
  type PoolPage,
  type Scope,
  type Sort,
} from '../../views/memory/filters';
import { addDays, dayLabel, isDate, MONTH_NAMES, parseDate } from '../../views/memory/dates';
import { coveredTrails, treeRows, type Trail } from '../../views/memory/trails';
import { isContinuous, PATH_SEPARATOR, trailPath } from '../../views/rail/trails';
import { cut } from '../../views/pins/model';
import { failureCode } from '../../shell/call';
import type { LocalFailureCode } from '../../shell/commands.gen';

export { UNTRAILED, type Mode, type Sort, type Scope, type PoolPage, type MemoryPin };

export type Range = 'all' | 'today' | 'thisWeek' | 'thisMonth';

export interface MemoryFilters {
  mode: Mode;
  range: Range;
  day: string | null;
  sort: Sort;
  pinnedOnly: boolean;
  query: string;
  scope: Scope;
}

export const initialMemory = (): MemoryFilters => ({
  mode: 'trailmap',
  range: 'all',
  day: null,
  sort: 'date',
  pinnedOnly: false,
  query: '',
  scope: null,
});

export function dateFilterOf(f: Pick<MemoryFilters, 'range' | 'day'>): DateFilter {
  return f.day !== null ? { kind: 'specific', date: f.day } : { kind: f.range };
}

export function activeFilterCount(f: MemoryFilters): number {
  return (dateFilterOf(f).kind !== 'all' ? 1 : 0) + (f.sort !== 'date' ? 1 : 0) + (f.pinnedOnly ? 1 : 0);
}

/** Pool, search results and the chosen day's pages, first occurrence kept. */
export function candidatePages(
  pool: readonly PoolPage[],
  results: readonly PoolPage[],
  dayPages: readonly PoolPage[],
): PoolPage[] {
  const seen = new Set<string>();
  const out: PoolPage[] = [];
  for (const p of [...pool, ...results, ...dayPages]) {
    if (seen.has(p.id)) continue;
    seen.add(p.id);
    out.push(p);
  }
  return out;
}

export interface MemoryData {
  pool: readonly PoolPage[];
  results: readonly PoolPage[];
  // null while no search is in force
  matching: ReadonlySet<string> | null;
  dayPages: readonly PoolPage[];
  pins: readonly MemoryPin[];
  trails: readonly Trail[];
  today: string;
}

interface PageSteps {
  date: boolean;
  pinned: boolean;
}

function filterPages(d: MemoryData, f: MemoryFilters, steps: PageSteps): PoolPage[] {
  const inScope = scopeTest(f.scope, d.trails);
  const w = steps.date ? dateWindow(dateFilterOf(f), d.today) : null;
  return candidatePages(d.pool, d.results, d.dayPages).filter(
    (p) =>
      inScope(p.lineage_id) &&
      inWindow(p.date, w) &&
      (!steps.pinned || !f.pinnedOnly || (p.pin_count ?? 0) > 0) &&
      (d.matching === null || d.matching.has(p.id)),
  );
}

/** The pages shown, and the total the count line compares them with (no date filter, no pinned only). */
export function memoryPages(d: MemoryData, f: MemoryFilters): { shown: PoolPage[]; total: number } {
  return {
    shown: filterPages(d, f, { date: true, pinned: true }),
    total: filterPages(d, f, { date: false, pinned: false }).length,
  };
}

/** A pin's date: its source page's date when that page is known, else the day it was kept. */
export function pinDateIn(pages: readonly PoolPage[]): (pin: MemoryPin) => string {
  const byId = new Map(pages.map((p) => [p.id, p.date]));
  return (pin) => (pin.source_page_id ? byId.get(pin.source_page_id) : undefined) ?? (pin.created_at ?? '').slice(0, 10);
}

export function memoryPins(d: MemoryData, f: MemoryFilters): { shown: MemoryPin[]; total: number } {
  const inScope = scopeTest(f.scope, d.trails);
  const q = f.query.trim().toLowerCase();
  const dateOf = pinDateIn(candidatePages(d.pool, d.results, d.dayPages));
  const candidates = d.pins.filter(
    (p) => inScope(p.lineage_id) && (q === '' || searchableText({ title: p.title ?? null, content: p.content }).toLowerCase().includes(q)),
  );
  const w = dateWindow(dateFilterOf(f), d.today);
  return { shown: candidates.filter((p) => inWindow(dateOf(p), w)), total: candidates.length };
}

/** The desktop pills for the mode; the phone has no "on page" pill and its date pill stays while searching. */
export function memoryPills(f: MemoryFilters, trails: readonly Trail[]): Pill[] {
  return activePills(
    f.mode,
    { scope: f.scope, date: dateFilterOf(f), dateChosen: true, sort: f.sort, pinnedOnly: f.pinnedOnly, query: f.query },
    false,
    trails,
  );
}

export function memoryCountLine(f: MemoryFilters, shown: number, total: number, trails: readonly Trail[]): string {
  // poolSize 0: the phone never adds the "from the newest" suffix
  return countLine({
    mode: f.mode,
    shown,
    total,
    pills: memoryPills(f, trails),
    searching: f.query.trim() !== '',
    poolSize: 0,
    scope: f.scope,
    scopePageCount: 0,
  });
}

export type PillKey = Pill['key'];

export function removeMemoryPill(f: MemoryFilters, key: PillKey): MemoryFilters {
  switch (key) {
    case 'trail':
      return { ...f, scope: null };
    case 'date':
      return { ...f, range: 'all', day: null };
    case 'sort':
      return { ...f, sort: 'date' };
    case 'pinned':
      return { ...f, pinnedOnly: false };
  }
}

export const showEverything = (f: MemoryFilters): MemoryFilters => ({
  ...f,
  scope: null,
  range: 'all',
  day: null,
  sort: 'date',
  pinnedOnly: false,
  query: '',
});

export const clearFilters = (f: MemoryFilters): MemoryFilters => ({ ...f, range: 'all', day: null, pinnedOnly: false, sort: 'date' });

const RANGE_LABEL: Record<Exclude<Range, 'all'>, string> = { today: 'today', thisWeek: 'this week', thisMonth: 'this month' };

/** "work · “rain” · 5 mar · edited · pinned only" under "nothing matches". */
export function filterDescription(f: MemoryFilters, trails: readonly Trail[], today: string): string {
  const parts: string[] = [];
  const trail = scopeLabel(f.scope, trails);
  if (trail !== null) parts.push(trail);
  const q = f.query.trim();
  if (q !== '') parts.push(`“${q}”`);
  if (f.day !== null) parts.push(dayLabel(f.day, today));
  else if (f.range !== 'all') parts.push(RANGE_LABEL[f.range]);
  if (f.sort === 'updated_at') parts.push('edited');
  if (f.pinnedOnly) parts.push('pinned only');
  return parts.join(' · ');
}

/** The scope button: "trails", "untrailed" or the trail's name cut to 18. */
export function scopeButtonLabel(scope: Scope, trails: readonly Trail[]): string {
  const label = scopeLabel(scope, trails) ?? 'trails';
  return [...label].length > 18 ? cut(label, 17) : label;
}

export const dateRangeLabel = (f: DateFilter) => dateLabel(f);

// ---- the trail scope sheet --------------------------------------------------

const count = (n: number, unit: string) => `${n} ${n === 1 ? unit : `${unit}s`}`;

export interface ScopeCounts {
  // null until loaded
  pages: ReadonlyMap<string, number> | null;
  // keyed by trail id, null for pins without a trail
  pins: ReadonlyMap<string | null, number> | null;
}

export interface ScopeRow {
  scope: Scope;
  label: string;
  depth: number;
  value: string;
  detail: string;
  chosen: boolean;
}

export interface ScopeSheet {
  rows: ScopeRow[];
  noMatch: boolean;
}

function trailsMatching(trails: readonly Trail[], query: string) {
  const rows = treeRows(trails);
  const q = query.trim().toLowerCase();
  if (q === '') return rows;
  const keep = new Set<string>();
  for (const r of rows) {
    if (!r.trail.name.toLowerCase().includes(q)) continue;
    keep.add(r.trail.id);
    for (const a of r.ancestors) keep.add(a);
  }
  return rows.filter((r) => keep.has(r.trail.id));
}

export function scopeSheet(
  scope: Scope,
  query: string,
  trails: readonly Trail[],
  pool: readonly PoolPage[],
  counts: ScopeCounts,
): ScopeSheet {
  // the pool holds only the newest pages: at the cap its untrailed pages are not all of them
  const countable = pool.length < POOL_CAP;
  const untrailedPages = pool.filter((p) => p.lineage_id == null).length;
  let allValue = '';
  let untrailedValue = '';
  if (counts.pages && counts.pins) {
    let pages = untrailedPages;
    for (const n of counts.pages.values()) pages += n;
    let pins = 0;
    for (const n of counts.pins.values()) pins += n;
    allValue = countable ? `${count(pages, 'page')} · ${count(pins, 'pin')}` : count(pins, 'pin');
    const loose = counts.pins.get(null) ?? 0;
    untrailedValue = countable ? `${count(untrailedPages, 'page')} · ${count(loose, 'pin')}` : count(loose, 'pin');
  }
  const rows: ScopeRow[] = [
    { scope: null, label: 'all trails', depth: 0, value: allValue, detail: scope === null ? 'showing' : '', chosen: scope === null },
    {
      scope: UNTRAILED,
      label: 'untrailed',
      depth: 0,
      value: untrailedValue,
      detail: scope === UNTRAILED ? 'showing' : '',
      chosen: scope === UNTRAILED,
    },
  ];
  const matching = trailsMatching(trails, query);
  for (const r of matching) {
    const t = r.trail;
    const value =
      counts.pages && counts.pins ? `${count(counts.pages.get(t.id) ?? 0, 'page')} · ${count(counts.pins.get(t.id) ?? 0, 'pin')}` : '';
    const detail: string[] = [];
    if (scope === t.id) detail.push('showing');
    if (r.ancestors.length) detail.push(trailPath(r.ancestors[r.ancestors.length - 1], trails));
    if (isContinuous(t)) detail.push('one doc');
    rows.push({ scope: t.id, label: t.name, depth: r.depth, value, detail: detail.join(' · '), chosen: scope === t.id });
  }
  return { rows, noMatch: query.trim() !== '' && matching.length === 0 };
}

// ---- the trail screen -------------------------------------------------------

export const normaliseName = (s: string) => s.replace(/\s+/g, ' ').trim();

export type RenameOutcome =
  | { kind: 'revert' }
  | { kind: 'same' }
  | { kind: 'clash'; error: string }
  | { kind: 'send'; name: string };

/** What committing the typed name does; a clash in any letter case never reaches the command. */
export function renameOutcome(id: string, typed: string, trails: readonly Trail[]): RenameOutcome {
  const current = trails.find((t) => t.id === id)?.name ?? '';
  const name = normaliseName(typed);
  if (name === '') return { kind: 'revert' };
  if (name === current) return { kind: 'same' };
  const lower = name.toLowerCase();
  if (trails.some((t) => t.id !== id && t.name.toLowerCase() === lower)) return { kind: 'clash', error: `a trail named “${name}” already exists` };
  return { kind: 'send', name };
}

const CODE_TEXT: Partial<Record<LocalFailureCode, string>> = {
  lineage_name_empty: 'name cannot be empty',
  lineage_not_found: 'trail no longer exists',
  parent_not_found: 'target trail no longer exists',
  cannot_self_parent: 'cannot move under itself',
  cannot_move_under_descendant: 'cannot move under its own descendant',
};

export function trailScreenError(err: unknown, name: string): string {
  const code = failureCode(err);
  if (code === 'lineage_name_taken') return `a trail named “${name}” already exists`;
  return (code !== null && CODE_TEXT[code as LocalFailureCode]) || 'that did not save. try it again.';
}

export interface MoveRow {
  target: string | null;
  label: string;
  value: string;
  pressable: boolean;
}

/** "top level", then every trail outside the moved trail's own subtree, in tree order. */
export function moveRows(id: string, trails: readonly Trail[]): MoveRow[] {
  const parent = trails.find((t) => t.id === id)?.parent_id ?? null;
  const own = coveredTrails(id, trails);
  const rows: MoveRow[] = [{ target: null, label: 'top level', value: parent === null ? 'now' : '', pressable: parent !== null }];
  for (const r of treeRows(trails)) {
    if (own.has(r.trail.id)) continue;
    const isParent = r.trail.id === parent;
    const path = r.ancestors.length ? trailPath(r.ancestors[r.ancestors.length - 1], trails) : '';
    rows.push({ target: r.trail.id, label: cut(r.trail.name, 36), value: isParent ? 'now' : path, pressable: !isParent });
  }
  return rows;
}

export function parentValue(id: string, trails: readonly Trail[]): string {
  const parentId = trails.find((t) => t.id === id)?.parent_id ?? null;
  const parent = parentId ? trails.find((t) => t.id === parentId) : undefined;
  return parent ? cut(parent.name, 36) : 'top level';
}

export function deleteNote(id: string, trails: readonly Trail[]): string {
  const parentId = trails.find((t) => t.id === id)?.parent_id ?? null;
  const parent = parentId ? trails.find((t) => t.id === parentId) : undefined;
  if (parent) return `its pages stay in memory, on no trail. the trails inside it and its pins move to “${cut(parent.name, 36)}”.`;
  return 'its pages stay in memory, on no trail. the trails inside it move to the top level, and its pins to no trail.';
}

/** The list after a delete: the trail leaves and its children take its parent. */
export function afterDelete(id: string, trails: readonly Trail[]): Trail[] {
  const parent = trails.find((t) => t.id === id)?.parent_id ?? null;
  return trails.filter((t) => t.id !== id).map((t) => (t.parent_id === id ? { ...t, parent_id: parent } : t));
}

export { PATH_SEPARATOR };

// ---- dates on the reading and pin screens ----------------------------------

const WEEKDAY_NAMES = ['sunday', 'monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday'];

/** "today", "yesterday", a weekday name for the five days before, else "5 mar" ("5 mar 2024" in other years). */
export function readingDate(date: string, today: string): string {
  if (!isDate(date)) return date;
  if (date === today) return 'today';
  if (date === addDays(today, -1)) return 'yesterday';
  if (date < addDays(today, -1) && date >= addDays(today, -6)) return WEEKDAY_NAMES[parseDate(date).getDay()]!;
  const label = dayLabel(date, today);
  return date.slice(0, 4) === today.slice(0, 4) ? label : `${label} ${date.slice(0, 4)}`;
}

export { MONTH_NAMES };

export interface ReadingFacts {
  trailName: string | null;
  date: string;
  // the date part of updated_at, when known
  edited: string | null;
  today: string;
}

export function readingProvenance(r: ReadingFacts): string {
  const parts = [r.trailName ?? 'not on a trail', `written ${readingDate(r.date, r.today)}`];
  if (r.edited && r.edited !== r.date) parts.push(`edited ${readingDate(r.edited, r.today)}`);
  return parts.join(' · ');
}
