// The phone page's rules apart from its components: the header's texts, the
// strip plan, the handle's press, drop and auto-scroll sums, the caret's
// scroll, the suggestion chips, pin proposals, the refresh after a pull,
// the new-day test and the rows of the date, days and pages sheets.
import { dayLabel } from '../../views/page/rules';
import { SLASH_COMMANDS } from '../../editor/slash/commands';
import type { MentionItem } from '../../editor/mentions/items';

export { dayLabel };

const chars = (s: string) => [...s];
const collapse = (s: string | null | undefined) => (s ?? '').replace(/\s+/g, ' ').trim();

// ---- header ----

export const LABEL_MAX = 28;
const SEP = ' › ';

// The trail name with as many ancestors (nearest first) as fit in 28
// characters; "…" stands for the ones left out.
export function trailLabel(name: string, parents: readonly string[]): string {
  const own = collapse(name);
  if (parents.length === 0) return own;
  let length = chars(own).length;
  const kept: string[] = [];
  for (let i = parents.length - 1; i >= 0; i--) {
    const p = collapse(parents[i]);
    const next = length + SEP.length + chars(p).length;
    if (next > LABEL_MAX) break;
    length = next;
    kept.unshift(p);
  }
  if (kept.length === parents.length) return [...kept, own].join(SEP);
  return ['…', ...kept, own].join(SEP);
}

export type Dots = { kind: 'none' } | { kind: 'dots'; on: boolean[] } | { kind: 'count'; text: string };

export const DOTS_MAX = 8;

export function pageDots(count: number, ordinal: number): Dots {
  const n = Math.max(1, count);
  const at = Math.max(1, ordinal);
  if (n <= 1) return { kind: 'none' };
  if (n <= DOTS_MAX) return { kind: 'dots', on: Array.from({ length: n }, (_, i) => i + 1 === at) };
  return { kind: 'count', text: `${Math.min(at, n)} / ${n}` };
}

export const FOLD_AT = 24;
export const UNFOLD_AT = 8;

export function nextFolded(folded: boolean, scrollTop: number): boolean {
  if (scrollTop >= FOLD_AT) return true;
  if (scrollTop <= UNFOLD_AT) return false;
  return folded;
}

export function pinsLabel(count: number | null): string {
  return typeof count === 'number' && Number.isInteger(count) && count > 0 ? `pins · ${count}` : 'pins';
}

// ---- today ----

export const DATE_RE = /^\d{4}-\d{2}-\d{2}$/;

export function todayFrom(answer: unknown, device: string): string {
  return typeof answer === 'string' && DATE_RE.test(answer) ? answer : device;
}

// ---- strip plan ----

export type StripKind = 'none' | 'find-strip' | 'suggestion-strip' | 'block-strip' | 'selection-strip';

export interface PlanFacts {
  pushed: boolean;
  sheetOpen: boolean;
  tab: string;
  findOpen: boolean;
  editing: boolean;
  keyboardSeen: boolean;
  keyboardOpen: boolean;
  suggestions: number;
  selectionEmpty: boolean;
}

export interface Plan {
  strip: StripKind;
  nav: boolean;
}

export function stripPlan(f: PlanFacts): Plan {
  if (f.pushed || f.sheetOpen) return { strip: 'none', nav: false };
  if (f.tab !== 'page') return { strip: 'none', nav: true };
  if (f.findOpen) return { strip: 'find-strip', nav: true };
  if (!f.editing) return { strip: 'none', nav: true };
  if (f.keyboardSeen && !f.keyboardOpen) return { strip: 'none', nav: true };
  if (f.suggestions > 0) return { strip: 'suggestion-strip', nav: true };
  return { strip: f.selectionEmpty ? 'block-strip' : 'selection-strip', nav: true };
}

export interface StripFacts {
  readOnly: boolean;
  hasActiveBlock: boolean;
  hasConversion: boolean;
  inListItem: boolean;
  canPinBlock: boolean;
  canUndo: boolean;
  canIndent: boolean;
  canOutdent: boolean;
  // the selection is known non-empty and yields a proposal or a refusal
  selectionPinnable: boolean;
  marks: Partial<Record<'bold' | 'italic' | 'strike' | 'code', boolean>>;
}

export interface StripButtons {
  ids: string[];
  disabled: string[];
  active: string[];
}

const MARK_IDS = ['bold', 'italic', 'strike', 'code'] as const;

