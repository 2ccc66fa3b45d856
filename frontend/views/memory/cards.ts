// How memory lays its pages and pins out: page text and search snippets,
// day groups of the pages mode, the rows of the trail map and the sidebar.
import { isObject } from '../../editor/schema/json';
import { looksLikeJSON, pinDisplayTitle } from '../../editor/blocks/kinds';
import { dayMon, MONTHS, parseDate, WEEKDAYS } from './dates';
import { byNewest, pinDate, type MemoryPin, type PoolPage, type Sort, UNTRAILED } from './filters';
import { pathText, treeRows, type Trail } from './trails';

function parseDoc(doc: unknown): unknown {
  if (typeof doc !== 'string') return doc;
  if (doc.trim() === '') return null;
  try {
    return JSON.parse(doc);
  } catch {
    return null;
  }
}

/** Text of a document, day markers left out and pinned passages unless asked for. */
export function pageText(doc: unknown, withPinned = false): string {
  const root = parseDoc(doc);
  const out: string[] = [];
  const walk = (n: unknown, depth: number) => {
    if (!isObject(n) || depth > 2000) return;
    if (n.type === 'dayMarker') return;
    const attrs = isObject(n.attrs) ? n.attrs : {};
    if (!withPinned && typeof attrs.pinId === 'string' && attrs.pinId !== '') return;
    if (typeof n.text === 'string') {
      out.push(n.text);
      return;
    }
    if (Array.isArray(n.content)) {
      for (const c of n.content) walk(c, depth + 1);
      out.push('\n');
    }
  };
  walk(root, 0);
  return out.join('').replace(/\s+/g, ' ').trim();
}

export interface Snippet {
  before: string;
  match: string;
  after: string;
}

/** The first match with up to `context` characters either side, "…" where cut. */
export function searchSnippet(text: string, query: string, context = 60): Snippet | null {
  const q = query.trim();
  if (q === '') return null;
  const at = text.toLowerCase().indexOf(q.toLowerCase());
  if (at < 0) return null;
  const from = Math.max(0, at - context);
  const to = Math.min(text.length, at + q.length + context);
  return {
    before: (from > 0 ? '…' : '') + text.slice(from, at),
    match: text.slice(at, at + q.length),
    after: text.slice(at + q.length, to) + (to < text.length ? '…' : ''),
  };
}

export interface Marker {
  date: string;
  whatMatters: string;
}

/** Day markers of a stored document, newest first. */
export function dayMarkers(doc: unknown): Marker[] {
  const d = parseDoc(doc);
  if (!isObject(d) || !Array.isArray(d.content)) return [];
  const out: Marker[] = [];
  for (const n of d.content) {
    if (!isObject(n) || n.type !== 'dayMarker' || !isObject(n.attrs)) continue;
    const date = n.attrs.date;
    if (typeof date !== 'string') continue;
    out.push({ date, whatMatters: typeof n.attrs.whatMatters === 'string' ? n.attrs.whatMatters : '' });
  }
  return out.sort((a, b) => (a.date < b.date ? 1 : a.date > b.date ? -1 : 0));
}

export interface DayGroup {
  key: string;
  heading: string;
  pages: PoolPage[];
}

export function dayHeading(date: string, today: string): string {
  const d = parseDate(date);
  const year = date.slice(0, 4) !== today.slice(0, 4) ? ` ${d.getFullYear()}` : '';
  return `${WEEKDAYS[d.getDay()]} · ${d.getDate()} ${MONTHS[d.getMonth()]}${year}`;
}

/** Cards by day (in the order given); one "recently edited" group for that sort. */
export function groupByDay(pages: readonly PoolPage[], sort: Sort, today: string): DayGroup[] {
  if (pages.length === 0) return [];
  if (sort === 'updated_at') return [{ key: 'recent', heading: 'recently edited', pages: [...pages] }];
  const groups: DayGroup[] = [];
  for (const p of pages) {
    const last = groups[groups.length - 1];
    if (last && last.key === p.date) last.pages.push(p);
    else groups.push({ key: p.date, heading: dayHeading(p.date, today), pages: [p] });
  }
  return groups;
}

const cut = (s: string, max: number) => ([...s].length > max ? [...s].slice(0, max).join('') + '…' : s);

function firstTextBlock(doc: unknown): string {
  const d = parseDoc(doc);
  if (!isObject(d) || !Array.isArray(d.content)) return '';
  for (const n of d.content) {
    if (!isObject(n) || n.type === 'dayMarker') continue;
    if (isObject(n.attrs) && typeof n.attrs.pinId === 'string' && n.attrs.pinId !== '') continue;
    const t = pageText({ type: 'doc', content: [n] });
    if (t !== '') return t;
  }
  return '';
}

