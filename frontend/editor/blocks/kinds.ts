// Block kinds and families (type chips, block actions, pin classes), the
// readings of stored fragments that the pin views use, and the page label.
import { isObject, type NodeJSON } from '../schema/json';

export type Family = 'files' | 'structure' | 'code' | 'charts' | 'lists' | 'text';

/** Just enough of a node, live or JSON, to name its kind. */
export interface KindNode {
  type: string | { name: string };
  attrs?: Record<string, unknown> | null;
  /** JSON children, or a live node's first child via `firstChild`. */
  content?: unknown;
  firstChild?: KindNode | null;
}

const typeName = (n: KindNode) => (typeof n.type === 'string' ? n.type : n.type.name);

function firstChildOf(n: KindNode): KindNode | null {
  if (n.firstChild !== undefined) return n.firstChild;
  return Array.isArray(n.content) && isObject(n.content[0]) ? (n.content[0] as unknown as KindNode) : null;
}

/** The chip label of a node, or null for the kinds without one. */
export function kindLabel(node: KindNode): string | null {
  switch (typeName(node)) {
    case 'attachment':
      return node.attrs?.kind === 'image' ? null : 'file';
    case 'table':
      return 'table';
    case 'qaBlock':
      return 'q&a';
    case 'blockquote':
      return 'outline';
    case 'recipeBlock':
    case 'algorithmBlock':
      return 'recipe';
    case 'decisionBlock':
      return 'decision';
    case 'codeBlock':
      return 'code';
    case 'chart': {
      const k = node.attrs?.kind;
      return k === 'flowchart' || k === 'mindmap' || k === 'timeline' ? k : 'chart';
    }
    case 'list': {
      const m = firstChildOf(node)?.attrs?.marker;
      return m === 'task' ? 'tasks' : m === 'ordered' ? 'numbered' : 'list';
    }
    default:
      return null;
  }
}

const FAMILY: Record<string, Family> = {
  text: 'text',
  tasks: 'lists',
  numbered: 'lists',
  list: 'lists',
  outline: 'structure',
  'q&a': 'structure',
  recipe: 'structure',
  decision: 'structure',
  table: 'structure',
  chart: 'charts',
  flowchart: 'charts',
  mindmap: 'charts',
  timeline: 'charts',
  code: 'code',
  file: 'files',
  image: 'files',
};

export function familyOfKind(kind: string | null | undefined): Family | null {
  return kind ? (FAMILY[kind] ?? null) : null;
}

export function kindOfNode(node: KindNode): { label: string | null; family: Family | null } {
  const label = kindLabel(node);
  return { label, family: familyOfKind(label) };
}

// ---- stored fragments (pin content) ---------------------------------------

export function looksLikeJSON(s: unknown): boolean {
  if (typeof s !== 'string') return false;
  const t = s.trim();
  return t.length >= 2 && (t[0] === '{' || t[0] === '[');
}

/** The fragment a content string holds, or null when it is plain text or does not parse. */
export function parseFragment(content: unknown): NodeJSON | NodeJSON[] | null {
  if (isObject(content) || Array.isArray(content)) return content as unknown as NodeJSON;
  if (!looksLikeJSON(content)) return null;
  try {
    const v: unknown = JSON.parse(content as string);
    return isObject(v) || Array.isArray(v) ? (v as unknown as NodeJSON) : null;
  } catch {
    return null;
  }
}

/** Every node depth first (iterative; fragments may nest deeply). */
function eachNode(root: NodeJSON | NodeJSON[], visit: (n: NodeJSON) => void): void {
  const stack: unknown[] = Array.isArray(root) ? [...root].reverse() : [root];
  while (stack.length) {
    const n = stack.pop();
    if (!isObject(n) || typeof n.type !== 'string') continue;
    visit(n as unknown as NodeJSON);
    if (Array.isArray(n.content)) for (let i = n.content.length - 1; i >= 0; i--) stack.push(n.content[i]);
  }
}

const isImage = (n: NodeJSON) => n.type === 'localImage' || (n.type === 'attachment' && n.attrs?.kind === 'image');
const isFile = (n: NodeJSON) => n.type === 'attachment' && n.attrs?.kind !== 'image';

