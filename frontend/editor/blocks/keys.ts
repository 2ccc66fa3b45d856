// Block-level keys that work across kinds: Tab, leaving a block with
// Escape, the title and edge keys of titled blocks, the recipe and decision
// slots, Q&A pairs, and the decision state.
import { Extension, type Editor } from '@tiptap/core';
import type { Node as PMNode, ResolvedPos } from '@tiptap/pm/model';
import { NodeSelection, Selection, TextSelection, type EditorState, type Transaction } from '@tiptap/pm/state';
import { Plugin, PluginKey } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import { RecipeBlock, DecisionBlock, QaBlock, QaPair } from '../schema/nodes';
import { TITLED_KINDS } from '../schema/names';
import { localDate } from '../schema/dates';
import { ancestor, caretAfter, caretBefore, named, type Found } from './util';
import { direct } from './direct';
import { textOnlyOutside } from '../ids/changes';

// ---- title slot focus ------------------------------------------------------

export function titleSlotOf(editor: Editor, pos: number): HTMLInputElement | null {
  const dom = editor.view.nodeDOM(pos);
  if (!(dom instanceof HTMLElement)) return null;
  const slot = dom.querySelector<HTMLInputElement>(':scope > .board-title-slot, :scope > .block-frame-head > .board-title-slot');
  return slot && !slot.disabled ? slot : null;
}

export function focusTitleSlot(editor: Editor, pos: number): boolean {
  const slot = titleSlotOf(editor, pos);
  if (!slot) return false;
  slot.focus();
  const end = slot.value.length;
  slot.setSelectionRange(end, end);
  return true;
}

// ---- Tab -------------------------------------------------------------------

// Tab indents in lists and moves between table cells; a code block keeps it.
// Anywhere else, and after Escape anywhere, Tab and Shift+Tab move the focus
// to the next or previous control outside the editor, so the keyboard is
// never held in the page.
const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), textarea:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

export function focusOutside(root: HTMLElement, back: boolean): boolean {
  const all = [...document.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => el.tabIndex >= 0 && !root.contains(el) && !el.closest('[inert], [aria-hidden="true"]') && el.getClientRects().length > 0,
  );
  const after = (el: HTMLElement) => !!(root.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING);
  const target = back ? all.filter((el) => !after(el)).pop() : all.find(after);
  if (!target) return false;
  target.focus();
  return true;
}

const tabExitKey = new PluginKey('tabExit');

/** The next Tab or Shift+Tab leaves the editor, as after Escape in it. */
export function armTabExit(editor: Editor): void {
  const storage = (editor.storage as unknown as Record<string, { armed: boolean } | undefined>).blockTabNoop;
  if (storage) storage.armed = true;
}

export const BlockTabNoop = Extension.create<Record<string, never>, { armed: boolean }>({
  name: 'blockTabNoop',
  // Asked after the caret menus (their Tab comes first) and before the list
  // and table keys, so Tab after Escape leaves even there.
  priority: 900,
  addStorage() {
    return { armed: false };
  },
  addCommands() {
    return { blockTabNoop: () => () => true } as never;
  },
  addKeyboardShortcuts() {
    const tab = (back: boolean) => () => {
      const armed = this.storage.armed;
      this.storage.armed = false;
      const $from = this.editor.state.selection.$from;
      if (!armed && ancestor($from, named('listItem', 'tableCell', 'tableHeader'))) return false;
      if (!armed && ancestor($from, named('codeBlock'))) return true;
      focusOutside(this.editor.view.dom, back);
      return true;
    };
    return { Tab: tab(false), 'Shift-Tab': tab(true) };
  },
  addProseMirrorPlugins() {
    const storage = this.storage;
    return [
      new Plugin({
        key: tabExitKey,
        props: {
          handleKeyDown: (_view, e) => {
            if (e.key === 'Escape') storage.armed = true;
            else if (!['Tab', 'Shift', 'Control', 'Alt', 'Meta'].includes(e.key)) storage.armed = false;
            return false;
          },
          handleDOMEvents: {
            mousedown: () => {
              storage.armed = false;
              return false;
            },
          },
        },
      }),
    ];
  },
});

// ---- Escape ----------------------------------------------------------------

const ESC_KINDS = ['list', 'blockquote', 'codeBlock', 'recipeBlock', 'decisionBlock', 'qaBlock'];