export function stripButtons(kind: 'block-strip' | 'selection-strip', f: StripFacts): StripButtons {
  let ids: string[];
  if (kind === 'block-strip') {
    ids = ['insert'];
    if (f.hasActiveBlock) ids.push('type');
    if (f.inListItem) ids.push('indent', 'outdent');
    ids.push('bold', 'italic', 'pin', 'undo');
    if (f.readOnly) ids = ids.filter((id) => id !== 'insert');
    if (!f.hasConversion) ids = ids.filter((id) => id !== 'type');
    if (!f.canPinBlock) ids = ids.filter((id) => id !== 'pin');
  } else {
    // "link" has nothing to do in this layout
    ids = ['bold', 'italic', 'strike', 'code', 'pin-selection', 'copy'];
  }
  const disabled: string[] = [];
  if (ids.includes('undo') && !f.canUndo) disabled.push('undo');
  if (ids.includes('indent') && !f.canIndent) disabled.push('indent');
  if (ids.includes('outdent') && !f.canOutdent) disabled.push('outdent');
  if (ids.includes('pin-selection') && !f.selectionPinnable) disabled.push('pin-selection');
  const active = MARK_IDS.filter((m) => ids.includes(m) && f.marks[m] === true);
  return { ids, disabled, active };
}

// ---- find ----

export interface FindFacts {
  query: string;
  total: number;
  activeIdx: number;
}

export function findCount(f: FindFacts): string {
  if (!f.query) return '';
  if (f.total <= 0) return 'no matches';
  if (f.activeIdx >= 0) return `${f.activeIdx + 1} of ${f.total}`;
  return f.total === 1 ? '1 match' : `${f.total} matches`;
}

// ---- gutter handle ----

export const PRESS_MS = 350;
export const MOVE_PX = 10;
export const SCROLL_BAND_PX = 60;
export const SCROLL_STEP_PX = 12;

export function movedFar(dx: number, dy: number): boolean {
  return Math.max(Math.abs(dx), Math.abs(dy)) >= MOVE_PX;
}

// Pixels of a computed line height: "24px", "normal" (1.2 em) or a bare
// factor; null for anything else.
export function lineHeightPx(lineHeight: string, fontSizePx: number): number | null {
  const v = lineHeight.trim();
  if (v === 'normal') return 1.2 * fontSizePx;
  if (/^-?\d*\.?\d+px$/.test(v)) return Number.parseFloat(v);
  if (/^-?\d*\.?\d+$/.test(v)) return Number.parseFloat(v) * fontSizePx;
  return null;
}

// The handle's top: centred on the block's first line.
export function handleTop(blockTop: number, firstLine: number | null, tapWidth: number): number {
  const tap = Number.isFinite(tapWidth) && tapWidth > 0 ? tapWidth : 44;
  if (firstLine === null) return blockTop;
  return blockTop + (firstLine - tap) / 2;
}

export interface SiblingRect {
  top: number;
  height: number;
}

export interface DropIndex {
  // where the line sits: before sibling `insert` (the count: after the last)
  insert: number;
  // the index handed to the move, the lifted block's own slot left out
  index: number;
}

// The top-level blocks' rects for a lift, in order, with the lifted
// block's index (0 when it is gone). No rects at all when a block has no
// element or the lifted one is gone: the drop line would lie.
export function siblingRects(blocks: readonly { pos: number; rect: SiblingRect | null }[], liftedPos: number): { index: number; rects: SiblingRect[] | null } {
  const index = blocks.findIndex((b) => b.pos === liftedPos);
  const whole = index >= 0 && blocks.every((b) => b.rect !== null);
  return { index: Math.max(0, index), rects: whole ? blocks.map((b) => b.rect!) : null };
}

export function dropIndex(rects: readonly SiblingRect[] | null, lifted: number, pointerY: number, scrolledBy: number): DropIndex | null {
  if (!rects) return null;
  let insert = rects.findIndex((r) => r.top - scrolledBy + r.height / 2 > pointerY);
  if (insert < 0) insert = rects.length;
  return { insert, index: insert > lifted ? insert - 1 : insert };
}

export interface Band {
  top: number;
  bottom: number;
}

// Scroll per frame while a lifted block is held near an edge of the
// visible content; never more than 12 px.
export function autoScrollStep(y: number, band: Band): number {
  const width = Math.min(SCROLL_BAND_PX, (band.bottom - band.top) / 2);
  if (!(width > 0)) return 0;
  let step = 0;
  if (y < band.top + width) step = -Math.round((Math.min(width, band.top + width - y) / width) * SCROLL_STEP_PX);
  else if (y > band.bottom - width) step = Math.round((Math.min(width, y - (band.bottom - width)) / width) * SCROLL_STEP_PX);
  return Math.max(-SCROLL_STEP_PX, Math.min(SCROLL_STEP_PX, step));
}

export type Drop = { move: number } | { none: 'no-index' | 'left-canvas' | 'same' };

export function dropDecision(drop: DropIndex | null, lifted: number, y: number, band: Band): Drop {
  if (!drop) return { none: 'no-index' };
  if (y < band.top || y > band.bottom) return { none: 'left-canvas' };
  if (drop.index === lifted) return { none: 'same' };
  return { move: drop.index };
}

