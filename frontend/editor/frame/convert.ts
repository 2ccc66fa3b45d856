// "convert to…": which kinds a block may become, how a block flattens into
// paragraphs, and the node(s) that replace it. Plain JSON in and out, so
// the phone screens use the same rules without an editor frame.
import type { NodeJSON } from '../schema/json';

export type ConvertTarget = 'bullet' | 'ordered' | 'task' | 'blockquote' | 'qaBlock' | 'codeBlock' | 'paragraphs';

export const CONVERTIBLE_KINDS: ReadonlySet<string> = new Set(['list', 'blockquote', 'qaBlock', 'recipeBlock', 'decisionBlock', 'codeBlock']);

const CANDIDATES: readonly ConvertTarget[] = ['bullet', 'ordered', 'task', 'blockquote', 'qaBlock', 'codeBlock', 'paragraphs'];
const MARKERS: ReadonlySet<string> = new Set(['bullet', 'ordered', 'task']);

export const TARGET_LABEL: Record<ConvertTarget, string> = {
  bullet: 'bullet list',
  ordered: 'numbered list',
  task: 'task list',
  blockquote: 'outline',
  qaBlock: 'q&a',
  codeBlock: 'code block',
  paragraphs: 'plain paragraphs',
};

const SLOT_PREFIX: Record<string, readonly string[]> = {
  recipeBlock: ['given: ', 'do: ', 'result: '],
  decisionBlock: ['considered: ', 'chose: ', 'because: '],
};

const CONTAINERS: ReadonlySet<string> = new Set(['list', 'listItem', 'blockquote', 'qaBlock']);

function hasContent(n: NodeJSON): boolean {
  return Array.isArray(n.content) && n.content.length > 0;
}

function attr(n: NodeJSON, key: string): unknown {
  return n.attrs ? n.attrs[key] : undefined;
}

function pinOf(n: NodeJSON): string | null {
  const p = attr(n, 'pinId');
  return typeof p === 'string' ? p : null;
}

function para(content: NodeJSON[] | undefined, pinId: string | null): NodeJSON {
  const out: NodeJSON = { type: 'paragraph', attrs: { blockId: null, pinId } };
  if (content && content.length) out.content = content;
  return out;
}

// A paragraph with `prefix` written before its content, joined with a
// leading unmarked text so no two plain text nodes sit side by side.
function prefixed(p: NodeJSON, prefix: string): NodeJSON {
  const content = p.content ?? [];
  const first = content[0];
  const rest = content.slice(1);
  const lead: NodeJSON[] =
    first && first.type === 'text' && !(first.marks && first.marks.length)
      ? [{ type: 'text', text: prefix + (first.text ?? '') }]
      : [{ type: 'text', text: prefix }, ...(first ? [first] : [])];
  return { ...p, content: [...lead, ...rest] };
}

// The text of a node, hard breaks as newlines.
function textOf(n: NodeJSON): string {
  if (n.type === 'text') return n.text ?? '';
  if (n.type === 'hardBreak') return '\n';
  return (n.content ?? []).map(textOf).join('');
}

/** A node as paragraphs; null when it does not flatten. */
export function flatten(n: NodeJSON): NodeJSON[] | null {
  switch (n.type) {
    case 'paragraph':
      return [hasContent(n) ? n : dropEmptyContent(n)];
    case 'qaPair': {
      const kids = n.content ?? [];
      const out: NodeJSON[] = [];
      kids.forEach((k, i) => {
        const f = flatten(k);
        if (!f) return;
        f.forEach((p, j) => {
          const pre = j === 0 && i < 2 && hasContent(p) ? (i === 0 ? 'Q: ' : 'A: ') : '';
          out.push(pre ? prefixed(p, pre) : p);
        });
      });
      return out;
    }
    case 'recipeBlock':
    case 'decisionBlock': {
      const prefixes = SLOT_PREFIX[n.type]!;
      const out: NodeJSON[] = [];
      const kids = n.content ?? [];
      for (let i = 0; i < kids.length; i++) {
        const f = flatten(kids[i]!);
        if (f === null) return null;
        if (!f.length) continue;
        const pre = prefixes[i] ?? '';
        out.push(pre ? prefixed(f[0]!, pre) : f[0]!, ...f.slice(1));
      }
      return out;
    }
    case 'codeBlock': {
      const text = textOf(n);
      if (text === '') return [];
      const pin = pinOf(n);
      return text.split('\n').map((line) => para(line ? [{ type: 'text', text: line }] : undefined, pin));
    }
    case 'horizontalRule':
      return [para([{ type: 'text', text: '---' }], pinOf(n))];
    default: {
      if (CONTAINERS.has(n.type)) {
        const out: NodeJSON[] = [];
        for (const k of n.content ?? []) {
          const f = flatten(k);
          if (f === null) return null;
          out.push(...f);
        }
        return out;
      }
      if (!hasContent(n)) return null;
      if ((n.content ?? []).some(hasContent)) return null;
      return [para(n.content, pinOf(n))];
    }
  }
}

