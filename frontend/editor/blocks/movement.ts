// Moving units (rows, items, boards, top-level blocks) up and down among
// their siblings, and the chrome's block operations.
import { Extension, type Editor } from '@tiptap/core';
import type { ResolvedPos } from '@tiptap/pm/model';
import { Selection, TextSelection } from '@tiptap/pm/state';
import { direct } from './direct';

declare module '@tiptap/core' {
  interface Commands<ReturnType> {
    blockMovement: {
      moveUnit: (dir: 'up' | 'down') => ReturnType;
      moveParentUnit: (dir: 'up' | 'down') => ReturnType;
      moveBlockAt: (pos: number, dir: 'up' | 'down') => ReturnType;
      moveBlockTo: (pos: number, index: number) => ReturnType;
      copyCurrentBlock: () => ReturnType;
    };
  }
}

const UNIT_TYPES = ['tableRow', 'listItem', 'list', 'blockquote', 'qaBlock', 'table'];
const PARENT_TYPES = ['list', 'blockquote', 'qaBlock', 'table', 'listItem'];

export type UnitKind = 'row' | 'item' | 'board' | 'top';

/** Depth of the unit around the caret and its kind. */
export function unitAt($pos: ResolvedPos): { depth: number; kind: UnitKind } | null {
  for (let d = $pos.depth; d > 0; d--) {
    const name = $pos.node(d).type.name;
    if (UNIT_TYPES.includes(name)) return { depth: d, kind: name === 'tableRow' ? 'row' : name === 'listItem' ? 'item' : 'board' };
  }
  return $pos.depth >= 1 ? { depth: 1, kind: 'top' } : null;
}

export function parentUnitDepth($pos: ResolvedPos, unitDepth: number): number | null {
  for (let d = unitDepth - 1; d > 0; d--) if (PARENT_TYPES.includes($pos.node(d).type.name)) return d;
  return null;
}

/**
 * Swaps the node at pos with its previous or next sibling. Answers the node's
 * new position (and moves the caret with it when `caretOffset` is given), or null.
 */
export function swapAt(editor: Editor, pos: number, dir: 'up' | 'down', caretOffset?: number): number | null {
  const { state } = editor;
  const $pos = state.doc.resolve(pos);
  const node = $pos.nodeAfter;
  if (!node) return null;
  const parent = $pos.parent;
  const index = $pos.index();
  const other = dir === 'up' ? index - 1 : index + 1;
  if (other < 0 || other >= parent.childCount) return null;
  const sib = parent.child(other);
  const from = dir === 'up' ? pos - sib.nodeSize : pos;
  const to = dir === 'up' ? pos + node.nodeSize : pos + node.nodeSize + sib.nodeSize;
  const lo = Math.min(index, other);
  const pair = dir === 'up' ? [node, sib] : [sib, node];
  const children = [];
  for (let i = 0; i < parent.childCount; i++) children.push(parent.child(i));
  children.splice(lo, 2, ...pair);
  if (!parent.type.validContent(parent.type.create(null, children).content)) return null;
  const tr = state.tr.replaceWith(from, to, pair);
  const newPos = dir === 'up' ? pos - sib.nodeSize : pos + sib.nodeSize;
  if (caretOffset !== undefined) {
    const at = Math.min(newPos + caretOffset, tr.doc.content.size);
    tr.setSelection(Selection.near(tr.doc.resolve(at)));
  }
  editor.view.dispatch(tr.scrollIntoView());
  return newPos;
}

function moveUnitAt(editor: Editor, dir: 'up' | 'down', parentLevel: boolean): boolean {
  const { state } = editor;
  const $from = state.selection.$from;
  const unit = unitAt($from);
  if (!unit) return false;
  const depth = parentLevel ? parentUnitDepth($from, unit.depth) : unit.depth;
  if (depth === null) return false;
  const pos = $from.before(depth);
  return swapAt(editor, pos, dir, state.selection.from - pos) !== null;
}

export function moveBlockAt(editor: Editor, pos: number, dir: 'up' | 'down'): number | null {
  return swapAt(editor, pos, dir);
}

export function moveBlockTo(editor: Editor, pos: number, index: number): boolean {
  const { state } = editor;
  const $pos = state.doc.resolve(pos);
  const node = $pos.nodeAfter;
  if (!node) return false;
  const parent = $pos.parent;
  const parentStart = $pos.start();
  const target = Math.max(0, Math.min(index, parent.childCount - 1));
  const current = $pos.index();
  if (target === current) return true;
  const tr = state.tr.delete(pos, pos + node.nodeSize);
  // Sibling index `target` in the parent as it now is (without the node).
  let at = parentStart;
  const after = tr.doc.resolve(parentStart).parent;
  for (let i = 0; i < target && i < after.childCount; i++) at += after.child(i).nodeSize;
  tr.insert(at, node);
  tr.setSelection(Selection.near(tr.doc.resolve(at + 1)));
  editor.view.dispatch(tr.scrollIntoView());
  return true;
}

/** The top-level block that holds an element of the editor, or null. */
export function topBlockPosOf(editor: Editor, el: Node): number | null {
  try {
    const pos = editor.view.posAtDOM(el, 0);
    const $p = editor.state.doc.resolve(pos);
    return $p.depth >= 1 ? $p.before(1) : pos < editor.state.doc.content.size ? pos : null;
  } catch {
    return null;
  }
}

/** Deletes the top-level block holding an element; the last block becomes an empty paragraph. */
export function deleteTopBlockOf(editor: Editor, el: Node): boolean {
  const pos = topBlockPosOf(editor, el);
  if (pos === null) return false;
  const { state } = editor;
  const node = state.doc.nodeAt(pos);
  if (!node) return false;
  const tr = state.tr;
  if (state.doc.childCount === 1) {
    tr.replaceWith(0, state.doc.content.size, state.schema.nodes.paragraph!.create());
    tr.setSelection(TextSelection.create(tr.doc, 1));
  } else tr.delete(pos, pos + node.nodeSize);
  editor.view.dispatch(tr);
  return true;
}

export const BlockMovement = Extension.create({
  name: 'blockMovement',
  addCommands() {
    return {
      moveUnit: (dir: 'up' | 'down') => direct((e) => moveUnitAt(e, dir, false)),
      moveParentUnit: (dir: 'up' | 'down') => direct((e) => moveUnitAt(e, dir, true)),
      moveBlockAt: (pos: number, dir: 'up' | 'down') => direct((e) => moveBlockAt(e, pos, dir) !== null),
      moveBlockTo: (pos: number, index: number) => direct((e) => moveBlockTo(e, pos, index)),
    } as never;
  },
  addKeyboardShortcuts() {
    return {
      'Alt-ArrowUp': () => (moveUnitAt(this.editor, 'up', false), true),
      'Alt-ArrowDown': () => (moveUnitAt(this.editor, 'down', false), true),
      'Alt-Shift-ArrowUp': () => (moveUnitAt(this.editor, 'up', true), true),
      'Alt-Shift-ArrowDown': () => (moveUnitAt(this.editor, 'down', true), true),
    };
  },
});

export const BlockCopyKeymap = Extension.create({
  name: 'blockCopyKeymap',
  addCommands() {
    return {
      copyCurrentBlock: () => ({ editor }: { editor: Editor }) => {
        editor.view.dom.dispatchEvent(new CustomEvent('quorvel:block-copy-key', { bubbles: true, detail: { pos: editor.state.selection.from } }));
        return true;
      },
    } as never;
  },
  addKeyboardShortcuts() {
    return { 'Mod-Shift-c': () => this.editor.commands.copyCurrentBlock() };
  },
});