function textOf(node: unknown, depth = 0): string {
  if (!isObject(node) || depth > 2000) return '';
  if (typeof node.text === 'string') return node.text;
  const kids = Array.isArray(node.content) ? node.content : [];
  return kids
    .map((k) => textOf(k, depth + 1))
    .filter((t) => t !== '')
    .join(' ');
}

/** Plain text of pin content: text nodes depth first, a blank between siblings. */
export function fragmentPlainText(content: unknown): string {
  if (typeof content === 'string' && !looksLikeJSON(content)) return content.trim();
  const frag = parseFragment(content);
  if (!frag) return typeof content === 'string' ? content.trim() : '';
  return (Array.isArray(frag) ? frag.map((f) => textOf(f)).filter((t) => t !== '').join(' ') : textOf(frag)).trim();
}

function topLevel(frag: NodeJSON | NodeJSON[]): NodeJSON[] {
  if (Array.isArray(frag)) return frag;
  return frag.type === 'doc' ? (frag.content ?? []) : [frag];
}

export interface PinLike {
  content: unknown;
  object_type?: string | null;
  title?: string | null;
}

const ARTIFACT_TYPES = new Set(['artifact', 'board', 'table', 'file']);

/** The kind a pin is shown as. */
export function pinKind(pin: PinLike): string {
  const frag = parseFragment(pin.content);
  if (frag) {
    let image = false;
    let file = false;
    let text = false;
    eachNode(frag, (n) => {
      if (isImage(n)) image = true;
      if (isFile(n)) file = true;
      if (typeof n.text === 'string' && n.text.trim() !== '') text = true;
    });
    if (image && !text) return 'image';
    if (file && !text) return 'file';
  }
  if (pin.object_type === 'file') return 'file';
  if (!ARTIFACT_TYPES.has(pin.object_type ?? '')) return 'text';
  if (!frag) return 'board';
  const top = topLevel(frag);
  if (top.length !== 1 || !isObject(top[0])) return 'board';
  const only = top[0];
  if (isImage(only)) return 'image';
  const legacy: Record<string, string> = { taskList: 'tasks', orderedList: 'numbered', bulletList: 'list' };
  if (only.type in legacy) return legacy[only.type]!;
  return kindLabel(only) ?? 'board';
}

/** "note" or "artifact". */
export function pinType(pin: PinLike | null | undefined): 'note' | 'artifact' {
  if (!pin) return 'note';
  if (ARTIFACT_TYPES.has(pin.object_type ?? '')) return 'artifact';
  const frag = parseFragment(pin.content);
  return frag && !Array.isArray(frag) ? 'artifact' : 'note';
}

export function pinSearchText(title: unknown, content: unknown): string {
  const parts: string[] = [];
  if (typeof title === 'string' && !looksLikeJSON(title) && title.trim() !== '') parts.push(title.trim());
  const frag = parseFragment(content);
  if (!frag) {
    if (typeof content === 'string' && content.trim() !== '') parts.push(content.trim());
  } else {
    eachNode(frag, (n) => {
      if (typeof n.text === 'string' && n.text.trim() !== '') parts.push(n.text.trim());
      for (const a of ['blockTitle', 'filename', 'alt']) {
        const v = n.attrs?.[a];
        if (typeof v === 'string' && v.trim() !== '') parts.push(v.trim());
      }
    });
  }
  return parts.join(' ').trim();
}

function cut(s: string, max: number): string {
  const chars = [...s];
  return chars.length > max ? chars.slice(0, max).join('') + '…' : s;
}

const firstLine = (s: string) => s.split(/\r\n|\r|\n/)[0]!.trim();

export function pinDisplayTitle(title: unknown, content: unknown, max = 60): string | null {
  const t = typeof title === 'string' && !looksLikeJSON(title) ? title.trim() : '';
  const s = t !== '' ? t : firstLine(fragmentPlainText(content));
  return s === '' ? null : cut(s, max);
}

export function pinPreviewLine(content: unknown): string {
  const s = firstLine(fragmentPlainText(content));
  return s === '' ? '' : cut(s, 80);
}

export interface FileDescriptor {
  blob_hash: string | null;
  filename: string;
  mime_type: string | null;
  size_bytes: number;
}