/** Caret to the text block right after [pos, end), or a new paragraph there. */
function leaveTo(state: EditorState, tr: Transaction, end: number): void {
  const next = tr.doc.resolve(end).nodeAfter;
  if (next && next.isTextblock) {
    tr.setSelection(TextSelection.create(tr.doc, end + 1));
  } else {
    tr.insert(end, state.schema.nodes.paragraph!.create());
    tr.setSelection(TextSelection.create(tr.doc, end + 1));
  }
  tr.scrollIntoView();
}

const itemEmpty = (n: PMNode) => n.childCount === 1 && n.firstChild!.content.size === 0;

export function escExit(editor: Editor): boolean {
  const { state } = editor;
  const { $from } = state.selection;
  const block = ancestor($from, named(...ESC_KINDS));
  if (!block) return false;
  const tr = state.tr;
  if (block.node.type.name === 'list') {
    const it = ancestor($from, named('listItem'));
    const outerItem = block.depth > 1 ? $from.node(block.depth - 1) : null;
    if (it && outerItem?.type.name === 'listItem') {
      if (itemEmpty(it.node)) return editor.commands.liftListItem('listItem');
      const outerPos = $from.before(block.depth - 1);
      const at = outerPos + outerItem.nodeSize;
      const fresh = state.schema.nodes.listItem!.create({ marker: outerItem.attrs.marker, checked: false }, state.schema.nodes.paragraph!.create());
      tr.insert(at, fresh).setSelection(TextSelection.create(tr.doc, at + 2)).scrollIntoView();
      editor.view.dispatch(tr);
      return true;
    }
    let end = block.pos + block.node.nodeSize;
    if (it && block.node.childCount > 1 && itemEmpty(it.node)) {
      tr.delete(it.pos, it.pos + it.node.nodeSize);
      end = tr.mapping.map(end);
    }
    leaveTo(state, tr, end);
    editor.view.dispatch(tr);
    return true;
  }
  leaveTo(state, tr, block.pos + block.node.nodeSize);
  editor.view.dispatch(tr);
  return true;
}

export const BlockEscExit = Extension.create({
  name: 'blockEscExit',
  addCommands() {
    return { blockEscExit: () => direct(escExit) } as never;
  },
  addKeyboardShortcuts() {
    return { Escape: () => escExit(this.editor) };
  },
});

// ---- titles and edges ------------------------------------------------------

function innermostTitled($pos: ResolvedPos): Found | null {
  return ancestor($pos, (n) => TITLED_KINDS.has(n.type.name));
}

function textblocksIn(node: PMNode): number {
  let n = 0;
  node.descendants((c) => {
    if (c.isTextblock) n++;
    return !c.isTextblock;
  });
  return n;
}

function atStart(b: Found, $from: ResolvedPos): boolean {
  if (b.node.type.name === 'codeBlock') return !$from.parent.textBetween(0, $from.parentOffset).includes('\n');
  return Selection.atStart(b.node).from + b.pos + 1 === $from.pos;
}

function atEnd(b: Found, $from: ResolvedPos): boolean {
  return Selection.atEnd(b.node).from + b.pos + 1 === $from.pos;
}

function between($from: ResolvedPos, b: Found, names: string[]): boolean {
  if (names.includes(b.node.type.name)) return true;
  for (let d = $from.depth; d > b.depth; d--) if (names.includes($from.node(d).type.name)) return true;
  return false;
}

function topLevel($from: ResolvedPos): { node: PMNode; pos: number; index: number } {
  return { node: $from.node(1), pos: $from.before(1), index: $from.index(0) };
}

/** Removing [from, to) leaves a valid parent. */
function canRemove(state: EditorState, $at: ResolvedPos, depth: number): boolean {
  const parent = $at.node(depth - 1);
  const index = $at.index(depth - 1);
  return parent.canReplace(index, index + 1);
}

type Key = 'ArrowDown' | 'ArrowUp' | 'Enter' | 'Backspace';

