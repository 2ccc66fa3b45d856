// The page view's rules, apart from the component: which page may be
// written, the earlier-day line, the focus list and its order, where
// previous and next lead, what a trail choice does, and the docking sums.
import type { NodeJSON } from '../../editor/schema/json';
import { isObject } from '../../editor/schema/json';
import { parseFragment } from '../../editor/blocks/kinds';
import { touchesPages, type Changes } from '../../shell/journal/rules';
import type { TrailRow } from '../../shell/commands';

// ---- dates ----

export function localDateOf(d: Date): string {
  const y = d.getFullYear();
  const m = String(d.getMonth() + 1).padStart(2, '0');
  const day = String(d.getDate()).padStart(2, '0');
  return `${y}-${m}-${day}`;
}

export function addDays(date: string, n: number): string {
  const [y, m, d] = date.split('-').map(Number);
  return localDateOf(new Date(y!, m! - 1, d! + n));
}

const MONTHS = ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'];

export function dayLabel(date: string, today: string): string {
  if (date === today) return 'today';
  if (date === addDays(today, -1)) return 'yesterday';
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!m) return date;
  return `${Number(m[3])} ${MONTHS[Number(m[2]) - 1] ?? ''}`.trim();
}

const LONG_MONTHS = ['january', 'february', 'march', 'april', 'may', 'june', 'july', 'august', 'september', 'october', 'november', 'december'];
const WEEKDAYS = ['sunday', 'monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday'];

// The page's heading for a screen reader: its whole date, then which page
// of the day it is when the day has more than one.
export function pageHeading(date: string, pageNumber: number, totalPages: number): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  const day = m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : null;
  const when = day && !Number.isNaN(day.getTime()) ? `${WEEKDAYS[day.getDay()]} ${day.getDate()} ${LONG_MONTHS[day.getMonth()]} ${day.getFullYear()}` : date;
  return totalPages > 1 ? `${when}, page ${pageNumber} of ${totalPages}` : when;
}

// The header's one pill while the on-screen keyboard is open at phone
// width: the day, then the trail's name when the page is on one.
export function keyboardHeader(shownDate: string, today: string, trailName: string | null): string {
  const day = dayLabel(shownDate, today);
  return trailName ? `${day} · ${trailName}` : day;
}

// ---- pages ----

export interface ShownPage {
  id: string;
  date: string | null;
  page_number?: number | null;
  is_open?: unknown;
  what_matters_now?: string | null;
  lineage_id?: string | null;
  created_at?: string | null;
}

// Stored as a boolean by some versions and as an integer by others.
export const isOpen = (v: unknown): boolean => !(v === false || v === 0 || v === '0');

export interface WriteFacts {
  page: ShownPage | null;
  today: string;
  todayPageId: string | null;
  continuous: boolean;
  editEarlier: boolean;
}

export function isReadOnly(f: WriteFacts): boolean {
  const p = f.page;
  if (!p) return true;
  if (!isOpen(p.is_open)) return true;
  if (f.continuous || !p.date) return false;
  if (p.date === f.today || isTodaysPage(f)) return false;
  return !f.editEarlier;
}

// The page `get_or_create_today` last answered, while its day lasts.
function isTodaysPage(f: WriteFacts): boolean {
  return !!f.page && f.page.id === f.todayPageId && !!f.page.date && f.page.date >= f.today;
}

export function isWritable(f: WriteFacts): boolean {
  if (!f.page) return false;
  return (!!f.page.date || f.continuous) && !isReadOnly(f);
}

export interface EarlierMark {
  kind: 'done' | 'editing' | 'readonly';
  text: string;
  choices: { id: 'today' | 'allow'; label: string }[];
}

