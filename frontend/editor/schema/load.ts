// Every stored document passes through here before it reaches an editor:
// parse, normalise older forms, check it against the schema, fill derived
// block ids. A document this version cannot represent opens read-only, so
// the editor never saves a mangled copy over it.
import type { Schema, NodeType, MarkType } from '@tiptap/pm/model';
import { editorSchema } from './extensions';
import { NODE_NAMES, MARK_NAMES, LIST_MARKERS } from './names';
import { emptyDoc, isObject, type DocJSON, type MarkJSON, type NodeJSON } from './json';
import { safeHref } from './links';
import { readBlockState, readListStart, readMarker, readPixels } from './nodes';
import { fillDerivedIds } from '../ids/blockIds';

export const READ_ONLY_NOTICE = "this page holds something this version cannot edit, so it opens read-only.";

export type ReadOnlyReason = 'unparsable' | 'not-doc' | 'unknown-node' | 'unknown-mark' | 'invalid';

export type DocReading =
  | { doc: DocJSON; readOnly: false }
  | { doc: DocJSON; readOnly: true; reason: ReadOnlyReason; notice: string };

/** Deeper than this is not a document anyone wrote; it would also overflow the renderer. */
export const MAX_DEPTH = 1000;

const OLD_LISTS: Record<string, string> = { taskList: 'task', bulletList: 'bullet', orderedList: 'ordered' };

function asNode(v: unknown): NodeJSON | null {
  return isObject(v) && typeof v.type === 'string' ? (v as unknown as NodeJSON) : null;
}

/**
 * The load normalisation, on a copy: older list types, algorithm blocks,
 * loose Q&A paragraphs. Does not check the schema.
 */
export function normaliseDoc<T extends NodeJSON>(doc: T): T {
  const copy = structuredClone(doc);
  // Parent-first, iterative: stored documents may nest deeply.
  const stack: { node: NodeJSON; inheritedMarker: string | null }[] = [{ node: copy, inheritedMarker: null }];
  while (stack.length) {
    const { node, inheritedMarker } = stack.pop()!;
    let childMarker: string | null = null;
    if (node.type in OLD_LISTS) {
      childMarker = OLD_LISTS[node.type]!;
      node.type = 'list';
      if (isObject(node.attrs)) {
        const { itemTypeName: _i, start: _s, ...rest } = node.attrs;
        if (Object.keys(rest).length) node.attrs = rest;
        else delete node.attrs;
      }
    } else if (node.type === 'taskItem') {
      node.type = 'listItem';
      const a = isObject(node.attrs) ? node.attrs : {};
      node.attrs = { ...a, marker: 'task', checked: a.checked === true };
    } else if (node.type === 'listItem') {
      const a = isObject(node.attrs) ? node.attrs : {};
      if (!(LIST_MARKERS as readonly unknown[]).includes(a.marker)) {
        // Items of an older numbered list stay numbered.
        node.attrs = { ...a, marker: inheritedMarker === 'ordered' ? 'ordered' : 'bullet', checked: false };
      }
    } else if (node.type === 'algorithmBlock') {
      node.type = 'recipeBlock';
    }
    if (!Array.isArray(node.content)) continue;
    if (node.type === 'qaBlock') node.content = pairQa(node.content);
    if (node.type === 'qaPair') stripQaPrefixes(node);
    for (let i = node.content.length - 1; i >= 0; i--) {
      const child = asNode(node.content[i]);
      if (child) stack.push({ node: child, inheritedMarker: childMarker });
    }
  }
  return copy;
}

function pairQa(children: unknown[]): NodeJSON[] {
  const out: NodeJSON[] = [];
  let pending: NodeJSON | null = null;
  const flush = () => {
    if (pending) out.push({ type: 'qaPair', content: [pending, { type: 'paragraph' }] });
    pending = null;
  };
  for (const c of children) {
    const child = asNode(c);
    if (!child) continue;
    if (child.type === 'paragraph') {
      if (pending) {
        out.push({ type: 'qaPair', content: [pending, child] });
        pending = null;
      } else pending = child;
    } else {
      flush();
      out.push(child);
    }
  }
  flush();
  return out;
}

