// The copied-block wrapper: a `div` whose `data-quorvel-block` holds one
// block's JSON. Reading it back is reading outside input, so the JSON is
// cleaned before the schema builds it: no pin or block ids, links only with
// allowed schemes, images only from this app's own asset URLs (a foreign
// image keeps its text), no local path, attachments only with a proper
// hash, attribute values of the types the schema declares.
import type { Schema } from '@tiptap/pm/model';
import { safeHref } from '../schema/links';
import { NODE_NAMES, MARK_NAMES } from '../schema/names';
import { readListStart } from '../schema/nodes';
import type { NodeJSON, MarkJSON } from '../schema/json';

export const WRAPPER_TYPES: ReadonlySet<string> = new Set([
  'paragraph',
  'heading',
  'table',
  'list',
  'blockquote',
  'recipeBlock',
  'decisionBlock',
  'qaBlock',
  'chart',
  'dayMarker',
  'localImage',
  'codeBlock',
  'attachment',
  'horizontalRule',
  'listItem',
]);

const BLOB_HASH = /^[0-9a-f]{64}$/;
const MAX_DEPTH = 200;

export function escapeWrapperAttr(json: string): string {
  return json.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

export function blockWrapperHtml(node: NodeJSON, innerHtml: string): string {
  return `<div data-quorvel-block="${escapeWrapperAttr(JSON.stringify(node))}">${innerHtml}</div>`;
}

export function parseWrapperJSON(attr: string | null): unknown {
  if (!attr) return null;
  try {
    return JSON.parse(attr);
  } catch {
    return null;
  }
}

export interface CleanOptions {
  // Whether a URL is one the shell's asset conversion made.
  isAssetUrl(src: string): boolean;
  schema?: Schema | null;
}

type Json = Record<string, unknown>;
const isObj = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);

// The cleaned top node, or null when it is not a block the wrapper may carry
// or does not survive cleaning.
export function cleanWrapperNode(input: unknown, opts: CleanOptions): NodeJSON | null {
  if (!isObj(input) || typeof input.type !== 'string' || !WRAPPER_TYPES.has(input.type)) return null;
  const out = cleanTree(input, opts);
  const node = out?.[0];
  if (!node) return null;
  // A top-level image that had to go leaves its text in a paragraph.
  return node.type === 'text' ? { type: 'paragraph', content: [node] } : node;
}

// Any pasted node tree (a Markdown paste's nodes), cleaned the same way.
export function cleanPastedNode(input: unknown, opts: CleanOptions): NodeJSON | null {
  if (!isObj(input) || typeof input.type !== 'string') return null;
  const node = cleanTree(input, opts)?.[0];
  if (!node) return null;
  return node.type === 'text' ? { type: 'paragraph', content: [node] } : node;
}

// Iterative: a tree of any depth is walked with its own stack; deeper than
// MAX_DEPTH is refused as a whole.
function cleanTree(root: Json, opts: CleanOptions): NodeJSON[] | null {
  interface Frame {
    src: Json;
    depth: number;
    out: NodeJSON[]; // where the cleaned node goes
  }
  const top: NodeJSON[] = [];
  const stack: Frame[] = [{ src: root, depth: 0, out: top }];
  while (stack.length) {
    const { src, depth, out } = stack.pop()!;
    if (depth > MAX_DEPTH) return null;
    const type = src.type;
    if (typeof type !== 'string' || !NODE_NAMES.has(type) || type === 'doc') continue;
    const cleaned = cleanNode(type, src, opts);
    if (!cleaned) continue;
    out.push(cleaned);
    if (cleaned.type === 'text') continue;
    if (Array.isArray(src.content) && cleaned.content) {
      const kids = src.content;
      // Pushed in reverse so they come out in order.
      for (let i = kids.length - 1; i >= 0; i--) {
        const k = kids[i];
        if (isObj(k)) stack.push({ src: k, depth: depth + 1, out: cleaned.content });
      }
    }
  }
  // Children were pushed into arrays in pop order, which the reverse push
  // made document order; empty content arrays go.
  dropEmptyContent(top);
  return top;
}