function dropEmptyContent(p: NodeJSON): NodeJSON {
  if (!('content' in p)) return p;
  const { content: _c, ...rest } = p;
  return rest;
}

/** The lines a node gives a code block; null when it does not flatten. */
export function linesOf(n: NodeJSON): string[] | null {
  switch (n.type) {
    case 'paragraph':
      return [textOf(n)];
    case 'codeBlock':
      return [textOf(n)];
    case 'horizontalRule':
      return ['---'];
    case 'qaPair':
    case 'recipeBlock':
    case 'decisionBlock':
    case 'list':
    case 'listItem':
    case 'blockquote':
    case 'qaBlock': {
      const out: string[] = [];
      for (const k of n.content ?? []) {
        const l = linesOf(k);
        if (l === null) return null;
        out.push(...l);
      }
      return out;
    }
    default: {
      const f = flatten(n);
      return f === null ? null : f.map(textOf);
    }
  }
}

/** A list's marker: its first item's, bullet when none. */
export function listMarker(list: NodeJSON): string {
  const m = attr(list.content?.[0] ?? { type: 'listItem' }, 'marker');
  return typeof m === 'string' && m ? m : 'bullet';
}

/** The targets a block may be converted to, in menu order. */
export function conversionTargets(block: NodeJSON): ConvertTarget[] {
  const kind = block.type;
  if (!CONVERTIBLE_KINDS.has(kind)) return [];
  const flat = flatten(block);
  const own = kind === 'list' ? listMarker(block) : null;
  return CANDIDATES.filter((t) => {
    if (kind === 'list' && MARKERS.has(t)) return t !== own;
    if (t === kind) return false;
    if (flat === null) return false;
    if (t === 'paragraphs' && !flat.length) return false;
    return true;
  });
}

function titleAttr(block: NodeJSON): string | null {
  const t = attr(block, 'blockTitle');
  return typeof t === 'string' && t ? t : null;
}

function remark(n: NodeJSON, marker: string): NodeJSON {
  const out: NodeJSON = { ...n };
  if (n.type === 'listItem') {
    const checked = marker === 'task' ? attr(n, 'checked') === true : false;
    out.attrs = { ...(n.attrs ?? {}), marker, checked };
  }
  if (n.content) out.content = n.content.map((c) => remark(c, marker));
  return out;
}

function item(p: NodeJSON, marker: string): NodeJSON {
  return { type: 'listItem', attrs: { marker, checked: false, blockTitle: null, pinId: null }, content: [p] };
}

/**
 * The node(s) that replace `block` for `target`, or null when the
 * conversion is not allowed.
 */
export function convertBlock(block: NodeJSON, target: ConvertTarget): NodeJSON[] | null {
  if (!conversionTargets(block).includes(target)) return null;
  const title = titleAttr(block);
  if (block.type === 'list' && MARKERS.has(target)) return [remark(block, target)];
  const flat = flatten(block) ?? [];
  const paras = flat.length ? flat : [para(undefined, null)];
  switch (target) {
    case 'bullet':
    case 'ordered':
    case 'task':
      return [{ type: 'list', attrs: { blockId: null, pinId: null, blockTitle: title }, content: paras.map((p) => item(p, target)) }];
    case 'blockquote':
      return [{ type: 'blockquote', attrs: { blockId: null, pinId: null, blockTitle: title }, content: paras }];
    case 'qaBlock': {
      const pairs: NodeJSON[] = [];
      for (let i = 0; i < paras.length; i += 2) {
        pairs.push({ type: 'qaPair', content: [paras[i]!, paras[i + 1] ?? para(undefined, null)] });
      }
      return [{ type: 'qaBlock', attrs: { blockId: null, pinId: null, blockTitle: title }, content: pairs }];
    }
    case 'codeBlock': {
      const text = (linesOf(block) ?? []).join('\n');
      const out: NodeJSON = { type: 'codeBlock', attrs: { blockId: null, pinId: null, blockTitle: title, language: null } };
      if (text) out.content = [{ type: 'text', text }];
      return [out];
    }
    case 'paragraphs':
      return flat.length ? flat : null;
  }
}
