// The page's text drawn without the editor, for the first screen: the
// stored document read into plain elements shaped as the editor draws them
// (so the styles are the same and the swap does not move the text), and the
// caret and the keys typed on it carried over to the editor once it is in.
// Nothing here parses the editor's schema: a document this cannot read is
// left to the editor (`readPageText` answers null).

export type TextPiece =
  | { kind: 'text'; text: string; marks: string[]; at: number }
  | { kind: 'break'; at: number }
  | { kind: 'atom'; text: string; at: number };

export interface TextBlock {
  kind: 'block';
  tag: string;
  attrs: Record<string, string>;
  children: (TextBlock | TextLine)[];
  // A block only the editor draws shows its label meanwhile.
  text?: string;
}

// A text block: its pieces carry their offsets in the editor's counting
// (a break or an inline node counts one).
export interface TextLine {
  kind: 'line';
  tag: string;
  attrs: Record<string, string>;
  index: number;
  pieces: TextPiece[];
  size: number;
}

import type { Node as PMNode } from '@tiptap/pm/model';

type Json = { type?: unknown; attrs?: Record<string, unknown>; content?: unknown; text?: unknown; marks?: unknown };

const MARK_TAG: Record<string, string> = { bold: 'strong', italic: 'em', strike: 's', code: 'code', underline: 'u', link: 'a' };
const BLOCK_TAG: Record<string, string> = {
  blockquote: 'blockquote',
  table: 'table',
  tableRow: 'tr',
  tableHeader: 'th',
  tableCell: 'td',
  recipeBlock: 'div',
  decisionBlock: 'div',
  qaBlock: 'div',
  qaPair: 'div',
};
const BLOCK_CLASS: Record<string, string> = {
  recipeBlock: 'recipe-block',
  decisionBlock: 'decision-block',
  qaBlock: 'qa-block',
  qaPair: 'qa-pair',
};
const MAX_DEPTH = 40;

class Unreadable extends Error {}

function asJson(v: unknown): Json {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) throw new Unreadable();
  return v as Json;
}

function kids(n: Json): Json[] {
  if (n.content === undefined) return [];
  if (!Array.isArray(n.content)) throw new Unreadable();
  return n.content.map(asJson);
}

function label(n: Json): string {
  const a = n.attrs ?? {};
  for (const k of ['labelSnapshot', 'title', 'label', 'name']) if (typeof a[k] === 'string') return a[k] as string;
  return '';
}

// The stored document (its JSON text or value), read into blocks; null
// when it is no document or holds what only the editor knows how to draw.
export type PageTextBlocks = (TextBlock | TextLine)[];

export function readPageText(stored: unknown): PageTextBlocks | null {
  let value = stored;
  if (value === null || value === undefined || (typeof value === 'string' && value.trim() === '')) return [emptyLine(0)];
  try {
    if (typeof value === 'string') value = JSON.parse(value);
    const doc = asJson(value);
    if (doc.type !== 'doc') return null;
    const counter = { next: 0 };
    const out = kids(doc).map((n) => readBlock(n, counter, 1));
    return out.length ? out : [emptyLine(0)];
  } catch {
    return null;
  }
}

function emptyLine(index: number): TextLine {
  return { kind: 'line', tag: 'p', attrs: {}, index, pieces: [], size: 0 };
}

function readLine(n: Json, tag: string, attrs: Record<string, string>, counter: { next: number }): TextLine {
  const pieces: TextPiece[] = [];
  let at = 0;
  for (const c of kids(n)) {
    if (c.type === 'text') {
      if (typeof c.text !== 'string') throw new Unreadable();
      const marks = Array.isArray(c.marks) ? c.marks.map((m) => MARK_TAG[String(asJson(m).type)]).filter((t): t is string => !!t) : [];
      pieces.push({ kind: 'text', text: c.text, marks, at });
      at += c.text.length;
    } else if (c.type === 'hardBreak') {
      pieces.push({ kind: 'break', at });
      at += 1;
    } else if (typeof c.type === 'string') {
      pieces.push({ kind: 'atom', text: label(c), at });
      at += 1;
    } else throw new Unreadable();
  }
  return { kind: 'line', tag, attrs, index: counter.next++, pieces, size: at };
}

