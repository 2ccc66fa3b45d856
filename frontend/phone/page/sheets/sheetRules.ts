// The rules of the phone page's block, insert, table, chart and trail
// sheets: which rows show, their labels and values, and what Enter picks.
// Plain functions over plain data; the sheets only wire them to the kit.
import { blockActionsFor, type BlockAction } from '../../../editor/frame/actions';
import { conversionTargets, TARGET_LABEL, type ConvertTarget } from '../../../editor/frame/convert';
import { SLASH_COMMANDS, gridSize, GRID, type TableSize } from '../../../editor/slash/commands';
import { BUILDER_KINDS, SAVE_HINT, isValid, type BuilderState } from '../../../editor/charts/builder';
import type { NodeJSON } from '../../../editor/schema/json';
import { pinNodes, cut, type Pin } from '../../../views/pins/model';
import { treeRows, trailPath, isContinuous, type Trail } from '../../../views/rail/trails';
import { trailPhrase } from '../rules';
import { normaliseName } from '../../memory/rules';

// ---- block actions ----------------------------------------------------------

export type PhoneBlockAction = BlockAction | 'unpin' | 'move-up' | 'move-down';

export interface PhoneBlockFacts {
  isBoard: boolean;
  hasTitleSlot: boolean;
  isEmpty: boolean;
  hasContent: boolean;
  canConvert: boolean;
  // the block's pin id, when it carries one
  pinId: string | null;
  unpinned: ReadonlySet<string>;
  writable: boolean;
  // the block yields a pin proposal
  proposes: boolean;
}

const PHONE_ACTIONS: ReadonlySet<PhoneBlockAction> = new Set([
  'pin', 'unpin', 'copy', 'title', 'convert', 'insert-below', 'delete', 'move-up', 'move-down',
]);
const READ_ONLY_ACTIONS: ReadonlySet<PhoneBlockAction> = new Set(['copy', 'pin', 'unpin']);

export const BLOCK_ACTION_LABEL: Record<PhoneBlockAction, string> = {
  pin: 'pin',
  unpin: 'unpin',
  copy: 'copy',
  title: 'title',
  convert: 'turn into',
  'insert-below': 'insert below',
  delete: 'delete',
  'move-up': 'move up',
  'move-down': 'move down',
};

export function phoneBlockActions(f: PhoneBlockFacts): PhoneBlockAction[] {
  const base: PhoneBlockAction[] = blockActionsFor({
    isBoard: f.isBoard,
    hasTitleSlot: f.hasTitleSlot,
    canPin: f.hasContent,
    isEmpty: f.isEmpty,
    canConvert: f.canConvert,
  });
  const at = base.indexOf('delete');
  base.splice(at < 0 ? base.length : at, 0, 'move-up', 'move-down');
  if (f.pinId && !f.unpinned.has(f.pinId)) base.unshift('unpin');
  return base.filter((a) => {
    if (!PHONE_ACTIONS.has(a)) return false;
    if (!f.writable && !READ_ONLY_ACTIONS.has(a)) return false;
    return a !== 'pin' || f.proposes;
  });
}

export interface ActionRow {
  action: PhoneBlockAction;
  label: string;
  kind: 'destructive' | 'choice';
}

export const actionRows = (actions: readonly PhoneBlockAction[]): ActionRow[] =>
  actions.map((action) => ({ action, label: BLOCK_ACTION_LABEL[action], kind: action === 'delete' ? 'destructive' : 'choice' }));

// ---- turn into --------------------------------------------------------------

export type TurnTarget = ConvertTarget | 'list' | 'heading';

export interface TurnRow {
  target: TurnTarget;
  label: string;
}

/** The block's conversions; a writable paragraph without any offers "list" and "heading"; nothing on a read-only page. */
export function turnIntoRows(block: NodeJSON | null, writable: boolean): TurnRow[] {
  if (!block || !writable) return [];
  const targets = conversionTargets(block);
  if (targets.length) return targets.map((t) => ({ target: t, label: TARGET_LABEL[t] }));
  if (block.type === 'paragraph') return [{ target: 'list', label: 'list' }, { target: 'heading', label: 'heading' }];
  return [];
}

// ---- insert -----------------------------------------------------------------

export const INSERT_SECTIONS = ['structure', 'lists', 'inline & code', 'quorvel blocks'] as const;
export const NO_BLOCK = 'no block by that name.';
export const FIND_BLOCK = 'find a block';

// Marks and marker removal act on text, not as a new block.
const NOT_BLOCKS: ReadonlySet<string> = new Set(['strikethrough', 'code', 'text']);

export interface InsertRow {
  title: string;
  value: string;
  section: string;
}