export function earlierMark(f: WriteFacts): EarlierMark | null {
  const p = f.page;
  if (!p) return null;
  if (!isOpen(p.is_open)) return { kind: 'done', text: "this page is done. write on today's page.", choices: [{ id: 'today', label: 'write today' }] };
  if (!p.date || f.continuous || isTodaysPage(f) || p.date === f.today) return null;
  if (f.editEarlier) return { kind: 'editing', text: 'editing ' + dayLabel(p.date, f.today), choices: [{ id: 'today', label: 'today' }] };
  return {
    kind: 'readonly',
    text: 'an earlier day — read only.',
    choices: [
      { id: 'today', label: 'write today' },
      { id: 'allow', label: 'edit earlier pages' },
    ],
  };
}

export function pageLink(kind: string, id: string | null | undefined): string | null {
  if ((kind !== 'page' && kind !== 'pin') || !id) return null;
  return `quorvel://${kind}/${encodeURIComponent(id)}`;
}

// The words of a page: depth first, day markers left out and, unless asked
// for, pinned passages too; every block ends a line.
export function pageText(doc: unknown, withPinned = false): string {
  const root = parseFragment(doc);
  if (!root) return '';
  let out = '';
  const walk = (n: NodeJSON) => {
    if (!isObject(n) || n.type === 'dayMarker') return;
    if (!withPinned && n.attrs && n.attrs.pinId) return;
    if (typeof n.text === 'string') out += n.text;
    if (Array.isArray(n.content)) {
      n.content.forEach(walk);
      out += '\n';
    }
  };
  (Array.isArray(root) ? root : [root]).forEach(walk);
  return out.replace(/\s+/g, ' ').trim();
}

// Whether a page holds anything a join must keep: words, an image, a file,
// a chart, a table, a rule or a reference.
const CONTENT_NODES = new Set(['localImage', 'attachment', 'chart', 'table', 'horizontalRule', 'pageRef', 'pinRef']);
export function holdsContent(doc: unknown): boolean {
  const root = parseFragment(doc);
  if (!root) return false;
  const walk = (n: unknown): boolean => {
    if (!isObject(n)) return false;
    const node = n as unknown as NodeJSON;
    if (typeof node.type === 'string' && CONTENT_NODES.has(node.type)) return true;
    if (typeof node.text === 'string' && node.text.trim() !== '') return true;
    return Array.isArray(node.content) && node.content.some(walk);
  };
  return (Array.isArray(root) ? root : [root]).some(walk);
}

// ---- trails ----

// A page's trail as the view shows it: a trail it cannot find reads as no
// name, and only "continuous" is continuous.
export function trailFacts(trails: readonly TrailRow[], lineageId: string | null | undefined): { name: string; mode: 'discrete' | 'continuous' } {
  const t = lineageId ? trails.find((x) => x.id === lineageId) : undefined;
  return { name: t?.name ?? '', mode: t?.mode === 'continuous' ? 'continuous' : 'discrete' };
}

// A mention row of a continuous trail's page opens the trail's living document.
export const opensCanonical = (row: { lineage_id: string | null; lineage_mode?: string | null }): boolean => !!row.lineage_id && row.lineage_mode === 'continuous';

// ---- focus list ----

export interface FocusEntry {
  id: string;
  date: string;
  page_number: number;
  what_matters_now: string | null;
  // a JSON boolean as landed, an integer in older answers
  is_open: boolean | number | null;
  lineage_id: string | null;
  created_at: string;
  isContinuousCanonical?: boolean;
}

// Pages the view joined into as a trail's living document sort by the
// moment of the join, for as long as the front end runs.
export const joinStamps = new Map<string, number>();

export function stampJoin(pageId: string, now = Date.now(), stamps = joinStamps): void {
  stamps.set(pageId, now);
}

export function focusKey(e: { id: string; created_at?: string | null }, stamps: ReadonlyMap<string, number> = joinStamps): number {
  const s = stamps.get(e.id);
  if (s !== undefined) return s;
  const t = Date.parse(e.created_at ?? '');
  return Number.isFinite(t) ? t : 0;
}

