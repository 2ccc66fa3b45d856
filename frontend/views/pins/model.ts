// Rules of the pin views: what kind a pin is, its shown title, snippet and
// searchable text, its live version while its page is open, the nodes it
// becomes on a page, and the filters, groups and menus of the pin panel.
// Pure; the memory view and the phone screens reuse them.
import { familyOfKind, kindLabel } from '../../editor/blocks/kinds';
import { BOARD_TYPES as BOARD_TYPES_OF_EDITOR } from '../../editor/pin/rules';
import { isObject, type NodeJSON } from '../../editor/schema/json';
import { locality, withLocality } from '../sync/locality';
import { trailPath, treeRows, type Trail } from '../rail/trails';

export interface Pin {
  id: string;
  lineage_id: string | null;
  source_page_id: string | null;
  source_page_lineage_id?: string | null;
  object_type: string;
  title: string | null;
  content: string;
  status: string;
  position: number;
  auto_insert: boolean | number;
  diverged?: boolean;
  created_at: string;
  updated_at: string;
}

export const carries = (p: Pick<Pin, 'auto_insert'>) => p.auto_insert === true || p.auto_insert === 1;

const BOARD_TYPES = new Set(['artifact', 'board', 'table', 'file']);
export const isBoardLike = (p: Pick<Pin, 'object_type'>) => BOARD_TYPES.has(p.object_type);

/** Types that carry a block title (a pin's title goes into the first of them). */
export const TITLE_CARRIERS: ReadonlySet<string> = BOARD_TYPES_OF_EDITOR;

export function looksLikeJSON(s: unknown): boolean {
  if (typeof s !== 'string') return false;
  const t = s.trim();
  return t.length >= 2 && (t[0] === '{' || t[0] === '[');
}

export type Parsed = NodeJSON | NodeJSON[];

/** The content as JSON structure, or null when it is text or does not parse. */
export function parsedContent(content: unknown): Parsed | null {
  if (isObject(content) || Array.isArray(content)) return content as unknown as Parsed;
  if (typeof content !== 'string') return null;
  try {
    const v: unknown = JSON.parse(content);
    return isObject(v) || Array.isArray(v) ? (v as unknown as Parsed) : null;
  } catch {
    return null;
  }
}

function eachNode(root: Parsed, visit: (n: NodeJSON) => void): void {
  const stack: unknown[] = Array.isArray(root) ? [...root].reverse() : [root];
  while (stack.length) {
    const n = stack.pop();
    if (!isObject(n)) continue;
    visit(n as unknown as NodeJSON);
    if (Array.isArray(n.content)) for (let i = n.content.length - 1; i >= 0; i--) stack.push(n.content[i]);
  }
}

function topNodes(p: Parsed): NodeJSON[] {
  if (Array.isArray(p)) return p.filter(isObject) as unknown as NodeJSON[];
  if (p.type === 'doc') return (Array.isArray(p.content) ? p.content : []).filter(isObject) as unknown as NodeJSON[];
  return [p];
}

const isImageNode = (n: NodeJSON) => n.type === 'localImage' || (n.type === 'attachment' && n.attrs?.kind === 'image');
const isFileNode = (n: NodeJSON) => n.type === 'attachment' && n.attrs?.kind !== 'image';

export interface FileFacts {
  blob_hash: string | null;
  filename: string;
  mime_type: string | null;
  size_bytes: number;
}
export interface Media {
  kind: 'image' | 'file';
  facts: FileFacts | null;
}

function factsOf(n: NodeJSON, image: boolean): FileFacts {
  const a = n.attrs ?? {};
  const str = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
  return {
    blob_hash: str(a.blob_hash) ?? (image ? str(a.src) : null),
    filename: str(a.filename) ?? (image ? 'image' : 'untitled'),
    mime_type: str(a.mime_type),
    size_bytes: typeof a.size_bytes === 'number' && Number.isFinite(a.size_bytes) ? a.size_bytes : 0,
  };
}