export const INSERT_ROWS: readonly InsertRow[] = [
  { title: 'paragraph', value: 'a plain line', section: 'structure' },
  ...SLASH_COMMANDS.filter((c) => !NOT_BLOCKS.has(c.title)).map((c) => ({
    title: c.title,
    value: c.description,
    section: c.section || 'quorvel blocks',
  })),
];

export interface InsertGroup {
  section: string;
  rows: InsertRow[];
}

export function insertGroups(query: string, rows: readonly InsertRow[] = INSERT_ROWS): InsertGroup[] {
  const q = query.trim().toLowerCase();
  const shown = rows.filter((r) => q === '' || r.title.toLowerCase().includes(q) || r.value.toLowerCase().includes(q));
  return INSERT_SECTIONS.map((section) => ({ section, rows: shown.filter((r) => r.section === section) })).filter((g) => g.rows.length);
}

/** What Enter in "find a block" picks: the first row shown. */
export const firstInsertRow = (groups: readonly InsertGroup[]): InsertRow | null => groups[0]?.rows[0] ?? null;

// ---- table ------------------------------------------------------------------

export const TABLE_START = { row: 2, col: 2 };

export const sizeCaption = (s: TableSize) => `${s.cols} × ${s.rows}`;

export interface GridCell {
  row: number;
  col: number;
  aria: string;
  inRange: boolean;
}

/** The 36 cells, row by row, marked against the size the chosen cell stands for. */
export function tableCells(chosen: { row: number; col: number }): GridCell[] {
  const size = gridSize(chosen.row, chosen.col);
  const cells: GridCell[] = [];
  for (let row = 0; row < GRID; row++) {
    for (let col = 0; col < GRID; col++) {
      const s = gridSize(row, col);
      cells.push({ row, col, aria: `${s.cols} by ${s.rows}`, inRange: row < size.rows && col < size.cols });
    }
  }
  return cells;
}

// ---- chart ------------------------------------------------------------------

/** The save or insert row's value: the kind when the chart can be stored, else why not. */
export function chartRowValue(s: Pick<BuilderState, 'kind' | 'source'>): { value: string; valid: boolean } {
  if (!isValid(s.kind, s.source)) return { value: SAVE_HINT, valid: false };
  return { value: BUILDER_KINDS.find((k) => k.value === s.kind)?.label ?? s.kind, valid: true };
}

// ---- trail ------------------------------------------------------------------

const SHOWN = 36;
const shown = (s: string) => cut(s, SHOWN);
const sameName = (a: string, b: string) => normaliseName(a).toLowerCase() === normaliseName(b).toLowerCase();
const plural = (n: number, unit: string) => `${n} ${unit}${n === 1 ? '' : 's'}`;

export interface TrailCounts {
  pages: ReadonlyMap<string, number> | null;
  pins: ReadonlyMap<string | null, number> | null;
}

export interface TrailSheetInput {
  typed: string;
  nesting: boolean;
  trails: readonly Trail[];
  pageTrailId: string | null;
  pageEmpty: boolean;
  counts: TrailCounts;
  // continuous trail id -> its document's page id
  canonical: ReadonlyMap<string, string>;
}

export type TrailRow =
  | { kind: 'create'; label: string; name: string; parentId: string | null }
  | { kind: 'create-continuous'; label: string; name: string }
  | { kind: 'nest'; label: string }
  | { kind: 'nest-target'; label: string; detail: string; name: string; parentId: string }
  | { kind: 'unlink'; label: string }
  | { kind: 'manage'; label: string; value: string; trailId: string }
  | { kind: 'trail'; label: string; value: string; detail: string; trailId: string; act: 'put' | 'open-doc' | null; pageId: string | null };

/** Row kinds of the kit: create and nest act, manage pushes, the rest are choices. */
export function trailRowKind(r: TrailRow): 'action' | 'push' | 'choice' {
  if (r.kind === 'create' || r.kind === 'create-continuous' || r.kind === 'nest') return 'action';
  return r.kind === 'manage' ? 'push' : 'choice';
}

// Siblings by name, so the tree reads the same on every device.
function byName(trails: readonly Trail[]): Trail[] {
  return [...trails].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : a.id < b.id ? -1 : 1));
}

const ancestorPath = (t: Trail, trails: readonly Trail[]) => (t.parent_id ? trailPath(t.parent_id, trails) : '');

function countValue(id: string, c: TrailCounts): string {
  const pins = c.pins ? plural(c.pins.get(id) ?? 0, 'pin') : '';
  if (!c.pages) return pins;
  const pages = plural(c.pages.get(id) ?? 0, 'page');
  return pins ? `${pages} · ${pins}` : pages;
}