export function titleEdgeKey(editor: Editor, key: Key): boolean {
  const { state } = editor;
  const sel = state.selection;
  if (!sel.empty || !(sel instanceof TextSelection) || !sel.$from.parent.isTextblock) return false;
  const $from = sel.$from;
  // 1. Into the next block's title slot from the end of a top-level text block.
  if (key === 'ArrowDown' && $from.depth === 1 && $from.pos === $from.end()) {
    const next = state.doc.resolve($from.after(1)).nodeAfter;
    if (next && TITLED_KINDS.has(next.type.name)) return focusTitleSlot(editor, $from.after(1));
    return false;
  }
  const b = innermostTitled($from);
  if (!b) return false;
  const start = atStart(b, $from);
  const end = atEnd(b, $from);
  const code = b.node.type.name === 'codeBlock';
  const emptyLine = $from.parent.content.size === 0;
  if (key === 'ArrowUp' && start) {
    if (!titleSlotOf(editor, b.pos)) return false;
    editor.view.dispatch(state.tr.setSelection(NodeSelection.create(state.doc, b.pos)));
    return focusTitleSlot(editor, b.pos);
  }
  if (key === 'ArrowDown' && end) {
    const top = topLevel($from);
    const after = top.pos + top.node.nodeSize;
    const tr = state.tr;
    if (top.index === state.doc.childCount - 1) {
      tr.insert(after, state.schema.nodes.paragraph!.create());
      tr.setSelection(TextSelection.create(tr.doc, after + 1));
    } else caretAfter(tr, after);
    editor.view.dispatch(tr.scrollIntoView());
    return true;
  }
  if (code) return false;
  const excluded = between($from, b, ['list', 'qaBlock', 'table']);
  if (key === 'Enter' && end && emptyLine && !excluded) {
    const tr = state.tr;
    const blockEnd = b.pos + b.node.nodeSize;
    // The line, or its wrapping node when it sits one level below the block's child.
    const lineDepth = $from.depth - b.depth === 3 ? $from.depth - 1 : $from.depth;
    const from = $from.before(lineDepth);
    const to = $from.after(lineDepth);
    let insertAt = blockEnd;
    if (canRemove(state, $from, lineDepth)) {
      tr.delete(from, to);
      insertAt = tr.mapping.map(blockEnd);
    }
    tr.insert(insertAt, state.schema.nodes.paragraph!.create());
    tr.setSelection(TextSelection.create(tr.doc, insertAt + 1));
    editor.view.dispatch(tr.scrollIntoView());
    return true;
  }
  if (key === 'Backspace' && emptyLine && $from.parentOffset === 0) {
    const firstLine = Selection.atStart(b.node).from + b.pos + 1 === $from.pos;
    if (!firstLine && !excluded) {
      const tr = state.tr;
      const from = $from.before();
      if (canRemove(state, $from, $from.depth)) tr.delete(from, $from.after());
      caretBefore(tr, from);
      editor.view.dispatch(tr.scrollIntoView());
      return true;
    }
    if (firstLine && !between($from, b, ['list']) && textblocksIn(b.node) <= 1) return focusTitleSlot(editor, b.pos);
  }
  return false;
}

/** Escape of the titled kinds the block exit left (tables, charts). */
export function titleEscape(editor: Editor): boolean {
  const { state } = editor;
  const b = innermostTitled(state.selection.$from);
  if (!b) return false;
  const tr = state.tr;
  const end = b.pos + b.node.nodeSize;
  const parent = state.doc.resolve(b.pos).parent;
  if (parent.type.name === 'listItem') {
    const $b = state.doc.resolve(b.pos);
    const itemPos = $b.before();
    const at = itemPos + parent.nodeSize;
    tr.insert(at, state.schema.nodes.listItem!.create({ marker: parent.attrs.marker ?? 'bullet' }, state.schema.nodes.paragraph!.create()));
    tr.setSelection(TextSelection.create(tr.doc, at + 2));
  } else {
    const next = state.doc.resolve(end).nodeAfter;
    if (next && next.isTextblock) tr.setSelection(TextSelection.create(tr.doc, end + 1));
    else {
      tr.insert(end, state.schema.nodes.paragraph!.create());
      tr.setSelection(TextSelection.create(tr.doc, end + 1));
    }
  }
  editor.view.dispatch(tr.scrollIntoView());
  return true;
}

// ---- recipe and decision slots ---------------------------------------------

/** Slot kinds: the free slot holds any block, the others one paragraph. */
const FREE_SLOT: Record<string, number> = { recipeBlock: 1, decisionBlock: 0 };

