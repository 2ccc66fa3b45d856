// The block operations the phone page needs on top of the editor core: the
// lifted-block mark, moving a block to a sibling index, the title slot and
// emptiness tests. They work on the core's live editor.
import type { Editor } from '@tiptap/core';
import { Plugin, PluginKey, TextSelection } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import { moveBlockTo } from '../../editor/blocks/movement';
import { focusTitleSlot, titleSlotOf } from '../../editor/blocks/keys';

export const liftedKey = new PluginKey<number | null>('phoneLiftedBlock');

// The position follows edits and is dropped when its node goes.
export function liftedPlugin(): Plugin<number | null> {
  return new Plugin<number | null>({
    key: liftedKey,
    state: {
      init: () => null,
      apply(tr, prev) {
        const meta = tr.getMeta(liftedKey) as { pos: number | null } | undefined;
        if (meta) return meta.pos;
        if (prev === null || !tr.docChanged) return prev;
        const mapped = tr.mapping.mapResult(prev, 1);
        return mapped.deleted ? null : mapped.pos;
      },
    },
    props: {
      decorations(state) {
        const pos = liftedKey.getState(state);
        if (pos === null || pos === undefined) return null;
        const node = state.doc.nodeAt(pos);
        if (!node) return null;
        return DecorationSet.create(state.doc, [Decoration.node(pos, pos + node.nodeSize, { class: 'ps-lifted' })]);
      },
    },
  });
}

const installed = new WeakSet<Editor>();

export function ensureLifted(editor: Editor): void {
  if (installed.has(editor) || editor.isDestroyed) return;
  installed.add(editor);
  editor.registerPlugin(liftedPlugin());
}

export function setLiftedBlock(editor: Editor | null, pos: number | null): void {
  if (!editor || editor.isDestroyed) return;
  ensureLifted(editor);
  editor.view.dispatch(editor.state.tr.setMeta(liftedKey, { pos }).setMeta('addToHistory', false));
}

export function liftedPos(editor: Editor): number | null {
  return liftedKey.getState(editor.state) ?? null;
}

export function moveBlock(editor: Editor | null, pos: number, index: number): boolean {
  if (!editor || editor.isDestroyed) return false;
  try {
    return moveBlockTo(editor, pos, index);
  } catch {
    return false;
  }
}

export function hasBlockTitleSlot(editor: Editor | null, pos: number): boolean {
  if (!editor || editor.isDestroyed) return false;
  try {
    return titleSlotOf(editor, pos) !== null;
  } catch {
    return false;
  }
}

export function focusBlockTitle(editor: Editor | null, pos: number): boolean {
  if (!editor || editor.isDestroyed) return false;
  try {
    return focusTitleSlot(editor, pos);
  } catch {
    return false;
  }
}

// No content node at all: one empty paragraph, or nothing.
export function isEmpty(editor: Editor | null): boolean {
  if (!editor || editor.isDestroyed) return true;
  const doc = editor.state.doc;
  if (doc.childCount === 0) return true;
  if (doc.childCount > 1) return false;
  const only = doc.firstChild!;
  return only.type.name === 'paragraph' && only.content.size === 0;
}

// Caret at the start of the top-level block at `pos`.
export function caretToStart(editor: Editor, pos: number): void {
  try {
    const $in = editor.state.doc.resolve(Math.min(pos + 1, editor.state.doc.content.size));
    editor.view.dispatch(editor.state.tr.setSelection(TextSelection.near($in, 1)).setMeta('addToHistory', false));
  } catch {
    // a position the document no longer holds
  }
}