/** An image or file pin: an image or attachment node and no non-blank text; a "file" pin without structure. */
export function pinMedia(pin: Pick<Pin, 'content' | 'object_type'>): Media | null {
  const p = parsedContent(pin.content);
  if (!p) return pin.object_type === 'file' ? { kind: 'file', facts: null } : null;
  let image: NodeJSON | null = null;
  let file: NodeJSON | null = null;
  let text = false;
  eachNode(p, (n) => {
    if (!image && isImageNode(n)) image = n;
    if (!file && isFileNode(n)) file = n;
    if (typeof n.text === 'string' && n.text.trim() !== '') text = true;
  });
  if (text) return null;
  if (image) return { kind: 'image', facts: factsOf(image, true) };
  if (file) return { kind: 'file', facts: factsOf(file, false) };
  return null;
}

/** The kind a pin is shown as: "text", "image", "file", a block kind, or "board". */
export function displayKind(pin: Pick<Pin, 'content' | 'object_type'>): string {
  const media = pinMedia(pin);
  if (media) return media.kind;
  if (!isBoardLike(pin)) return 'text';
  const p = parsedContent(pin.content);
  if (!p) return 'board';
  const top = topNodes(p);
  if (top.length !== 1) return 'board';
  const only = top[0]!;
  if (isImageNode(only)) return 'image';
  if (only.type === 'attachment') return 'file';
  return kindLabel(only) ?? 'board';
}

export const CATEGORIES = ['text', 'lists', 'structure', 'charts', 'code', 'files'] as const;
export type Category = (typeof CATEGORIES)[number];


/** The filter category of a display kind; "board" has none. */
// A pin's category is its kind's family, as the block chips show it.
export const categoryOf = (kind: string): Category | null => familyOfKind(kind);

/** The kind label of a row: "file" for file pins, "blocks" for a board. */
export function kindText(pin: Pick<Pin, 'content' | 'object_type'>): string {
  const k = displayKind(pin);
  return k === 'board' ? 'blocks' : k;
}

/** Texts of the content, siblings separated by one space, trimmed; text content as it is (unless JSON-looking). */
export function plainText(content: unknown): string {
  const p = parsedContent(content);
  if (!p) return typeof content === 'string' && !looksLikeJSON(content) ? content.trim() : '';
  const textOf = (n: unknown): string => {
    if (!isObject(n)) return '';
    if (typeof n.text === 'string') return n.text;
    const kids = Array.isArray(n.content) ? n.content : [];
    return kids.map(textOf).filter((t) => t !== '').join(' ');
  };
  const parts = Array.isArray(p) ? p.map(textOf) : [textOf(p)];
  return parts.filter((t) => t !== '').join(' ').trim();
}

const INLINE_TYPES = new Set(['text', 'hardBreak', 'pageRef', 'pinRef', 'attachment', 'localImage']);

function linesOf(n: unknown, depth: number): string {
  if (!isObject(n) || depth > 2000) return '';
  if (typeof n.text === 'string') return n.text;
  if (n.type === 'hardBreak') return '\n';
  const kids = (Array.isArray(n.content) ? n.content : []).filter(isObject);
  const inline = kids.every((k) => INLINE_TYPES.has(String(k.type)));
  return kids.map((k) => linesOf(k, depth + 1)).join(inline ? '' : '\n');
}

/**
 * The texts of nodes as lines: a hard break or the boundary between two
 * blocks becomes "\n", inline siblings run together. A two-line note reads
 * back as two lines.
 */
export function noteText(nodes: Parsed): string {
  return (Array.isArray(nodes) ? nodes : [nodes]).map((n) => linesOf(n, 0)).join('\n');
}

/** The text the note dialog edits: the lines of JSON-looking content, else the content. */
export function noteDialogText(content: string): string {
  if (!looksLikeJSON(content)) return content;
  const p = parsedContent(content);
  const t = p ? noteText(p) : '';
  return t === '' ? content : t;
}

/** Title, texts and the non-blank blockTitle, filename and alt attributes, depth first, joined with spaces. */
export function searchableText(pin: Pick<Pin, 'content' | 'title'>): string {
  const parts: string[] = [];
  if (typeof pin.title === 'string' && !looksLikeJSON(pin.title) && pin.title !== '') parts.push(pin.title);
  const p = parsedContent(pin.content);
  if (!p) {
    if (!looksLikeJSON(pin.content)) parts.push(pin.content);
  } else {
    eachNode(p, (n) => {
      if (typeof n.text === 'string') parts.push(n.text);
      for (const a of ['blockTitle', 'filename', 'alt']) {
        const v = n.attrs?.[a];
        if (typeof v === 'string' && v.trim() !== '') parts.push(v);
      }
    });
  }
  return parts.join(' ');
}