export function slotEnter(editor: Editor): boolean {
  const { state } = editor;
  const { $from, empty } = state.selection;
  if (!empty) return false;
  const b = ancestor($from, named('recipeBlock', 'decisionBlock'));
  if (!b) return false;
  const slot = $from.index(b.depth);
  const slotNode = b.node.child(slot);
  const slotPos = b.pos + 1 + offsetOf(b.node, slot);
  const last = slot === b.node.childCount - 1;
  const nextSlotStart = (tr: Transaction) => {
    if (last) {
      const end = tr.mapping.map(b.pos + b.node.nodeSize);
      tr.insert(end, state.schema.nodes.paragraph!.create());
      tr.setSelection(TextSelection.create(tr.doc, end + 1));
    } else {
      const at = tr.mapping.map(slotPos + slotNode.nodeSize);
      tr.setSelection(Selection.near(tr.doc.resolve(at + 1), 1));
    }
  };
  if (slot === FREE_SLOT[b.node.type.name]) {
    const lastTextblock = Selection.atEnd(slotNode).from + slotPos + 1;
    const lineEmpty = $from.parent.content.size === 0;
    if (!lineEmpty || $from.end() !== lastTextblock) return false;
    const tr = state.tr;
    const it = ancestor($from, named('listItem'));
    if (it && it.depth > b.depth) {
      const list = $from.node(it.depth - 1);
      if (list.childCount > 1) tr.delete(it.pos, it.pos + it.node.nodeSize);
    }
    nextSlotStart(tr);
    editor.view.dispatch(tr.scrollIntoView());
    return true;
  }
  if ($from.parent.content.size > 0) return editor.commands.setHardBreak();
  const tr = state.tr;
  nextSlotStart(tr);
  editor.view.dispatch(tr.scrollIntoView());
  return true;
}

function offsetOf(parent: PMNode, index: number): number {
  let off = 0;
  for (let i = 0; i < index; i++) off += parent.child(i).nodeSize;
  return off;
}

export const RecipeBlockLive = RecipeBlock.extend({
  addKeyboardShortcuts() {
    return { Enter: () => slotEnter(this.editor) };
  },
});

// ---- decision state --------------------------------------------------------

export function nextState(s: unknown): 'standing' | 'superseded' {
  return s === 'superseded' ? 'standing' : 'superseded';
}

export function toggleBlockState(editor: Editor, pos?: number, today: () => string = () => localDate()): boolean {
  if (!editor.isEditable) return false;
  const { state } = editor;
  let at: number | null = null;
  let node: PMNode | null = null;
  if (typeof pos === 'number') {
    node = state.doc.nodeAt(pos);
    at = pos;
  } else if (state.selection instanceof NodeSelection && state.selection.node.type.name === 'decisionBlock') {
    node = state.selection.node;
    at = state.selection.from;
  } else {
    const f = ancestor(state.selection.$from, named('decisionBlock'));
    if (f) {
      node = f.node;
      at = f.pos;
    }
  }
  if (!node || at === null || node.type.name !== 'decisionBlock') return false;
  editor.view.dispatch(state.tr.setNodeMarkup(at, undefined, { ...node.attrs, blockState: nextState(node.attrs.blockState), blockStateAt: today() }));
  return true;
}

export const DecisionBlockLive = DecisionBlock.extend({
  addKeyboardShortcuts() {
    return { Enter: () => slotEnter(this.editor) };
  },
});

const qaChipsKey = new PluginKey('qaOpenChips');

export function qaChips(doc: PMNode): DecorationSet {
  const decos: Decoration[] = [];
  doc.descendants((node, pos) => {
    if (node.type.name !== 'qaPair') return true;
    const q = node.child(0);
    const a = node.child(1);
    if (q.textContent.trim() !== '' && a.textContent.trim() === '') {
      decos.push(
        Decoration.widget(pos + node.nodeSize - 2, () => {
          const chip = document.createElement('span');
          chip.className = 'block-state-chip block-state-open';
          chip.contentEditable = 'false';
          chip.textContent = 'open';
          return chip;
        }, { side: 1, ignoreSelection: true, key: `open-${pos}` }),
      );
    }
    return false;
  });
  return DecorationSet.create(doc, decos);
}

// Text changed outside every pair leaves the chips where they were.
export function nextQaChips(tr: Transaction, old: DecorationSet): DecorationSet {
  if (!tr.docChanged) return old;
  return textOnlyOutside([tr], 'qaPair') ? old.map(tr.mapping, tr.doc) : qaChips(tr.doc);
}