export function sortFocusList<T extends { id: string; created_at?: string | null }>(list: readonly T[], stamps: ReadonlyMap<string, number> = joinStamps): T[] {
  return list
    .map((e, i) => ({ e, i, k: focusKey(e, stamps) }))
    .sort((a, b) => a.k - b.k || a.i - b.i)
    .map((x) => x.e);
}

export function entryOf(p: ShownPage, date: string, canonical: boolean): FocusEntry {
  return {
    id: p.id,
    date,
    page_number: typeof p.page_number === 'number' ? p.page_number : 1,
    what_matters_now: p.what_matters_now ?? null,
    is_open: isOpen(p.is_open),
    lineage_id: p.lineage_id ?? null,
    created_at: p.created_at ?? '',
    ...(canonical ? { isContinuousCanonical: true } : {}),
  };
}

export interface FocusSources {
  listed: readonly FocusEntry[];
  // every continuous trail's canonical page with its document
  canonicals: readonly { page: ShownPage; content_json: unknown }[];
  shownDate: string;
  current: ShownPage | null;
  continuous: boolean;
}

export function buildFocusList(s: FocusSources, stamps: ReadonlyMap<string, number> = joinStamps): FocusEntry[] {
  const out = [...s.listed];
  const has = (id: string) => out.some((e) => e.id === id);
  const marked = s.canonicals
    .filter((c) => dayMarkerDates(c.content_json).includes(s.shownDate))
    .sort((a, b) => ((a.page.created_at ?? '') < (b.page.created_at ?? '') ? -1 : (a.page.created_at ?? '') > (b.page.created_at ?? '') ? 1 : 0));
  for (const c of marked) if (!has(c.page.id)) out.push(entryOf(c.page, s.shownDate, true));
  if (s.current && s.continuous && !has(s.current.id)) out.push(entryOf(s.current, s.shownDate, true));
  return sortFocusList(out, stamps);
}

// Dates of the top-level day markers of a document.
export function dayMarkerDates(doc: unknown): string[] {
  const d = parseFragment(doc);
  if (!d || Array.isArray(d)) return [];
  return (d.content ?? []).filter((n) => isObject(n) && n.type === 'dayMarker' && typeof n.attrs?.date === 'string').map((n) => n.attrs!.date as string);
}

// The list after the shown page's focus line was saved: its entry takes
// the text, or the page joins the list with it.
export function withFocusText(list: readonly FocusEntry[], page: ShownPage, text: string, shownDate: string, continuous: boolean): FocusEntry[] {
  const i = list.findIndex((e) => e.id === page.id);
  if (i < 0) return [...list, entryOf({ ...page, what_matters_now: text }, shownDate, continuous)];
  const out = [...list];
  out[i] = { ...out[i]!, what_matters_now: text };
  return out;
}

export const isAtLast = (list: readonly { id: string }[], page: { id: string } | null): boolean => !!page && list.length > 0 && list[list.length - 1]!.id === page.id;

export function pageOrdinal(list: readonly { id: string }[], page: ShownPage | null): number {
  if (!page) return 1;
  const i = list.findIndex((e) => e.id === page.id);
  if (i >= 0) return i + 1;
  return typeof page.page_number === 'number' && page.page_number > 0 ? page.page_number : 1;
}

export type Step<T> = { open: T; direction: 1 | -1 } | { create: true } | null;

// Where previous/next lead inside the shown date. Only the keyboard and the
// navigator's button may create, and only on today.
export function navStep<T extends { id: string }>(
  list: readonly T[],
  currentId: string | null,
  dir: 'prev' | 'next',
  o: { mayCreate: boolean; shownDate: string; today: string },
): Step<T> {
  if (!currentId) return null;
  const i = list.findIndex((e) => e.id === currentId);
  if (dir === 'prev') return i > 0 ? { open: list[i - 1]!, direction: -1 } : null;
  if (i >= 0 && i < list.length - 1) return { open: list[i + 1]!, direction: 1 };
  return o.mayCreate && o.shownDate === o.today ? { create: true } : null;
}