export function cut(s: string, max: number): string {
  const chars = [...s];
  return chars.length > max ? chars.slice(0, max).join('') + '…' : s;
}

const firstLine = (s: string) => s.split(/\r\n|\r|\n/)[0]!.trim();

export function shownTitle(pin: Pick<Pin, 'content' | 'object_type' | 'title'>): string {
  const title = (pin.title ?? '').trim();
  const media = pinMedia(pin);
  let s: string;
  if (media?.kind === 'file') s = title || media.facts?.filename || 'file';
  else if (media?.kind === 'image') s = title || media.facts?.filename || 'image';
  else s = title !== '' && !looksLikeJSON(title) ? title : firstLine(plainText(pin.content));
  return s === '' ? 'untitled' : cut(s, 60);
}

export function formatSize(bytes: number): string {
  const n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (n < 1024) return `${Math.floor(n)} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

/** The row's snippet, or "" when it would be empty or repeat the title. */
export function snippet(pin: Pick<Pin, 'content' | 'object_type' | 'title'>, attachments: Map<string, boolean> | null): string {
  const media = pinMedia(pin);
  let s: string;
  if (media) {
    const hash = media.facts?.blob_hash ?? null;
    const place = hash && attachments ? locality(hash, attachments) : null;
    s = withLocality(formatSize(media.facts?.size_bytes ?? 0), place);
  } else {
    s = cut(firstLine(plainText(pin.content)), 220);
  }
  return s === '' || s === shownTitle(pin) ? '' : s;
}

// ---- the live version of a pin whose page is open --------------------------

/** The nodes of a document hosting the pin (pin references never host), not looking inside a host. */
export function pinHosts(doc: unknown, pinId: string): NodeJSON[] {
  const out: NodeJSON[] = [];
  if (!isObject(doc)) return out;
  const stack: unknown[] = [doc];
  while (stack.length) {
    const n = stack.pop();
    if (!isObject(n)) continue;
    if (n.type !== 'pinRef' && n.attrs && (n.attrs as Record<string, unknown>).pinId === pinId) {
      out.push(n as unknown as NodeJSON);
      continue;
    }
    if (Array.isArray(n.content)) for (let i = n.content.length - 1; i >= 0; i--) stack.push(n.content[i]);
  }
  return out;
}

/** The ids of the pins whose blocks a document holds (pin references hold none). */
export function hostedPinIds(doc: unknown): Set<string> {
  const out = new Set<string>();
  const stack: unknown[] = [doc];
  while (stack.length) {
    const n = stack.pop();
    if (!isObject(n)) continue;
    const id = n.type !== 'pinRef' && n.attrs ? (n.attrs as Record<string, unknown>).pinId : undefined;
    if (typeof id === 'string' && id) out.add(id);
    if (Array.isArray(n.content)) stack.push(...n.content);
  }
  return out;
}

/**
 * The carry-forward pins a page may be given: a pin cut from that very page
 * (which follows the page onto its trail) or one whose block the page
 * already holds would only be copied onto its own host.
 */
export function pinsToCarry<P extends Pick<Pin, 'id' | 'source_page_id'>>(pins: readonly P[], pageId: string, doc: unknown): P[] {
  const held = hostedPinIds(doc);
  return pins.filter((p) => p.source_page_id !== pageId && !held.has(p.id));
}

/** The pin as the open document holds it, or the pin itself when its page is not open. */
export function effectivePin<P extends Pin>(pin: P, editorDoc: unknown): P {
  const hosts = pinHosts(editorDoc, pin.id);
  if (hosts.length === 0) return pin;
  const content = isBoardLike(pin) ? JSON.stringify({ type: 'doc', content: hosts }) : noteText(hosts);
  const bt = hosts[0]!.attrs?.blockTitle;
  const title = typeof bt === 'string' && bt.trim() !== '' ? bt.trim() : pin.title;
  return { ...pin, content, title };
}

// ---- pin nodes (put on page, carry forward) --------------------------------

function stripIds(n: NodeJSON, keepPinId: boolean): NodeJSON {
  const copy: NodeJSON = { ...n };
  if (n.attrs) {
    const attrs = { ...n.attrs };
    delete attrs.blockId;
    if (!keepPinId && n.type !== 'pinRef') delete attrs.pinId;
    copy.attrs = attrs;
  }
  if (Array.isArray(n.content)) copy.content = n.content.filter(isObject).map((k) => stripIds(k as NodeJSON, keepPinId));
  return copy;
}

function textParagraph(text: string): NodeJSON[] {
  const t = text.trim();
  if (t === '') return [];
  const content: NodeJSON[] = [];
  t.split(/\r\n|\r|\n/).forEach((line, i) => {
    if (i > 0) content.push({ type: 'hardBreak' });
    if (line !== '') content.push({ type: 'text', text: line });
  });
  return [{ type: 'paragraph', content }];
}

/** The pin's content as document nodes, with its title on the first node that carries one. */
export function pinNodes(content: unknown, title: string | null | undefined, keepPinId: boolean): NodeJSON[] {
  const p = parsedContent(content);
  let nodes: NodeJSON[];
  if (!p) nodes = typeof content === 'string' ? textParagraph(content) : [];
  else if (Array.isArray(p)) nodes = p.filter(isObject) as unknown as NodeJSON[];
  else if (p.type === 'doc' || typeof p.type !== 'string') nodes = (Array.isArray(p.content) ? p.content : []).filter(isObject) as unknown as NodeJSON[];
  else nodes = [p];
  nodes = nodes.map((n) => stripIds(n, keepPinId));
  if (nodes.length === 0) return [];
  const t = (title ?? '').trim();
  if (t !== '') {
    const carrier = nodes.find((n) => TITLE_CARRIERS.has(n.type));
    if (carrier) {
      const had = carrier.attrs?.blockTitle;
      if (typeof had !== 'string' || had.trim() === '') carrier.attrs = { ...(carrier.attrs ?? {}), blockTitle: t };
    } else {
      nodes.unshift({ type: 'paragraph', content: [{ type: 'text', text: t, marks: [{ type: 'bold' }] }] });
    }
  }
  return nodes;
}

// ---- panel: scope, filters, groups -----------------------------------------

export interface Filters {
  scope: 'trail' | 'all';
  carries: boolean;
  onPage: boolean;
  kind: Category | null;
  query: string;
  sort: 'default' | 'newest';
}
export const initialFilters = (): Filters => ({ scope: 'trail', carries: false, onPage: false, kind: null, query: '', sort: 'default' });
export const filtersActive = (f: Filters) => f.carries || f.onPage || f.kind !== null || f.query.trim() !== '';
export const clearedFilters = (f: Filters): Filters => ({ ...f, carries: false, onPage: false, kind: null, query: '' });

export interface PinSets {
  trail: Pin[];
  global: Pin[];
  other: Pin[];
}

function dedupe(pins: Pin[]): Pin[] {
  const seen = new Set<string>();
  return pins.filter((p) => (seen.has(p.id) ? false : (seen.add(p.id), true)));
}

export function scopePins(sets: PinSets, scope: 'trail' | 'all'): Pin[] {
  return scope === 'trail' ? dedupe([...sets.trail, ...sets.global]) : dedupe([...sets.trail, ...sets.other, ...sets.global]);
}

export function comparePins(sort: 'default' | 'newest'): (a: Pin, b: Pin) => number {
  const byOrder = (a: Pin, b: Pin) =>
    a.object_type < b.object_type ? -1 : a.object_type > b.object_type ? 1 : a.position - b.position;
  if (sort === 'default') return byOrder;
  return (a, b) => (a.created_at < b.created_at ? 1 : a.created_at > b.created_at ? -1 : byOrder(a, b));
}

/** The pins the panel lists, filtered and sorted. Pins are the effective versions. */
export function visiblePins(pins: readonly Pin[], f: Filters, pageId: string | null): Pin[] {
  const q = f.query.trim().toLowerCase();
  return pins
    .filter((p) => !f.carries || carries(p))
    .filter((p) => !f.onPage || (pageId !== null && p.source_page_id === pageId))
    .filter((p) => f.kind === null || categoryOf(displayKind(p)) === f.kind)
    .filter((p) => q === '' || searchableText(p).toLowerCase().includes(q))
    .sort(comparePins(f.sort));
}

export interface Group {
  key: string;
  label: string;
  pins: Pin[];
}

/** Groups of visible pins; empty groups left out. */
export function groupPins(visible: readonly Pin[], scope: 'trail' | 'all', lineageId: string | null, trails: readonly Trail[]): Group[] {
  const groups: Group[] = [];
  const push = (key: string, label: string, pins: Pin[]) => {
    if (pins.length) groups.push({ key, label, pins });
  };
  if (scope === 'trail') {
    push('trail', 'on this trail', visible.filter((p) => lineageId !== null && p.lineage_id === lineageId));
    push('parents', 'from parent trails', visible.filter((p) => p.lineage_id !== null && p.lineage_id !== lineageId));
    push('global', 'everywhere', visible.filter((p) => p.lineage_id === null));
    return groups;
  }
  const rows = treeRows(trails);
  const inTree = new Set(rows.map((r) => r.trail.id));
  for (const r of rows) push(`trail:${r.trail.id}`, trailPath(r.trail.id, trails), visible.filter((p) => p.lineage_id === r.trail.id));
  push('another', 'another trail', visible.filter((p) => p.lineage_id !== null && !inTree.has(p.lineage_id)));
  push('global', 'everywhere', visible.filter((p) => p.lineage_id === null));
  return groups;
}

export const groupHeading = (g: Group) => `${g.label} · ${g.pins.length}`;

/** The line under a row's title telling where the pin comes from, or "". */
export function sourceLine(pin: Pin, scope: 'trail' | 'all', lineageId: string | null, trails: readonly Trail[]): string {
  if (scope === 'all' || (lineageId !== null && pin.lineage_id === lineageId)) return '';
  if (pin.lineage_id === null) return lineageId !== null ? 'from everywhere' : '';
  const t = trails.find((x) => x.id === pin.lineage_id);
  return t ? `from ${t.name} (parent trail)` : 'from a parent trail';
}

export interface ChipCounts {
  trail: number;
  all: number;
  carries: number;
  onPage: number;
  kinds: Record<Category, number>;
}

export function chipCounts(sets: PinSets, scope: 'trail' | 'all', pageId: string | null): ChipCounts {
  const inScope = scopePins(sets, scope);
  const kinds = Object.fromEntries(CATEGORIES.map((c) => [c, 0])) as Record<Category, number>;
  for (const p of inScope) {
    const c = categoryOf(displayKind(p));
    if (c) kinds[c] += 1;
  }
  return {
    trail: scopePins(sets, 'trail').length,
    all: scopePins(sets, 'all').length,
    carries: inScope.filter(carries).length,
    onPage: inScope.filter((p) => pageId !== null && p.source_page_id === pageId).length,
    kinds,
  };
}

export interface EmptyState {
  title: string;
  hint: string | null;
  action: 'clear' | 'choose-trail' | null;
}

export function emptyState(inScope: number, scope: 'trail' | 'all', lineageId: string | null, canChooseTrail: boolean): EmptyState {
  if (inScope > 0) return { title: 'nothing matches', hint: null, action: 'clear' };
  if (scope === 'all') return { title: 'nothing pinned yet', hint: 'select a passage and press pin.', action: null };
  if (lineageId !== null) return { title: 'nothing pinned on this trail yet.', hint: 'select a passage and press pin.', action: null };
  return {
    title: 'this page has no trail yet.',
    hint: 'choose one and the pins kept there come back here.',
    action: canChooseTrail ? 'choose-trail' : null,
  };
}

export const searchPlaceholder = (scope: 'trail' | 'all', lineageId: string | null) =>
  scope === 'trail' && lineageId !== null ? 'search pins on this trail…' : 'search pins…';

// ---- row menu --------------------------------------------------------------

export type MenuAction =
  | { kind: 'carry'; on: boolean }
  | { kind: 'rename' }
  | { kind: 'copy-link' }
  | { kind: 'move'; to: string | null }
  | { kind: 'status'; to: 'open' | 'closed' }
  | { kind: 'unpin' };
export interface MenuItem {
  label: string;
  group: 'carry' | 'edit' | 'move' | 'status' | 'unpin';
  action: MenuAction;
  danger?: boolean;
}

export function rowMenu(pin: Pin, trails: readonly Trail[]): MenuItem[] {
  const items: MenuItem[] = [];
  const on = carries(pin);
  if (pin.lineage_id !== null || on)
    items.push({ label: on ? 'stop carrying forward' : 'carry forward to new pages', group: 'carry', action: { kind: 'carry', on: !on } });
  items.push({ label: 'rename', group: 'edit', action: { kind: 'rename' } });
  items.push({ label: 'copy link', group: 'edit', action: { kind: 'copy-link' } });
  const own = pin.lineage_id ? trails.find((t) => t.id === pin.lineage_id) : undefined;
  const parent = own?.parent_id ? trails.find((t) => t.id === own.parent_id) : undefined;
  if (parent) items.push({ label: `move up to ${parent.name}`, group: 'move', action: { kind: 'move', to: parent.id } });
  if (pin.lineage_id !== null) items.push({ label: 'move to everywhere', group: 'move', action: { kind: 'move', to: null } });
  const home = pin.source_page_lineage_id ? trails.find((t) => t.id === pin.source_page_lineage_id) : undefined;
  if (home && home.id !== pin.lineage_id) items.push({ label: `move back to ${home.name}`, group: 'move', action: { kind: 'move', to: home.id } });
  if (pin.status === 'open') items.push({ label: 'close', group: 'status', action: { kind: 'status', to: 'closed' } });
  else if (pin.status === 'closed') items.push({ label: 'reopen', group: 'status', action: { kind: 'status', to: 'open' } });
  items.push({ label: 'unpin…', group: 'unpin', action: { kind: 'unpin' }, danger: true });
  return items;
}

/** A row's drop: the group's ids with the dragged one put right before the target, or null for no change. */
export function reorderedIds(groupIds: readonly string[], dragged: string | null, target: string): string[] | null {
  if (!dragged || dragged === target) return null;
  if (!groupIds.includes(dragged) || !groupIds.includes(target)) return null;
  const rest = groupIds.filter((id) => id !== dragged);
  rest.splice(rest.indexOf(target), 0, dragged);
  return rest.every((id, i) => id === groupIds[i]) ? null : rest;
}

/** What a pin dialog hands back when it closes with changes. */
export interface DialogSave {
  node: NodeJSON | null;
  text: string | null;
  title: string | null;
  contentChanged: boolean;
  titleChanged: boolean;
}

// ---- texts -----------------------------------------------------------------

export const NOTICE_EDIT = 'that edit did not save. the pin still holds what it held before.';
export const NOTICE_RENAME = 'that rename did not save. the pin keeps its old name.';
export const ALERT_SOURCE_GONE = 'source no longer found — pin kept as-is';

export function pinLink(id: string): string | null {
  return id === '' ? null : `quorvel://pin/${encodeURIComponent(id)}`;
}