function stripQaPrefixes(pair: NodeJSON): void {
  const kids = pair.content ?? [];
  if (kids.length !== 2 || kids.some((k) => asNode(k)?.type !== 'paragraph')) return;
  (['Q: ', 'A: '] as const).forEach((prefix, i) => {
    const p = kids[i]!;
    const first = asNode(p.content?.[0]);
    if (!first || first.type !== 'text' || typeof first.text !== 'string' || !first.text.startsWith(prefix)) return;
    first.text = first.text.slice(prefix.length);
    if (first.text === '') p.content!.shift();
    if (p.content!.length === 0) delete p.content;
  });
}

// ---- attribute types -------------------------------------------------------

const optString = (v: unknown) => (typeof v === 'string' ? v : null);
const idString = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);

/** The value an attribute reads as, given what was stored. */
function coerceAttr(type: string, name: string, v: unknown, dflt: unknown): unknown {
  if (v === undefined) return dflt;
  switch (name) {
    case 'blockId':
    case 'pinId':
    case 'targetId':
      return idString(v);
    case 'blockTitle': {
      const s = typeof v === 'string' ? v.trim() : '';
      return s === '' ? null : s;
    }
    case 'level': {
      const n = typeof v === 'number' ? v : Number(v);
      return Number.isInteger(n) ? Math.min(3, Math.max(1, n)) : 1;
    }
    case 'marker':
      return readMarker(v);
    case 'start':
      return type === 'list' ? readListStart(v) : v;
    case 'checked':
    case 'sync':
    case 'collapsed':
      return v === true || v === 'true';
    case 'blockState':
      return readBlockState(v);
    case 'colspan':
    case 'rowspan': {
      const n = Number(v);
      return Number.isInteger(n) && n >= 1 ? n : 1;
    }
    case 'colwidth':
      return Array.isArray(v) && v.every((x) => typeof x === 'number' && Number.isFinite(x) && x >= 0) ? v : null;
    case 'align':
      return v === 'left' || v === 'center' || v === 'right' ? v : null;
    case 'size_bytes':
      return typeof v === 'number' && Number.isSafeInteger(v) && v >= 0 ? v : 0;
    case 'display':
      return v === 'inline' ? 'inline' : 'block';
    case 'whatMatters':
      return typeof v === 'string' ? v : '';
    case 'source':
      return type === 'chart' ? (isObject(v) ? v : null) : v;
    case 'kind':
      if (type === 'chart') return v === 'mindmap' || v === 'timeline' || v === 'flowchart' ? v : 'flowchart';
      if (type === 'attachment') return v === 'image' ? 'image' : 'file';
      return v;
    case 'width':
    case 'height':
      if (type === 'chart') return readPixels(v);
      return typeof v === 'string' || typeof v === 'number' ? String(v) : null;
    case 'language':
    case 'date':
    case 'pageId':
    case 'labelSnapshot':
    case 'blob_hash':
    case 'filename':
    case 'mime_type':
    case 'created_at':
    case 'src':
    case 'alt':
    case 'title':
    case 'localPath':
    case 'size':
    case 'blockStateAt':
    case 'class':
    case 'rel':
    case 'target':
      return optString(v);
    default:
      return v;
  }
}

function coerceAttrs(type: NodeType | MarkType, given: unknown): Record<string, unknown> | undefined {
  const spec = type.spec.attrs ?? {};
  const names = Object.keys(spec);
  if (names.length === 0) return undefined;
  const src = isObject(given) ? given : {};
  const out: Record<string, unknown> = {};
  for (const name of names) {
    const dflt = (spec[name] as { default?: unknown }).default ?? null;
    out[name] = coerceAttr(type.name, name, src[name], dflt);
  }
  return out;
}

interface Found {
  unknownNode: boolean;
  unknownMark: boolean;
  tooDeep: boolean;
}

