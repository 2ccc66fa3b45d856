// What the page screen measures in the editor's DOM: the top-level block
// holding an element, where the gutter handle stands beside a block, and
// how far to scroll to keep the caret in view.
import type { Editor } from '@tiptap/core';
import type { Scroller } from '../kit/types';
import { caretScroll, handleTop, lineHeightPx } from './rules';
import { bandOf, type GutterBlock } from './gutter.svelte';

const BOARDS = ['list', 'blockquote', 'qaBlock', 'recipeBlock', 'decisionBlock', 'table', 'chart', 'codeBlock'];

export function topBlockOf(editor: Editor | null | undefined, el: Element): GutterBlock | null {
  if (!editor || editor.isDestroyed) return null;
  let found: GutterBlock | null = null;
  editor.state.doc.forEach((node, pos) => {
    if (found) return;
    const dom = editor.view.nodeDOM(pos);
    if (dom instanceof Element && (dom === el || dom.contains(el))) {
      found = { type: node.type.name, pos, isBoard: BOARDS.includes(node.type.name) };
    }
  });
  return found;
}

// The handle's top in the canvas, centred on the block's first line (the
// caret's line when the caret is in the block); null when nothing to stand by.
export function handleYOf(editor: Editor | null | undefined, b: GutterBlock | null, canvasEl: HTMLElement | undefined): number | null {
  if (!editor || editor.isDestroyed || !b || !canvasEl) return null;
  const dom = editor.view.nodeDOM(b.pos);
  if (!(dom instanceof HTMLElement)) return null;
  const canvasTop = canvasEl.getBoundingClientRect().top;
  const top = dom.getBoundingClientRect().top - canvasTop;
  const sel = window.getSelection();
  const anchor = sel?.anchorNode ?? null;
  const holder = anchor && dom.contains(anchor) ? (anchor instanceof Element ? anchor : anchor.parentElement) : dom;
  const cs = getComputedStyle(holder ?? dom);
  const line = lineHeightPx(cs.lineHeight, Number.parseFloat(cs.fontSize) || 16);
  const tap = Number.parseFloat(getComputedStyle(canvasEl).paddingLeft);
  return handleTop(top, line, tap);
}

// Scrolls the caret into the visible band, unless a field outside the
// editor holds the focus.
export function keepCaret(editor: Editor | null | undefined, editorEl: HTMLElement | null, scroller: Scroller | null): void {
  const active = document.activeElement;
  if (active && active !== document.body && !editorEl?.contains(active) && (active instanceof HTMLInputElement || active instanceof HTMLTextAreaElement)) return;
  if (!editor || editor.isDestroyed || !scroller || !editor.isFocused) return;
  const { from, to } = editor.state.selection;
  let top: number;
  let bottom: number;
  try {
    const a = editor.view.coordsAtPos(from);
    const b = editor.view.coordsAtPos(to);
    top = a.top;
    bottom = b.bottom;
    if (a.left === 0 && a.top === a.bottom) {
      const dom = editor.view.domAtPos(from).node;
      const el = dom instanceof Element ? dom : dom.parentElement;
      const r = el?.getBoundingClientRect();
      if (r) {
        top = r.top;
        bottom = Math.max(bottom, r.bottom);
      }
    }
  } catch {
    return;
  }
  const dy = caretScroll({ top, bottom }, bandOf(scroller));
  if (dy !== 0) scroller.scrollBy(dy);
}