function dropEmptyContent(nodes: NodeJSON[]): void {
  const stack = [...nodes];
  while (stack.length) {
    const n = stack.pop()!;
    if (n.content) {
      if (!n.content.length) delete n.content;
      else stack.push(...n.content);
    }
  }
}

function cleanNode(type: string, src: Json, opts: CleanOptions): NodeJSON | null {
  if (type === 'text') {
    if (typeof src.text !== 'string' || src.text === '') return null;
    const t: NodeJSON = { type: 'text', text: src.text };
    const marks = cleanMarks(src.marks);
    if (marks.length) t.marks = marks;
    return t;
  }
  const attrs = isObj(src.attrs) ? { ...src.attrs } : {};
  // Pin and block ids never come from a paste; a pinRef keeps its target.
  delete attrs.blockId;
  if (type !== 'pinRef') delete attrs.pinId;
  if (type === 'attachment') {
    if (attrs.kind !== 'image' && attrs.kind !== 'file') attrs.kind = 'file';
    // A file named without a hash (a link into an exported folder's files/,
    // pasted back) names no path and stays; any hash names one and must be a blob's.
    const nameOnly = attrs.kind === 'file' && (attrs.blob_hash === null || attrs.blob_hash === undefined);
    if (nameOnly) attrs.blob_hash = null;
    else if (typeof attrs.blob_hash !== 'string' || !BLOB_HASH.test(attrs.blob_hash)) return null;
  }
  if (type === 'list' && 'start' in attrs) attrs.start = readListStart(attrs.start);
  if (type === 'localImage') {
    attrs.localPath = null;
    const src0 = attrs.src;
    if (typeof src0 !== 'string' || !opts.isAssetUrl(src0)) {
      const alt = typeof attrs.alt === 'string' ? attrs.alt.trim() : '';
      return alt ? { type: 'text', text: alt } : null;
    }
  }
  const node: NodeJSON = { type };
  const typed = typeAttrs(type, attrs, opts.schema ?? null);
  if (Object.keys(typed).length) node.attrs = typed;
  if (Array.isArray(src.content)) node.content = [];
  return node;
}

function cleanMarks(marks: unknown): MarkJSON[] {
  if (!Array.isArray(marks)) return [];
  const out: MarkJSON[] = [];
  for (const m of marks) {
    if (!isObj(m) || typeof m.type !== 'string' || !MARK_NAMES.has(m.type)) continue;
    if (m.type === 'link') {
      const a = isObj(m.attrs) ? m.attrs : {};
      const href = safeHref(a.href);
      if (!href) continue; // the text stays, the link goes
      const attrs: Record<string, unknown> = { href };
      if (typeof a.title === 'string') attrs.title = a.title;
      out.push({ type: 'link', attrs });
      continue;
    }
    out.push({ type: m.type });
  }
  return out;
}

// Attribute values of the declared type; anything else falls back to the
// default. Without a schema the values pass as plain JSON scalars.
function typeAttrs(type: string, attrs: Json, schema: Schema | null): Json {
  const spec = schema?.nodes[type]?.spec.attrs as Record<string, { default?: unknown }> | undefined;
  const out: Json = {};
  for (const [k, v] of Object.entries(attrs)) {
    if (spec && !(k in spec)) continue;
    const dflt = spec?.[k]?.default;
    if (dflt === undefined || dflt === null) {
      if (v === null || ['string', 'number', 'boolean'].includes(typeof v)) out[k] = v;
      else if (k === 'colwidth' && Array.isArray(v) && v.every((n) => typeof n === 'number')) out[k] = v;
      else if (k === 'source' && type === 'chart' && isObj(v)) out[k] = v;
      continue;
    }
    if (typeof v === typeof dflt) out[k] = v;
  }
  return out;
}