/** The trail map's line under a title; empty when it would repeat the title. */
export function previewLine(p: PoolPage, title: string): string {
  const first = (p.preview_lines ?? []).find((l) => typeof l === 'string' && l.trim() !== '');
  const raw = (first ?? firstTextBlock(p.content_json)).replace(/\s+/g, ' ').trim();
  if (raw === '' || raw === title) return '';
  return cut(raw, 160);
}

export function pinButtonTitle(pin: MemoryPin): string {
  const t = typeof pin.title === 'string' && !looksLikeJSON(pin.title) ? pin.title.trim() : '';
  return t !== '' ? cut(t, 60) : (pinDisplayTitle(null, pin.content, 60) ?? 'untitled pin');
}

// ---- trail map -------------------------------------------------------------

export interface MapEntry {
  page: PoolPage;
  title: string;
  untitled: boolean;
  preview: string;
  pins: MemoryPin[];
}
export interface MapGroup {
  trailId: string | null;
  /** the crumb of the group's pages; null for the chosen trail itself */
  crumb: string | null;
  pages: MapEntry[];
  loosePins: MemoryPin[];
}
export interface MapRow {
  date: string;
  groups: MapGroup[];
}

export function crumbOf(trailId: string | null | undefined, scope: string | null, trails: readonly Trail[]): string | null {
  if (trailId == null) return 'untrailed';
  if (scope !== null && scope !== UNTRAILED) {
    if (trailId === scope) return null;
    return trails.find((t) => t.id === trailId)?.name ?? null;
  }
  const path = pathText(trailId, trails);
  return path === '' ? null : path;
}

/** Dates pins by their source page when it is in the pool. */
export function mapDateOf(pool: readonly PoolPage[]): (pin: MemoryPin) => string {
  const dates = new Map(pool.map((p) => [p.id, p.date]));
  return (pin) => (pin.source_page_id ? dates.get(pin.source_page_id) : undefined) ?? pinDate(pin);
}

export function trailMapRows(
  pages: readonly PoolPage[],
  pins: readonly MemoryPin[],
  scope: string | null,
  trails: readonly Trail[],
  dateOf: (pin: MemoryPin) => string,
): MapRow[] {
  const shownIds = new Set(pages.map((p) => p.id));
  const pinsBySource = new Map<string, MemoryPin[]>();
  const loose: MemoryPin[] = [];
  for (const pin of pins) {
    if (pin.source_page_id && shownIds.has(pin.source_page_id)) {
      const l = pinsBySource.get(pin.source_page_id) ?? [];
      l.push(pin);
      pinsBySource.set(pin.source_page_id, l);
    } else loose.push(pin);
  }
  const rows = new Map<string, Map<string | null, MapGroup>>();
  const groupFor = (date: string, trailId: string | null) => {
    let row = rows.get(date);
    if (!row) rows.set(date, (row = new Map()));
    let g = row.get(trailId);
    if (!g) row.set(trailId, (g = { trailId, crumb: crumbOf(trailId, scope, trails), pages: [], loosePins: [] }));
    return g;
  };
  for (const p of [...pages].sort(byNewest('date'))) {
    const wm = (p.what_matters_now ?? '').trim();
    const title = wm === '' ? 'untitled' : wm;
    groupFor(p.date, p.lineage_id ?? null).pages.push({
      page: p,
      title,
      untitled: wm === '',
      preview: previewLine(p, title),
      pins: pinsBySource.get(p.id) ?? [],
    });
  }
  for (const pin of loose) groupFor(dateOf(pin), pin.lineage_id ?? null).loosePins.push(pin);
  const countPins = (g: MapGroup) => g.loosePins.length + g.pages.reduce((n, e) => n + e.pins.length, 0);
  const nameOf = (id: string | null) => (id === null ? '' : (trails.find((t) => t.id === id)?.name ?? ''));
  return [...rows.entries()]
    .sort(([a], [b]) => (a < b ? 1 : a > b ? -1 : 0))
    .map(([date, groups]) => ({
      date,
      groups: [...groups.values()].sort((a, b) => {
        if ((a.trailId === null) !== (b.trailId === null)) return a.trailId === null ? 1 : -1;
        if (a.pages.length !== b.pages.length) return b.pages.length - a.pages.length;
        const pa = countPins(a);
        const pb = countPins(b);
        if (pa !== pb) return pb - pa;
        return nameOf(a.trailId).localeCompare(nameOf(b.trailId));
      }),
    }));
}

// ---- pins mode -------------------------------------------------------------

export const MISSING_TRAIL = 'a trail that is no longer listed';

export interface PinGroup {
  key: string;
  label: string | null;
  pins: MemoryPin[];
}