/** Trails whose name holds the text, with their ancestors, in tree order; every trail for an empty text. */
export function matchingTrails(trails: readonly Trail[], text: string) {
  const rows = treeRows(byName(trails));
  const q = normaliseName(text).toLowerCase();
  if (q === '') return rows;
  const keep = new Set<string>();
  for (const r of rows) {
    if (!r.trail.name.toLowerCase().includes(q)) continue;
    keep.add(r.trail.id);
    for (const a of r.ancestors) keep.add(a);
  }
  return rows.filter((r) => keep.has(r.trail.id));
}

export interface TrailSheet {
  note: string;
  eyebrow: string;
  rows: TrailRow[];
}

export function trailSheet(i: TrailSheetInput): TrailSheet {
  const name = normaliseName(i.typed);
  // A blank name never offers to start a trail: the command would store it as typed.
  const fresh = name !== '' && !i.trails.some((t) => sameName(t.name, name));
  const q = `“${shown(name)}”`;
  if (i.nesting && fresh) {
    const rows: TrailRow[] = [{ kind: 'create', label: `start ${q} at the top level`, name, parentId: null }];
    for (const r of treeRows(byName(i.trails))) {
      rows.push({ kind: 'nest-target', label: shown(r.trail.name), detail: shown(ancestorPath(r.trail, i.trails)), name, parentId: r.trail.id });
    }
    return { note: `choose the trail ${q} goes inside.`, eyebrow: 'put it inside', rows };
  }
  const rows: TrailRow[] = [];
  if (fresh) {
    rows.push({ kind: 'create', label: `start the trail ${q}`, name, parentId: null });
    if (i.pageEmpty) rows.push({ kind: 'create-continuous', label: `start ${q} as a living doc`, name });
    if (i.trails.length) rows.push({ kind: 'nest', label: 'start it inside a trail…' });
  }
  const own = i.pageTrailId ? i.trails.find((t) => t.id === i.pageTrailId) ?? null : null;
  if (i.pageTrailId) {
    rows.push({ kind: 'unlink', label: 'no trail' });
    rows.push({ kind: 'manage', label: `manage “${shown(own?.name ?? '')}”`, value: 'rename, move, delete', trailId: i.pageTrailId });
  }
  for (const r of matchingTrails(i.trails, name)) {
    const t = r.trail;
    const mine = t.id === i.pageTrailId;
    const continuous = isContinuous(t);
    const pageId = continuous ? i.canonical.get(t.id) ?? null : null;
    const act = mine ? null : continuous ? (pageId ? 'open-doc' : null) : 'put';
    const detail = [mine ? 'this page' : continuous ? 'living doc' : '', shown(ancestorPath(t, i.trails))].filter((x) => x).join(' · ');
    rows.push({ kind: 'trail', label: shown(t.name), value: countValue(t.id, i.counts), detail, trailId: t.id, act, pageId });
  }
  const note = name === '' ? 'type to find a trail, or a new name and return to start one.' : '';
  return { note, eyebrow: '', rows };
}

/** Enter: the create row when there is one, else the trail of that very name when the page can go on it. */
export function trailEnterRow(sheet: TrailSheet, typed: string, trails: readonly Trail[]): TrailRow | null {
  const create = sheet.rows.find((r) => r.kind === 'create');
  if (create) return create;
  const name = normaliseName(typed);
  if (name === '') return null;
  const named = trails.find((t) => sameName(t.name, name));
  if (!named) return null;
  return sheet.rows.find((r) => r.kind === 'trail' && r.trailId === named.id && r.act === 'put') ?? null;
}

/** Count pairs of the native answers as maps; a malformed pair is skipped. */
export function countMap<K extends string | null>(pairs: unknown): Map<K, number> {
  const m = new Map<K, number>();
  if (!Array.isArray(pairs)) return m;
  for (const p of pairs) {
    if (Array.isArray(p) && p.length === 2 && typeof p[1] === 'number') m.set(p[0] as K, p[1]);
  }
  return m;
}

/** Carried pins as document nodes, each pin once, pin ids dropped. */
export function carriedNodes(pins: readonly Pick<Pin, 'id' | 'title' | 'content'>[]): NodeJSON[] {
  const seen = new Set<string>();
  const out: NodeJSON[] = [];
  for (const p of pins) {
    if (seen.has(p.id)) continue;
    seen.add(p.id);
    out.push(...pinNodes(p.content, p.title, false));
  }
  return out;
}

export const carriedToast = (trailName: string) => `the pins you kept on ${trailPhrase(trailName)}, on the page`;