// ---- caret in view ----

export const CARET_MARGIN = 8;

// How far to scroll so the caret span shows inside the band.
export function caretScroll(caret: { top: number; bottom: number }, band: Band): number {
  const m = CARET_MARGIN;
  if (caret.bottom - caret.top > band.bottom - band.top - 2 * m) return caret.top - (band.top + m);
  if (caret.bottom + m > band.bottom) return caret.bottom + m - band.bottom;
  if (caret.top - m < band.top) return caret.top - m - band.top;
  return 0;
}

// ---- suggestions ----

export const SUGGEST_MS = 120;
export const CHIP_MAX = 8;
export const CHIP_CUT = 32;

export interface Chip {
  id: string;
  label: string;
}

// "…" and the last 31 characters: a page label ends in what tells pages apart.
export function cutFront(text: string, n = CHIP_CUT): string {
  const c = chars(text);
  return c.length <= n ? text : '…' + c.slice(c.length - (n - 1)).join('');
}

export function cutEnd(text: string, n = CHIP_CUT): string {
  const c = chars(text);
  return c.length <= n ? text : c.slice(0, n - 1).join('') + '…';
}

export function mentionChips(items: readonly MentionItem[]): { chip: Chip; item: MentionItem }[] {
  const out: { chip: Chip; item: MentionItem }[] = [];
  let refs = 0;
  for (const item of items) {
    if (item.kind === 'ref' || item.kind === 'pin-ref') {
      if (refs >= CHIP_MAX) continue;
      refs++;
      out.push(
        item.kind === 'ref'
          ? { item, chip: { id: `page:${item.pageId}`, label: cutFront(item.label) } }
          : { item, chip: { id: `pin:${item.pinId}`, label: `pin · ${cutEnd(item.label)}` } },
      );
    } else if (item.kind === 'create-subtrail') {
      out.push({ item, chip: { id: 'create:sub', label: `new trail “${cutEnd(item.query)}” in ${cutEnd(item.trailName)}` } });
    } else {
      out.push({ item, chip: { id: 'create:top', label: `new trail “${cutEnd(item.query)}”` } });
    }
  }
  return out;
}

export function slashChips(query: string): Chip[] {
  const q = query.toLowerCase();
  return SLASH_COMMANDS.filter((c) => c.title.toLowerCase().includes(q)).map((c) => ({ id: `slash:${c.id}`, label: c.title }));
}

// ---- pinning ----

export interface PinBlock {
  hasContent: boolean;
  pinned: boolean;
  isBoard: boolean;
  isAttachment: boolean;
  title: string;
  filename: string;
  kind: string;
  text: string;
}

export interface Proposal {
  category: 'note' | 'board' | 'file';
  title: string;
}

export const PIN_REFUSAL = 'part of this is already pinned. unpin it first, or select around it.';
const TITLE_MAX = 60;

export function pinProposal(blocks: readonly PinBlock[], scope: 'block' | 'selection', selectionText = ''): Proposal | null {
  const full = blocks.filter((b) => b.hasContent);
  if (blocks.length === 0 || full.length === 0 || blocks.some((b) => b.pinned)) return null;
  const one = blocks[0]!;
  const category = blocks.length > 1 ? 'board' : one.isAttachment ? 'file' : one.isBoard ? 'board' : 'note';
  const first = full[0]!;
  const own = collapse(first.title) || (first.isAttachment ? collapse(first.filename) : '') || (first.isBoard ? first.kind : '') || collapse(first.text);
  const title = (scope === 'selection' ? collapse(selectionText) : '') || own || first.kind || 'untitled';
  return { category, title: chars(title).slice(0, TITLE_MAX).join('') };
}

export function pinRefused(blocks: readonly PinBlock[], scope: 'block' | 'selection'): boolean {
  return scope === 'selection' && blocks.some((b) => b.hasContent) && blocks.some((b) => b.pinned);
}

export function trailPhrase(name: string): string {
  const n = collapse(name);
  const lower = n.toLowerCase();
  return (lower.startsWith('the') ? '' : 'the ') + n + (lower.endsWith('trail') || lower.endsWith('trails') ? '' : ' trail');
}

export function pinCountToast(count: number, trailName: string): string {
  const phrase = trailPhrase(trailName);
  if (count <= 1) return `the first pin on ${phrase}`;
  const others = count - 1;
  return `joins ${others} ${others === 1 ? 'pin' : 'pins'} on ${phrase}`;
}

// ---- refresh after a pull ----

export type Refresh = 'retrail' | 'reload' | 'today' | 'none';

