// Small position helpers shared by the block behaviours.
import type { Node as PMNode, ResolvedPos } from '@tiptap/pm/model';
import { Selection, TextSelection, type EditorState, type Transaction } from '@tiptap/pm/state';

export interface Found {
  node: PMNode;
  depth: number;
  /** Position just before the node. */
  pos: number;
}

export function ancestor($pos: ResolvedPos, pred: (n: PMNode, depth: number) => boolean): Found | null {
  for (let d = $pos.depth; d > 0; d--) {
    const node = $pos.node(d);
    if (pred(node, d)) return { node, depth: d, pos: $pos.before(d) };
  }
  return null;
}

export const named =
  (...names: string[]) =>
  (n: PMNode) =>
    names.includes(n.type.name);

/** Caret at the end of whatever precedes pos (searching backwards). */
export function caretBefore(tr: Transaction, pos: number): void {
  const $p = tr.doc.resolve(Math.max(0, Math.min(pos, tr.doc.content.size)));
  tr.setSelection(Selection.near($p, -1));
}

/** Caret at the start of the first text block at or after pos. */
export function caretAfter(tr: Transaction, pos: number): void {
  const $p = tr.doc.resolve(Math.max(0, Math.min(pos, tr.doc.content.size)));
  tr.setSelection(Selection.near($p, 1));
}

/** Puts the caret into a fresh paragraph inserted at pos. */
export function insertParagraphAt(state: EditorState, tr: Transaction, pos: number): void {
  tr.insert(pos, state.schema.nodes.paragraph!.create());
  tr.setSelection(TextSelection.create(tr.doc, pos + 1));
}

/** The caret sits in an empty text block, with an empty selection. */
export function emptySel(state: EditorState): boolean {
  return state.selection.empty && state.selection instanceof TextSelection;
}

export function isEmptyTextblock(n: PMNode): boolean {
  return n.isTextblock && n.content.size === 0;
}