const WEEKDAYS = ['sunday', 'monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday'];
const MONTHS = ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'];

/** "today", "yesterday", a weekday within the week, "<day> <mon>" this year, else with the year. */
export function relativeDate(iso: string | null | undefined, now: Date = new Date()): string {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  const day = (x: Date) => Date.UTC(x.getFullYear(), x.getMonth(), x.getDate()) / 86400000;
  const ago = day(now) - day(d);
  if (ago === 0) return 'today';
  if (ago === 1) return 'yesterday';
  if (ago >= 2 && ago <= 6) return WEEKDAYS[d.getDay()]!;
  const base = `${d.getDate()} ${MONTHS[d.getMonth()]}`;
  return d.getFullYear() === now.getFullYear() ? base : `${base} ${d.getFullYear()}`;
}

/** The first node of the pin's host in the open document, else of its stored content. */
export function firstNodeType(pin: Pin, editorDoc: unknown): string | null {
  const hosts = pinHosts(editorDoc, pin.id);
  if (hosts.length) return hosts[0]!.type;
  const p = parsedContent(pin.content);
  if (!p) return null;
  return topNodes(p)[0]?.type ?? null;
}

/** Whether a title can live only on the pin record: its first node carries no block title. */
export const titleOnRecord = (pin: Pin, editorDoc: unknown) => !TITLE_CARRIERS.has(firstNodeType(pin, editorDoc) ?? '');

/** Which dialog opens a pin: rich content in the artifact dialog, text in the note dialog. */
export function dialogFor(pin: Pin, hostedInOpenDoc: boolean): 'artifact' | 'note' {
  return hostedInOpenDoc || isBoardLike(pin) || parsedContent(pin.content) !== null ? 'artifact' : 'note';
}