export function slideDirection(list: readonly { id: string }[], currentId: string | null, targetId: string): 1 | -1 {
  const cur = list.findIndex((e) => e.id === currentId);
  const to = list.findIndex((e) => e.id === targetId);
  return to >= 0 && cur >= 0 && to < cur ? -1 : 1;
}

// Choosing a date: its first page, a new one on today, else a warning.
export function dateChoice<T extends { page_number: number }>(pages: readonly T[], date: string, today: string): { open: T } | { create: true } | { warn: string } {
  if (pages.length) return { open: [...pages].sort((a, b) => a.page_number - b.page_number)[0]! };
  if (date === today) return { create: true };
  return { warn: 'nothing written this day' };
}

// ---- the date check ----

export interface DayTurn {
  today: string;
  prompt: boolean;
}

// Null while the day is the same; else the new today, and whether the
// shown page belongs to the day that just ended.
export function dayTurn(remembered: string, now: string, shownDate: string | null): DayTurn | null {
  if (now === remembered) return null;
  return { today: now, prompt: shownDate === remembered };
}

// ---- trail change ----

export const WARN = {
  unlinkContinuous: "can't unlink a continuous trail's living doc",
  unlinkFailed: "couldn't unlink this page",
  firstPage: 'write a new page first to start a continuous trail',
  attachFailed: "couldn't attach this page to the trail",
  mergeFailed: "couldn't merge this page into the trail",
  moveContinuous: "can't move a continuous trail's living doc",
  moveFailed: "couldn't move this page to that trail",
  pageGone: 'that page no longer exists',
  openFailed: "couldn't open that page",
  nothingWritten: 'nothing written this day',
} as const;

export const trailWarning = (what: 'create' | 'open' | 'link' | 'navigate', name: string): string =>
  ({ create: "couldn't create ", open: "couldn't open page on ", link: "couldn't link page to ", navigate: "couldn't navigate to " })[what] + `"${name}"`;

export type TrailPlan =
  | { do: 'refuse'; warn: string }
  | { do: 'unlink' }
  | { do: 'readCanonical' }
  | { do: 'moveDiscrete'; carryForward: boolean };

// The first step of a trail choice, before the canonical page is known.
export function trailChoice(chosen: { id: string | null; mode: string | null }, from: { continuous: boolean; lineageId: string | null }): TrailPlan {
  if (!chosen.id) return from.continuous ? { do: 'refuse', warn: WARN.unlinkContinuous } : { do: 'unlink' };
  if (chosen.mode === 'continuous') return { do: 'readCanonical' };
  if (from.continuous) return { do: 'refuse', warn: WARN.moveContinuous };
  return { do: 'moveDiscrete', carryForward: !from.lineageId };
}

export type JoinPlan =
  | { do: 'refuse'; warn: string }
  | { do: 'start' } // this page becomes the canonical page
  | { do: 'already' }
  | { do: 'switch' } // from another continuous trail: show its canonical page
  | { do: 'merge' }
  | { do: 'absorb'; deleteSource: boolean };

// Joining a continuous trail once its canonical page (or none) is known. A
// page is deleted only when it holds nothing.
export function joinPlan(o: { canonicalId: string | null; shownId: string; fromContinuous: boolean; shownDoc: unknown }): JoinPlan {
  if (!o.canonicalId) return o.fromContinuous ? { do: 'refuse', warn: WARN.firstPage } : { do: 'start' };
  if (o.canonicalId === o.shownId) return { do: 'already' };
  if (o.fromContinuous) return { do: 'switch' };
  if (holdsContent(o.shownDoc)) return { do: 'merge' };
  return { do: 'absorb', deleteSource: true };
}

// ---- document pieces ----