/** Attributes to their types, unsafe links dropped (text kept); reports what the schema lacks. */
function conform(doc: NodeJSON, schema: Schema): Found {
  const found: Found = { unknownNode: false, unknownMark: false, tooDeep: false };
  const stack: { node: NodeJSON; depth: number }[] = [{ node: doc, depth: 0 }];
  while (stack.length) {
    const { node, depth } = stack.pop()!;
    if (depth > MAX_DEPTH) {
      found.tooDeep = true;
      continue;
    }
    const type = schema.nodes[node.type];
    if (!type || !NODE_NAMES.has(node.type)) {
      found.unknownNode = true;
      continue;
    }
    const attrs = coerceAttrs(type, node.attrs);
    if (attrs) node.attrs = attrs;
    else delete node.attrs;
    if (node.type === 'text') {
      if (Array.isArray(node.marks)) {
        const kept: MarkJSON[] = [];
        for (const m of node.marks) {
          const mark = isObject(m) && typeof m.type === 'string' ? (m as unknown as MarkJSON) : null;
          const mt = mark ? schema.marks[mark.type] : undefined;
          if (!mark || !mt || !MARK_NAMES.has(mark.type)) {
            found.unknownMark = true;
            continue;
          }
          const a = coerceAttrs(mt, mark.attrs);
          if (mark.type === 'link' && (!a || safeHref(a.href) === null)) continue;
          kept.push(a ? { type: mark.type, attrs: a } : { type: mark.type });
        }
        if (kept.length) node.marks = kept;
        else delete node.marks;
      }
      continue;
    }
    if (node.content !== undefined) {
      if (!Array.isArray(node.content)) {
        delete node.content;
        continue;
      }
      // Empty text nodes are not valid; they hold nothing.
      node.content = node.content.filter((c) => {
        const n = asNode(c);
        if (!n) {
          found.unknownNode = true;
          return false;
        }
        return !(n.type === 'text' && (typeof n.text !== 'string' || n.text === ''));
      });
      if (node.content.length === 0) delete node.content;
      else for (let i = node.content.length - 1; i >= 0; i--) stack.push({ node: node.content[i]!, depth: depth + 1 });
    }
  }
  return found;
}

function checks(doc: NodeJSON, schema: Schema): boolean {
  try {
    schema.nodeFromJSON(doc).check();
    return true;
  } catch {
    return false;
  }
}

function plainText(node: unknown, depth = 0): string {
  const n = asNode(node);
  if (!n || depth > MAX_DEPTH) return '';
  if (typeof n.text === 'string') return n.text;
  return (Array.isArray(n.content) ? n.content : []).map((c) => plainText(c, depth + 1)).filter((t) => t !== '').join(' ');
}

/** What a read-only editor shows of a document it cannot edit: its text, one paragraph per top-level node. */
function displayCopy(doc: NodeJSON | null): DocJSON {
  const top = doc && Array.isArray(doc.content) ? doc.content : [];
  const paras: NodeJSON[] = top
    .map((n) => plainText(n).trim())
    .filter((t) => t !== '')
    .map((t) => ({ type: 'paragraph', attrs: { pinId: null, blockId: null }, content: [{ type: 'text', text: t }] }));
  return paras.length ? { type: 'doc', content: paras } : emptyDoc();
}

function depthOver(root: NodeJSON, max: number): boolean {
  const stack: [unknown, number][] = [[root, 0]];
  while (stack.length) {
    const [n, d] = stack.pop()!;
    if (d > max) return true;
    const kids = isObject(n) && Array.isArray(n.content) ? n.content : [];
    for (const k of kids) stack.push([k, d + 1]);
  }
  return false;
}

function readOnly(reason: ReadOnlyReason, doc: DocJSON): DocReading {
  return { doc, readOnly: true, reason, notice: READ_ONLY_NOTICE };
}

/**
 * A stored document as the page editor must open it. Absent or empty is the
 * empty document; with a page id the derived ids are filled in.
 */
export function readStoredDoc(stored: unknown, pageId: string | null): DocReading {
  let value: unknown = stored;
  if (value === null || value === undefined || (typeof value === 'string' && value.trim() === '')) {
    value = emptyDoc();
  } else if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      return readOnly('unparsable', emptyDoc());
    }
  }
  const node = asNode(value);
  if (!node || node.type !== 'doc') return readOnly('not-doc', emptyDoc());
  if (depthOver(node, MAX_DEPTH)) return readOnly('invalid', emptyDoc());
  const schema = editorSchema();
  const doc = normaliseDoc(node);
  if (!Array.isArray(doc.content) || doc.content.length === 0) doc.content = emptyDoc().content!;
  const found = conform(doc, schema);
  if (found.unknownNode) return readOnly('unknown-node', displayCopy(node));
  if (found.unknownMark) return readOnly('unknown-mark', displayCopy(node));
  if (found.tooDeep || !checks(doc, schema)) return readOnly('invalid', displayCopy(found.tooDeep ? null : node));
  const ready = (pageId ? fillDerivedIds(doc, pageId) : doc) as DocJSON;
  return { doc: ready, readOnly: false };
}
