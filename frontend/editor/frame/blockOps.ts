// What the chrome does to one block through the editor: find it, read what
// the handles need to know, copy it, convert it, start the slash menu in
// it. Holds no chrome state, so the phone's block sheet calls the same.
import type { Editor } from '@tiptap/core';
import { DOMSerializer, type Node as PMNode } from '@tiptap/pm/model';
import { Selection } from '@tiptap/pm/state';
import { blockWrapperHtml } from '../clipboard/wrapper';
import { selectionMarkdown } from '../clipboard/markdown';
import { writeClipboard } from '../clipboard/write';
import type { NodeJSON } from '../schema/json';
import { blockHasContent } from '../pin/rules';
import { copyNotice, COPY_FAILED } from './actions';
import { convertBlock, CONVERTIBLE_KINDS, type ConvertTarget } from './convert';

export interface TopBlock {
  pos: number;
  node: PMNode;
  el: HTMLElement;
}

/** Top-level blocks with their elements, in document order. */
export function topBlocks(editor: Editor): TopBlock[] {
  const out: TopBlock[] = [];
  editor.state.doc.forEach((node, pos) => {
    const el = editor.view.nodeDOM(pos);
    if (el instanceof HTMLElement) out.push({ pos, node, el });
  });
  return out;
}

/** The top-level block whose vertical extent holds `y` (viewport), or null. */
export function blockAtY(editor: Editor, y: number): TopBlock | null {
  for (const b of topBlocks(editor)) {
    const r = b.el.getBoundingClientRect();
    if (y >= r.top && y <= r.bottom) return b;
  }
  return null;
}

/** The top-level block an element stands for (or sits in). */
export function blockOfElement(editor: Editor, el: Element): TopBlock | null {
  for (const b of topBlocks(editor)) if (b.el === el || b.el.contains(el)) return b;
  return null;
}

export function caretBlock(editor: Editor): TopBlock | null {
  const $from = editor.state.selection.$from;
  if ($from.depth < 1) return null;
  const pos = $from.before(1);
  const el = editor.view.nodeDOM(pos);
  return el instanceof HTMLElement ? { pos, node: $from.node(1), el } : null;
}

export interface BlockFacts {
  canInsert: boolean;
  isBoard: boolean;
  hasContent: boolean;
  hasTitleSlot: boolean;
  board: string | null;
  text: string;
}

const INSERTABLE = new Set(['P', 'H1', 'H2', 'H3']);

export function blockFacts(b: TopBlock): BlockFacts {
  const el = b.el;
  const isBoard = el.classList.contains('block-shell') || el.classList.contains('code-block-wrap');
  // The node's own text: the element's would count the chip's label.
  const text = b.node.textContent.trim();
  let hasContent: boolean;
  if (el.getAttribute('data-type') === 'chart' || el.querySelector('[data-type="chart"]')) hasContent = true;
  else hasContent = blockHasContent(b.node.toJSON() as NodeJSON) || text !== '';
  return {
    canInsert: INSERTABLE.has(el.tagName),
    isBoard,
    hasContent,
    hasTitleSlot: !!el.querySelector('.board-title-slot'),
    board: el.getAttribute('data-board'),
    text,
  };
}

export function canConvert(facts: BlockFacts, readOnly: boolean): boolean {
  return facts.isBoard && !readOnly && !!facts.board && CONVERTIBLE_KINDS.has(facts.board);
}

/** Caret to the start of the block and "/", which opens the slash menu. */
export function startSlashIn(editor: Editor, pos: number): boolean {
  try {
    const $in = editor.state.doc.resolve(Math.min(pos + 1, editor.state.doc.content.size));
    const tr = editor.state.tr.setSelection(Selection.near($in, 1));
    editor.view.dispatch(tr);
    editor.view.focus();
    editor.view.dispatch(editor.state.tr.insertText('/'));
    return true;
  } catch {
    return false;
  }
}

/** Replaces the block at `pos` by its conversion in one step. */
export function applyConversion(editor: Editor, pos: number, target: ConvertTarget): boolean {
  const node = editor.state.doc.nodeAt(pos);
  if (!node) return false;
  const result = convertBlock(node.toJSON() as NodeJSON, target);
  if (!result) return false;
  try {
    const { schema } = editor.state;
    const nodes = result.map((n) => schema.nodeFromJSON(n));
    const tr = editor.state.tr.replaceWith(pos, pos + node.nodeSize, nodes);
    tr.setSelection(Selection.near(tr.doc.resolve(Math.min(pos + 1, tr.doc.content.size)), 1));
    editor.view.dispatch(tr.scrollIntoView());
    return true;
  } catch {
    return false;
  }
}

// The block a copy takes: the top-level node, or from the keyboard the
// innermost list item around the position.
export function copyTarget(editor: Editor, pos: number, fromKeyboard: boolean): { pos: number; node: PMNode; listItem: boolean } | null {
  const { doc } = editor.state;
  let $p;
  try {
    $p = doc.resolve(Math.max(0, Math.min(pos, doc.content.size)));
  } catch {
    return null;
  }
  if (fromKeyboard) {
    for (let d = $p.depth; d >= 1; d--) {
      if ($p.node(d).type.name === 'listItem') return { pos: $p.before(d), node: $p.node(d), listItem: true };
    }
  }
  if ($p.depth >= 1) return { pos: $p.before(1), node: $p.node(1), listItem: false };
  const at = doc.nodeAt($p.pos);
  return at ? { pos: $p.pos, node: at, listItem: false } : null;
}

function markdownOf(node: PMNode): string {
  let json = node.toJSON() as NodeJSON;
  // A list item alone is written inside its list.
  if (json.type === 'listItem') json = { type: 'list', content: [json] };
  return selectionMarkdown({ type: 'doc', content: [json] });
}

export interface CopyResult {
  ok: boolean;
  notice: string;
}

/** Copies one block as the wrapper HTML and its Markdown (or text). */
export async function copyBlockAt(editor: Editor, pos: number, el: HTMLElement | null): Promise<CopyResult> {
  try {
    const target = copyTarget(editor, pos, !el);
    if (!target) return { ok: false, notice: COPY_FAILED };
    const { node } = target;
    const holder = document.createElement('div');
    holder.append(DOMSerializer.fromSchema(editor.schema).serializeNode(node));
    const html = blockWrapperHtml(node.toJSON() as NodeJSON, holder.innerHTML);
    const text = markdownOf(node) || node.textBetween(0, node.content.size, '\n', (n) => (n.type.name === 'hardBreak' ? '\n' : ''));
    const ok = await writeClipboard(text, html);
    if (!ok) return { ok: false, notice: COPY_FAILED };
    const notice = el
      ? copyNotice({ from: 'element', type: node.type.name, blockTitle: (node.attrs.blockTitle as string | null) ?? null })
      : copyNotice({ from: 'keyboard', listItem: target.listItem });
    return { ok: true, notice };
  } catch (e) {
    console.warn('copy block failed:', e);
    return { ok: false, notice: COPY_FAILED };
  }
}

/** Puts the caret inside the block at `pos` (for the touch drag). */
export function caretInto(editor: Editor, pos: number): void {
  try {
    const $in = editor.state.doc.resolve(Math.min(pos + 1, editor.state.doc.content.size));
    editor.view.dispatch(editor.state.tr.setSelection(Selection.near($in, 1)).setMeta('addToHistory', false));
  } catch {
    // a position the document no longer holds
  }
}