export function captureParagraphs(text: string): NodeJSON[] {
  return text
    .split(/\r?\n/)
    .map((l) => l.replace(/\s+$/u, ''))
    .filter((l) => l.trim() !== '')
    .map((l) => ({ type: 'paragraph', content: [{ type: 'text', text: l }] }));
}

function stripIds(n: NodeJSON): NodeJSON {
  const out: NodeJSON = { ...n };
  if (n.attrs) {
    const attrs = { ...n.attrs };
    delete attrs.blockId;
    if (n.type !== 'pinRef') delete attrs.pinId;
    out.attrs = attrs;
  }
  if (Array.isArray(n.content)) out.content = n.content.map(stripIds);
  return out;
}

// Blocks whose title a carried pin's title may fill.
const TITLED = new Set(['list', 'blockquote', 'qaBlock', 'recipeBlock', 'decisionBlock', 'table', 'chart', 'codeBlock']);

// Pins carried onto a page that joins a trail, as document nodes.
export function carryForwardNodes(pins: readonly { id: string; title?: string | null; content?: unknown }[]): NodeJSON[] {
  const seen = new Set<string>();
  const out: NodeJSON[] = [];
  for (const pin of pins) {
    if (seen.has(pin.id)) continue;
    seen.add(pin.id);
    const parsed = typeof pin.content === 'string' ? parseFragment(pin.content) : isObject(pin.content) ? (pin.content as unknown as NodeJSON) : null;
    let nodes: NodeJSON[];
    if (!parsed) {
      const text = typeof pin.content === 'string' ? pin.content : '';
      nodes = text.trim() ? [{ type: 'paragraph', content: [{ type: 'text', text }] }] : [];
    } else if (Array.isArray(parsed)) nodes = parsed;
    else if (parsed.type === 'doc') nodes = parsed.content ?? [];
    else nodes = [parsed];
    nodes = nodes.filter(isObject).map(stripIds);
    const title = (pin.title ?? '').trim();
    if (title) {
      const i = nodes.findIndex((n) => TITLED.has(n.type));
      if (i >= 0) {
        const held = nodes[i]!.attrs?.blockTitle;
        if (typeof held !== 'string' || !held.trim()) nodes[i] = { ...nodes[i]!, attrs: { ...(nodes[i]!.attrs ?? {}), blockTitle: pin.title } };
      } else {
        nodes.unshift({ type: 'paragraph', content: [{ type: 'text', text: pin.title!, marks: [{ type: 'bold' }] }] });
      }
    }
    out.push(...nodes);
  }
  return out;
}

// ---- once-only gates ----

// Launch intents run once per sequence number.
export class IntentGate {
  private done = new Set<number>();
  take(seq: number): boolean {
    if (this.done.has(seq)) return false;
    this.done.add(seq);
    return true;
  }
}

// What a launch intent for the shown page does.
export type IntentPlan = { do: 'capture'; nodes: NodeJSON[] } | { do: 'refuseCapture' } | { do: 'attach'; path: string } | { do: 'reveal'; pinId: string } | null;

export function intentPlan(intent: { capture?: string; attach?: string; revealPin?: string }, writable: boolean): IntentPlan {
  if (intent.capture !== undefined) return writable ? { do: 'capture', nodes: captureParagraphs(intent.capture) } : { do: 'refuseCapture' };
  if (intent.attach !== undefined) return { do: 'attach', path: intent.attach };
  if (intent.revealPin !== undefined) return { do: 'reveal', pinId: intent.revealPin };
  return null;
}

// A "continue" asked for once the view started: a new one, naming a page.
export function continueWanted(f: { date?: string | null; page_number?: number | null } | null, last: unknown, started: boolean): boolean {
  return started && !!f && f !== last && !!f.date && !!f.page_number;
}

// ---- reload ----