export function refreshDecision(fresh: { lineage_id?: string | null } | null, open: { lineage_id: string | null; date: string }, today: string): Refresh {
  if (fresh) return (fresh.lineage_id ?? null) !== open.lineage_id ? 'retrail' : 'reload';
  return open.date === today ? 'today' : 'none';
}

// ---- a new day ----

export interface DayFacts {
  tab: string;
  pageDate: string | null;
  openedOn: string | null;
  today: string;
  answered: string | null;
}

export function midnightDue(f: DayFacts): boolean {
  return f.tab === 'page' && !!f.pageDate && f.pageDate === f.openedOn && f.today > f.pageDate && f.answered !== f.today;
}

// ---- the date sheet ----

export interface DayPage {
  id: string;
  date: string;
  page_number?: unknown;
}

export interface DateRow {
  date: string;
  label: string;
  value: string;
  showing: boolean;
  // the lowest-numbered page known for the date; none for a today not yet written
  pageId: string | null;
}

export const DATE_ROWS_MAX = 14;
export const NO_DAYS_NOTE = 'days you write on appear here.';

const pageNo = (p: DayPage) => (typeof p.page_number === 'number' && Number.isInteger(p.page_number) ? p.page_number : Infinity);

export function dateRows(o: { today: string; open: DayPage | null; recent: readonly DayPage[] }): DateRow[] {
  const best = new Map<string, DayPage>();
  const offer = (p: DayPage) => {
    const held = best.get(p.date);
    if (!held || pageNo(p) < pageNo(held)) best.set(p.date, p);
  };
  for (const p of o.recent) if (DATE_RE.test(p.date)) offer(p);
  const dates = new Set<string>([o.today]);
  if (o.open && DATE_RE.test(o.open.date) && o.open.date < o.today) {
    dates.add(o.open.date);
    if (!best.has(o.open.date)) best.set(o.open.date, o.open);
  }
  for (const p of o.recent) if (DATE_RE.test(p.date) && p.date < o.today) dates.add(p.date);
  return [...dates]
    .sort((a, b) => (a < b ? 1 : a > b ? -1 : 0))
    .slice(0, DATE_ROWS_MAX)
    .map((date) => {
      const showing = o.open?.date === date;
      return { date, label: dayLabel(date, o.today), value: showing ? 'showing' : '', showing, pageId: best.get(date)?.id ?? null };
    });
}

export function calendarMarks(recent: readonly DayPage[], writingDates: readonly unknown[]): string[] {
  const out = new Set<string>();
  for (const p of recent) if (DATE_RE.test(p.date)) out.add(p.date);
  for (const d of writingDates) if (typeof d === 'string' && DATE_RE.test(d)) out.add(d);
  return [...out];
}

export type DayPick = { today: true } | { row: DateRow } | { nothing: true } | { firstOf: string };

export function calendarPick(date: string, today: string, rows: readonly DateRow[]): DayPick {
  if (date === today) return { today: true };
  const row = rows.find((r) => r.date === date);
  if (row) return row.showing ? { nothing: true } : { row };
  return { firstOf: date };
}

export const monthOf = (date: string) => date.slice(0, 7);

// ---- the days sheet ----

export interface DayRow {
  date: string;
  label: string;
  value: string;
}

export function dayRows(markers: readonly { date: string; whatMatters: string }[], today: string): DayRow[] {
  const firsts = new Map<string, string>();
  for (const m of markers) if (m.date && !firsts.has(m.date)) firsts.set(m.date, m.whatMatters);
  return [...firsts.entries()]
    .sort((a, b) => (a[0] < b[0] ? 1 : a[0] > b[0] ? -1 : 0))
    .map(([date, text]) => ({ date, label: dayLabel(date, today), value: text }));
}

// ---- the pages sheet ----

export interface PageEntry {
  id: string;
  what_matters_now?: string | null;
  content_json?: unknown;
}

export interface PageRow {
  id: string;
  label: string;
  value: string;
  showing: boolean;
}

export function cutText(text: string, n = CHIP_CUT): string {
  const c = chars(text);
  return c.length <= n ? text : c.slice(0, n).join('') + '…';
}

export function pageRows(entries: readonly PageEntry[], openId: string | null, textOf: (doc: unknown) => string): PageRow[] {
  return entries.map((e, i) => {
    const showing = e.id === openId;
    let value = 'showing';
    if (!showing) {
      const wmn = collapse(e.what_matters_now);
      value = wmn ? cutText(wmn) : e.content_json ? cutText(textOf(e.content_json)) : '';
    }
    return { id: e.id, label: `page ${i + 1}`, value, showing };
  });
}

export function deleteLabel(armed: boolean, rowLabel: string): string {
  return `${armed ? 'tap again to delete' : 'delete'} ${rowLabel}`;
}