function readBlock(n: Json, counter: { next: number }, depth: number): TextBlock | TextLine {
  if (depth > MAX_DEPTH) throw new Unreadable();
  const t = n.type;
  const a = n.attrs ?? {};
  if (t === 'paragraph') return readLine(n, 'p', {}, counter);
  if (t === 'heading') {
    const level = Math.min(6, Math.max(1, Number(a.level) || 1));
    return readLine(n, `h${level}`, {}, counter);
  }
  if (t === 'codeBlock') return readLine(n, 'pre', {}, counter);
  if (t === 'horizontalRule') return { kind: 'block', tag: 'hr', attrs: {}, children: [] };
  if (t === 'list') {
    const items = kids(n).map((item) => {
      const ia = item.attrs ?? {};
      const marker = typeof ia.marker === 'string' ? ia.marker : 'bullet';
      const attrs: Record<string, string> = { 'data-marker': marker };
      if (marker === 'task') attrs['data-checked'] = ia.checked ? 'true' : 'false';
      const body: TextBlock = { kind: 'block', tag: 'div', attrs: {}, children: kids(item).map((c) => readBlock(c, counter, depth + 2)) };
      const box: TextBlock = { kind: 'block', tag: 'label', attrs: marker === 'task' ? {} : { hidden: '' }, children: [] };
      return { kind: 'block', tag: 'li', attrs, children: [box, body] } as TextBlock;
    });
    return { kind: 'block', tag: 'ul', attrs: { 'data-list': '' }, children: items };
  }
  if (typeof t === 'string' && BLOCK_TAG[t]) {
    const attrs: Record<string, string> = BLOCK_CLASS[t] ? { class: BLOCK_CLASS[t] } : {};
    return { kind: 'block', tag: BLOCK_TAG[t], attrs, children: kids(n).map((c) => readBlock(c, counter, depth + 1)) };
  }
  // A block only the editor draws (a chart, an image, a marker): its place
  // is held by a line of its label, which the editor then replaces.
  if (typeof t === 'string' && n.content === undefined) return { kind: 'block', tag: 'div', attrs: { 'data-atom': t }, children: [], text: label(n) };
  throw new Unreadable();
}

// The text the blocks show, one line per text block.
export function pageTextLines(blocks: PageTextBlocks): string[] {
  const out: string[] = [];
  const walk = (b: TextBlock | TextLine) => {
    if (b.kind === 'line') out.push(b.pieces.map((p) => (p.kind === 'break' ? '\n' : p.text)).join(''));
    else b.children.forEach(walk);
  };
  blocks.forEach(walk);
  return out;
}

// ---- the DOM ----

// Text nodes and the line and offset where they start, for the caret.
const placed = new WeakMap<Node, { index: number; at: number }>();

export function drawPageText(into: HTMLElement, blocks: PageTextBlocks, placeholder: string): void {
  const doc = into.ownerDocument;
  const draw = (b: TextBlock | TextLine): HTMLElement => {
    const el = doc.createElement(b.tag);
    for (const [k, v] of Object.entries(b.attrs)) el.setAttribute(k, v);
    if (b.kind === 'block') {
      if (b.text) el.textContent = b.text;
      for (const c of b.children) el.append(draw(c));
      return el;
    }
    el.dataset.line = String(b.index);
    el.dataset.size = String(b.size);
    placed.set(el, { index: b.index, at: 0 });
    if (!b.pieces.length) {
      el.classList.add('is-empty');
      el.append(doc.createElement('br'));
    }
    for (const p of b.pieces) {
      if (p.kind === 'break') {
        el.append(doc.createElement('br'));
        continue;
      }
      const text = doc.createTextNode(p.text);
      placed.set(text, { index: b.index, at: p.at });
      let holder: Node = text;
      for (const tag of p.kind === 'text' ? [...p.marks].reverse() : ['span']) {
        const m = doc.createElement(tag);
        m.append(holder);
        holder = m;
      }
      el.append(holder);
    }
    return el;
  };
  const nodes = blocks.map(draw);
  const first = nodes[0];
  if (nodes.length === 1 && first?.classList.contains('is-empty')) {
    first.classList.add('is-editor-empty');
    first.dataset.placeholder = placeholder;
  }
  into.replaceChildren(...nodes);
}