export const BlockState = Extension.create({
  name: 'blockState',
  priority: 1100,
  addCommands() {
    return {
      toggleBlockState: (pos?: number) => direct((e) => toggleBlockState(e, pos)),
    } as never;
  },
  addKeyboardShortcuts() {
    return { 'Mod-Enter': () => toggleBlockState(this.editor) };
  },
  addProseMirrorPlugins() {
    return [
      new Plugin({
        key: qaChipsKey,
        state: {
          init: (_c, s) => qaChips(s.doc),
          apply: (tr, old) => nextQaChips(tr, old as DecorationSet),
        },
        props: { decorations: (s) => qaChipsKey.getState(s) as DecorationSet },
      }),
    ];
  },
});

// ---- Q&A -------------------------------------------------------------------

function pairAt($from: ResolvedPos): { pair: Found; block: Found; which: number } | null {
  if ($from.depth < 3) return null;
  const pairNode = $from.node($from.depth - 1);
  if (pairNode.type.name !== 'qaPair') return null;
  const pair = { node: pairNode, depth: $from.depth - 1, pos: $from.before($from.depth - 1) };
  const block = { node: $from.node(pair.depth - 1), depth: pair.depth - 1, pos: $from.before(pair.depth - 1) };
  return { pair, block, which: $from.index(pair.depth) };
}

export function qaEnter(editor: Editor): boolean {
  const { state } = editor;
  const { $from, empty } = state.selection;
  if (!empty) return false;
  const at = pairAt($from);
  if (!at) return false;
  const tr = state.tr;
  if (at.which === 0) {
    const answerStart = at.pair.pos + 1 + at.pair.node.child(0).nodeSize + 1;
    tr.setSelection(TextSelection.create(tr.doc, answerStart));
  } else {
    const end = at.pair.pos + at.pair.node.nodeSize;
    const p = state.schema.nodes.paragraph!;
    tr.insert(end, state.schema.nodes.qaPair!.create(null, [p.create(), p.create()]));
    tr.setSelection(TextSelection.create(tr.doc, end + 2));
  }
  editor.view.dispatch(tr.scrollIntoView());
  return true;
}

export function qaPairBackspace(editor: Editor): boolean {
  const { state } = editor;
  const { $from, empty } = state.selection;
  if (!empty || $from.parentOffset !== 0 || $from.parent.content.size !== 0) return false;
  const at = pairAt($from);
  if (!at) return false;
  const index = $from.index(at.block.depth);
  const tr = state.tr;
  const { pair, block } = at;
  const removePair = () => {
    tr.delete(pair.pos, pair.pos + pair.node.nodeSize);
    if (index > 0) caretBefore(tr, pair.pos);
    else tr.setSelection(TextSelection.create(tr.doc, block.pos + 3));
  };
  if (at.which === 0) {
    if (index === 0) return false;
    removePair();
  } else if (pair.node.child(0).content.size === 0) {
    if (block.node.childCount === 1) {
      tr.replaceWith(block.pos, block.pos + block.node.nodeSize, state.schema.nodes.paragraph!.create());
      tr.setSelection(TextSelection.create(tr.doc, block.pos + 1));
    } else removePair();
  } else {
    tr.setSelection(TextSelection.create(tr.doc, pair.pos + 1 + pair.node.child(0).nodeSize - 1));
  }
  editor.view.dispatch(tr.scrollIntoView());
  return true;
}

/** A one-pair block with an empty answer, caret in an empty question: the block becomes a paragraph. */
export function qaBlockBackspace(editor: Editor): boolean {
  const { state } = editor;
  const { $from, empty } = state.selection;
  if (!empty || $from.parent.content.size !== 0) return false;
  const at = pairAt($from);
  if (!at || at.which !== 0 || at.block.node.childCount !== 1 || at.pair.node.child(1).content.size !== 0) return false;
  const tr = state.tr.replaceWith(at.block.pos, at.block.pos + at.block.node.nodeSize, state.schema.nodes.paragraph!.create());
  tr.setSelection(TextSelection.create(tr.doc, at.block.pos + 1));
  editor.view.dispatch(tr);
  return true;
}

export const QaBlockLive = QaBlock.extend({
  addKeyboardShortcuts() {
    return { Backspace: () => qaBlockBackspace(this.editor) };
  },
});

export const QaPairLive = QaPair.extend({
  addKeyboardShortcuts() {
    return {
      Enter: () => qaEnter(this.editor),
      'Shift-Enter': () => (pairAt(this.editor.state.selection.$from) ? this.editor.commands.setHardBreak() : false),
      Backspace: () => qaPairBackspace(this.editor),
    };
  },
});