export interface ReloadDeps {
  read(): Promise<{ content_json?: unknown } | null>;
  stillShown(): boolean;
  take(bundle: { content_json?: unknown }): void;
  apply(content: unknown): string | undefined;
  flush(): Promise<void>;
  gone(): Promise<void>;
}

// Re-reads the shown page; an editor busy with unsaved typing answers
// "deferred", so its save goes first and the page is read once more.
export async function reloadShown(d: ReloadDeps, again = true): Promise<void> {
  let bundle: { content_json?: unknown } | null;
  try {
    bundle = await d.read();
  } catch {
    return;
  }
  if (!d.stillShown()) return;
  if (!bundle) return d.gone();
  d.take(bundle);
  const c = bundle.content_json;
  if (c === null || c === undefined || c === '') return;
  if (d.apply(c) === 'deferred' && again) {
    await d.flush();
    await reloadShown(d, false);
  }
}

// ---- after a pull ----

// What a pull calls for on the shown page, from what it says it changed: the
// page when it is named; its trail's name, mode and pin count when the page,
// its trail or pins are named; the date's focus list when any page or trail
// is (a page new to the date has an id the view never held). A pull that
// names nothing of these leaves the view alone; one that cannot say (`all`)
// calls for everything.
export interface PullReads {
  page: boolean;
  trail: boolean;
  list: boolean;
}

export function pullReads(c: Changes, pageId: string | null, lineageId: string | null): PullReads {
  if (c.all) return { page: true, trail: true, list: true };
  const page = !!pageId && c.pages.has(pageId);
  return {
    page,
    trail: page || c.pins || (!!lineageId && c.trails.has(lineageId)),
    list: touchesPages(c),
  };
}

// ---- the palette ----

// The palette key on a continuous trail's page with day markers opens the
// trail's index of days instead.
export const paletteChoice = (continuous: boolean, markers: readonly unknown[]): 'index' | 'palette' => (continuous && markers.length ? 'index' : 'palette');

// ---- docking ----

export const PANEL_PX = 380;

export function columnPx(chPx: number): number {
  return Math.ceil(72 * (chPx > 0 ? chPx : 8) + 72);
}

export interface Dock {
  docked: boolean;
  widthPx: number | null;
  shiftPx: number;
}

export function dockLayout(o: { open: boolean; phone: boolean; viewport: number; chPx: number }): Dock {
  const column = columnPx(o.chPx);
  const docked = o.open && !o.phone && o.viewport >= column + 2 * 24 + PANEL_PX;
  if (!docked) return { docked: false, widthPx: null, shiftPx: 0 };
  const width = Math.max(column, Math.min(Math.min(1200, Math.max(900, column)), o.viewport - PANEL_PX - 48));
  return { docked: true, widthPx: width, shiftPx: -PANEL_PX / 2 };
}

// ---- keys ----

export type KeyAction = 'prev' | 'next' | 'memory' | 'settings' | 'palette' | 'focusEditor' | null;

export interface KeyFacts {
  key: string;
  mod: boolean;
  shift: boolean;
  alt: boolean;
  inEditable: boolean;
  inEditor: boolean;
  overlayOpen: boolean;
  handled: boolean;
}

export function keyAction(k: KeyFacts): KeyAction {
  if (k.mod && !k.shift && !k.alt && (k.key === 'PageUp' || k.key === 'PageDown')) return k.key === 'PageUp' ? 'prev' : 'next';
  if (k.mod && !k.shift && !k.alt && (k.key === 'ArrowLeft' || k.key === 'ArrowRight') && !k.inEditable) return k.key === 'ArrowLeft' ? 'prev' : 'next';
  if (k.mod && k.key === 'ArrowUp') return 'memory';
  if (k.mod && k.key === ',') return 'settings';
  if (k.mod && k.key.toLowerCase() === 'k') return 'palette';
  if (k.key === 'Escape' && !k.handled && !k.overlayOpen && !k.inEditor) return 'focusEditor';
  return null;
}