export interface TextCaret {
  index: number;
  at: number;
}

function pointOf(root: HTMLElement, node: Node, offset: number): TextCaret | null {
  if (!root.contains(node)) return null;
  const known = placed.get(node);
  if (known && node.nodeType === Node.TEXT_NODE) return { index: known.index, at: known.at + Math.min(offset, node.textContent?.length ?? 0) };
  // An element: the caret sits before its child `offset`.
  let el: Node | null = node;
  while (el && el !== root && !(el instanceof HTMLElement && el.dataset.line !== undefined)) el = el.parentNode;
  if (el && el !== root) {
    const line = el as HTMLElement;
    const point = line.ownerDocument.createRange();
    point.setStart(node, offset);
    let at = 0;
    const walker = line.ownerDocument.createTreeWalker(line, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      const p = placed.get(t);
      const len = t.textContent?.length ?? 0;
      if (p && point.comparePoint(t, len) <= 0) at = p.at + len;
    }
    return { index: Number(line.dataset.line), at };
  }
  // Between blocks: the start of the next line, or the end of the last.
  const point = root.ownerDocument.createRange();
  point.setStart(node, offset);
  const lines = root.querySelectorAll<HTMLElement>('[data-line]');
  for (const line of lines) if (point.comparePoint(line, 0) >= 0) return { index: Number(line.dataset.line), at: 0 };
  const last = lines[lines.length - 1];
  return last ? { index: Number(last.dataset.line), at: Number(last.dataset.size) || 0 } : null;
}

// The document position of a line's offset (lines are the text blocks in
// order); past the last line, the end of the last one.
export function positionOf(doc: PMNode, caret: TextCaret): number {
  let seen = 0;
  let found = -1;
  let last = -1;
  doc.descendants((node, pos) => {
    if (found >= 0) return false;
    if (!node.isTextblock) return true;
    last = pos + 1 + node.content.size;
    if (seen++ === caret.index) found = pos + 1 + Math.min(Math.max(0, caret.at), node.content.size);
    return false;
  });
  if (found >= 0) return found;
  return last >= 0 ? last : doc.content.size;
}

// Where the selection inside `root` is, as lines and offsets; null when it
// is outside.
export function selectionIn(root: HTMLElement): { from: TextCaret; to: TextCaret } | null {
  const sel = root.ownerDocument.getSelection();
  if (!sel || !sel.rangeCount) return null;
  const r = sel.getRangeAt(0);
  const from = pointOf(root, r.startContainer, r.startOffset);
  const to = pointOf(root, r.endContainer, r.endOffset);
  return from && to ? { from, to } : null;
}

// Puts the caret at the end of the last line.
export function caretAtEnd(root: HTMLElement): void {
  const sel = root.ownerDocument.getSelection();
  if (!sel) return;
  const range = root.ownerDocument.createRange();
  const lines = root.querySelectorAll('[data-line]');
  range.selectNodeContents(lines[lines.length - 1] ?? root);
  range.collapse(false);
  sel.removeAllRanges();
  sel.addRange(range);
}

// What was typed on the text before the editor came, in order.
export type EarlyInput = { kind: 'text'; text: string } | { kind: 'key'; key: 'Enter' | 'Shift-Enter' | 'Backspace' | 'Delete' };

// An input event's share of the typing; null for one not kept (a paste,
// a drop, a format): the read-only text never changes itself.
export function earlyInput(inputType: string, data: string | null): EarlyInput | null {
  if (inputType === 'insertText' || inputType === 'insertReplacementText') return data ? { kind: 'text', text: data } : null;
  if (inputType === 'insertParagraph') return { kind: 'key', key: 'Enter' };
  if (inputType === 'insertLineBreak') return { kind: 'key', key: 'Shift-Enter' };
  if (inputType === 'deleteContentBackward') return { kind: 'key', key: 'Backspace' };
  if (inputType === 'deleteContentForward') return { kind: 'key', key: 'Delete' };
  return null;
}