export function pinGroups(pins: readonly MemoryPin[], scope: string | null, trails: readonly Trail[]): PinGroup[] {
  if (pins.length === 0) return [];
  if (scope !== null) return [{ key: 'scope', label: null, pins: [...pins] }];
  const listed = new Set(trails.map((t) => t.id));
  const groups: PinGroup[] = [];
  for (const t of trails) {
    const mine = pins.filter((p) => p.lineage_id === t.id);
    if (mine.length) groups.push({ key: t.id, label: t.name || MISSING_TRAIL, pins: mine });
  }
  const missing = pins.filter((p) => p.lineage_id != null && !listed.has(p.lineage_id));
  if (missing.length) groups.push({ key: 'missing', label: MISSING_TRAIL, pins: missing });
  const none = pins.filter((p) => p.lineage_id == null);
  if (none.length) groups.push({ key: 'none', label: 'no trail', pins: none });
  return groups;
}

export function pinSourceLine(pin: MemoryPin, trails: readonly Trail[]): string {
  let where: string;
  if (pin.lineage_id == null) where = 'everywhere';
  else if (!trails.some((t) => t.id === pin.lineage_id)) where = MISSING_TRAIL;
  else where = pathText(pin.lineage_id, trails);
  return `${where} · ${dayMon(pinDate(pin))}`;
}

// ---- sidebar ---------------------------------------------------------------

export interface SideRow {
  /** null = all trails */
  scope: string | null;
  name: string;
  depth: number;
  hasChildren: boolean;
  continuous: boolean;
  pages: number | null;
  pins: number;
}

export function sideLabel(r: Pick<SideRow, 'name' | 'continuous' | 'pages' | 'pins'>): string {
  const plural = (n: number, w: string) => `${n} ${w}${n === 1 ? '' : 's'}`;
  return [r.name + (r.continuous ? ', one doc' : ''), ...(r.pages === null ? [] : [plural(r.pages, 'page')]), plural(r.pins, 'pin')].join(', ');
}

export interface SideInput {
  trails: readonly Trail[];
  pool: readonly PoolPage[];
  pageCounts: ReadonlyMap<string, number>;
  pinCounts: ReadonlyMap<string | null, number>;
  query: string;
  collapsed: ReadonlySet<string>;
}

/** The rows of the trail sidebar: "all trails", the tree, "untrailed". */
export function sideRows(i: SideInput): { rows: SideRow[]; noMatch: boolean } {
  const untrailedPages = i.pool.length < 100 ? i.pool.filter((p) => p.lineage_id == null).length : null;
  let allPages: number | null = null;
  if (untrailedPages !== null) allPages = [...i.pageCounts.values()].reduce((a, b) => a + b, 0) + untrailedPages;
  const allPins = [...i.pinCounts.values()].reduce((a, b) => a + b, 0);
  const tree = treeRows(i.trails);
  let kept: typeof tree;
  const q = i.query.trim().toLowerCase();
  if (q !== '') {
    const byId = new Map(i.trails.map((t) => [t.id, t]));
    const keep = new Set<string>();
    for (const t of i.trails) {
      if (!t.name.toLowerCase().includes(q)) continue;
      for (let cur: Trail | undefined = t, n = 0; cur && !keep.has(cur.id) && n < 1000; n++) {
        keep.add(cur.id);
        cur = cur.parent_id ? byId.get(cur.parent_id) : undefined;
      }
    }
    kept = tree.filter((r) => keep.has(r.trail.id));
  } else {
    kept = [];
    let hideBelow = Infinity;
    for (const r of tree) {
      if (r.depth > hideBelow) continue;
      hideBelow = i.collapsed.has(r.trail.id) ? r.depth : Infinity;
      kept.push(r);
    }
  }
  const rows: SideRow[] = [{ scope: null, name: 'all trails', depth: 0, hasChildren: false, continuous: false, pages: allPages, pins: allPins }];
  for (const r of kept) {
    rows.push({
      scope: r.trail.id,
      name: r.trail.name,
      depth: r.depth,
      hasChildren: r.hasChildren,
      continuous: r.trail.mode === 'continuous',
      pages: i.pageCounts.get(r.trail.id) ?? 0,
      pins: i.pinCounts.get(r.trail.id) ?? 0,
    });
  }
  rows.push({ scope: UNTRAILED, name: 'untrailed', depth: 0, hasChildren: false, continuous: false, pages: untrailedPages, pins: i.pinCounts.get(null) ?? 0 });
  return { rows, noMatch: q !== '' && kept.length === 0 };
}

// ---- card and row texts ----

export function mapDay(date: string): { day: number; rest: string } {
  const d = parseDate(date);
  return { day: d.getDate(), rest: `${MONTHS[d.getMonth()]}, ${WEEKDAYS[d.getDay()]}` };
}

export function pageTitle(p: PoolPage): string {
  return (p.what_matters_now ?? '').trim() || 'untitled page';
}

export const backlinkWord = (n: number): string => `${n} backlink${n === 1 ? '' : 's'}`;