export function fileDescriptor(content: unknown): FileDescriptor | null {
  const frag = parseFragment(content);
  if (!frag) return null;
  let found: NodeJSON | null = null;
  eachNode(frag, (n) => {
    if (!found && isFile(n)) found = n;
  });
  if (!found) return null;
  const a = (found as NodeJSON).attrs ?? {};
  return {
    blob_hash: typeof a.blob_hash === 'string' ? a.blob_hash : null,
    filename: typeof a.filename === 'string' && a.filename !== '' ? a.filename : 'untitled',
    mime_type: typeof a.mime_type === 'string' ? a.mime_type : null,
    size_bytes: typeof a.size_bytes === 'number' ? a.size_bytes : 0,
  };
}

export function imageDescriptor(content: unknown): { blob_hash: string | null; filename: string } | null {
  const frag = parseFragment(content);
  if (!frag) return null;
  let found: NodeJSON | null = null;
  eachNode(frag, (n) => {
    if (!found && isImage(n)) found = n;
  });
  if (!found) return null;
  const a = (found as NodeJSON).attrs ?? {};
  const hash = typeof a.blob_hash === 'string' && a.blob_hash !== '' ? a.blob_hash : typeof a.src === 'string' ? a.src : null;
  return { blob_hash: hash, filename: typeof a.filename === 'string' && a.filename !== '' ? a.filename : 'image' };
}

export const PIN_REFUSAL = 'part of this is already pinned. unpin it first, or select around it.';

/** A block counts as pinned when a pin hosts its pinId or holds the same content. */
export function isPinned(block: { pinId?: string | null; content?: string | null }, pins: readonly { id: string; content?: string | null }[]): boolean {
  return pins.some((p) => (block.pinId && p.id === block.pinId) || (block.content != null && p.content === block.content));
}

// ---- document tests on stored JSON ----------------------------------------

export function docHasDayMarker(doc: unknown, date: string): boolean {
  const d = parseFragment(doc);
  if (!d || Array.isArray(d)) return false;
  return (d.content ?? []).some((n) => isObject(n) && n.type === 'dayMarker' && n.attrs?.date === date);
}

export function docHasText(doc: unknown): boolean {
  const d = parseFragment(doc);
  if (!d) return false;
  let found = false;
  eachNode(d, (n) => {
    if (typeof n.text === 'string' && n.text.trim() !== '') found = true;
  });
  return found;
}

// ---- page label ------------------------------------------------------------

export interface LabelPage {
  date: string;
  what_matters_now?: string | null;
  lineage_id?: string | null;
  lineage_mode?: string | null;
}
export interface LabelTrail {
  id: string;
  name: string;
  parent_id?: string | null;
}

export const MAX_TRAIL_STEPS = 1000;

/** Trail names from the outermost down to the given trail; [] when it is not listed. */
export function trailPath(trailId: string | null | undefined, trails: readonly LabelTrail[]): string[] {
  const byId = new Map(trails.map((t) => [t.id, t]));
  const names: string[] = [];
  const seen = new Set<string>();
  let cur = trailId ? byId.get(trailId) : undefined;
  for (let steps = 0; cur && !seen.has(cur.id) && steps <= MAX_TRAIL_STEPS; steps++) {
    seen.add(cur.id);
    names.push(cur.name);
    cur = cur.parent_id ? byId.get(cur.parent_id) : undefined;
  }
  return names.reverse();
}

export function joinTrailPath(names: readonly string[]): string {
  if (names.length <= 3) return names.join(':');
  return [names[0]!, '...', names[names.length - 2]!, names[names.length - 1]!].join(':');
}

export function pageLabel(page: LabelPage, trails: readonly LabelTrail[]): string {
  const focus = (page.what_matters_now ?? '').trim();
  const path = trailPath(page.lineage_id, trails);
  if (path.length === 0) return focus ? `${page.date}:${focus}` : page.date;
  const joined = joinTrailPath(path);
  if (page.lineage_mode === 'continuous') return joined;
  return `${joined}:${focus || page.date}`;
}

export interface PageAddress {
  date: string;
  pageNumber: number | null;
  id: string | null;
}

export function pageAddress(page: { date: string; page_number?: unknown; id?: unknown; page?: unknown; lines?: unknown }): PageAddress {
  if ('page' in page && 'lines' in page) {
    throw new Error('pageAddress: that is a page-with-lines, not a page row — pass its .page');
  }
  const n = page.page_number;
  return {
    date: page.date,
    pageNumber: typeof n === 'number' && Number.isInteger(n) ? n : null,
    id: typeof page.id === 'string' && page.id.trim() !== '' ? page.id : null,
  };
}
