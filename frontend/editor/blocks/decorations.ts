// Decorations recomputed from the document and selection: the selection
// accent, the caret block, the pinned mark and the touch insert handle.
import { Extension } from '@tiptap/core';
import { Plugin, PluginKey, type EditorState, type Transaction } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import { FRAMED_KINDS } from '../schema/names';
import { keepsIdNodes } from '../ids/changes';

function accent(state: EditorState): DecorationSet {
  const sel = state.selection;
  if (sel.empty) return DecorationSet.empty;
  const decos: Decoration[] = [];
  const { from, to } = sel;
  state.doc.nodesBetween(from, to, (node, pos) => {
    const end = pos + node.nodeSize;
    if (FRAMED_KINDS.has(node.type.name)) {
      const coversWhole = from <= pos && to >= end;
      const holdsRange = pos < from && end > to;
      if (coversWhole || holdsRange) {
        decos.push(node.isInline ? Decoration.inline(pos, end, { class: 'selection-accent-frame' }) : Decoration.node(pos, end, { class: 'selection-accent-frame' }));
      }
    }
    if (node.isTextblock) {
      const a = Math.max(from, pos + 1);
      const b = Math.min(to, end - 1);
      if (b > a) decos.push(Decoration.inline(a, b, { class: 'selection-accent' }));
      return false;
    }
    return true;
  });
  return DecorationSet.create(state.doc, decos);
}

const accentKey = new PluginKey('selectionAccent');

export const SelectionAccentDecorations = Extension.create({
  name: 'selectionAccentDecorations',
  addProseMirrorPlugins() {
    return [
      new Plugin({
        key: accentKey,
        state: {
          init: (_c, s) => accent(s),
          apply: (tr, old, _o, s) => (tr.docChanged || tr.selectionSet ? accent(s) : old),
        },
        props: { decorations: (s) => accentKey.getState(s) as DecorationSet },
      }),
    ];
  },
});

// A top-level block that hosts a pin carries `block-pinned`, drawn as a
// quiet mark in the gutter.
export function pinnedMarks(state: EditorState): DecorationSet {
  const decos: Decoration[] = [];
  state.doc.forEach((node, pos) => {
    if (typeof node.attrs.pinId === 'string' && node.attrs.pinId) decos.push(Decoration.node(pos, pos + node.nodeSize, { class: 'block-pinned' }));
  });
  return DecorationSet.create(state.doc, decos);
}

// Changed text keeps the blocks and their pins: the marks move with it.
export function nextPinnedMarks(tr: Transaction, old: DecorationSet, state: EditorState): DecorationSet {
  if (!tr.docChanged) return old;
  return keepsIdNodes([tr]) ? old.map(tr.mapping, tr.doc) : pinnedMarks(state);
}

const pinnedKey = new PluginKey('pinnedMark');

export const PinnedMark = Extension.create({
  name: 'pinnedMark',
  addProseMirrorPlugins() {
    return [
      new Plugin({
        key: pinnedKey,
        state: {
          init: (_c, s) => pinnedMarks(s),
          apply: (tr, old, _o, s) => nextPinnedMarks(tr, old as DecorationSet, s),
        },
        props: { decorations: (s) => pinnedKey.getState(s) as DecorationSet },
      }),
    ];
  },
});

/** Top-level block holding the whole selection, or null. */
function caretTop(state: EditorState): { pos: number; end: number } | null {
  const { $from, $to } = state.selection;
  if ($from.depth < 1 || $to.depth < 1) {
    const n = state.doc.nodeAt(state.selection.from);
    return n && state.selection.to === state.selection.from + n.nodeSize && state.doc.resolve(state.selection.from).depth === 0
      ? { pos: state.selection.from, end: state.selection.to }
      : null;
  }
  const a = $from.before(1);
  if ($to.before(1) !== a) return null;
  return { pos: a, end: a + $from.node(1).nodeSize };
}

const focusKey = new PluginKey<boolean>('caretFocus');

function focusTracker(key: PluginKey<boolean>) {
  return new Plugin<boolean>({
    key,
    state: {
      init: () => false,
      apply: (tr, v) => (tr.getMeta(key) !== undefined ? (tr.getMeta(key) as boolean) : v),
    },
    props: {
      handleDOMEvents: {
        focus: (view) => (view.dispatch(view.state.tr.setMeta(key, true)), false),
        blur: (view) => (view.dispatch(view.state.tr.setMeta(key, false)), false),
      },
    },
  });
}

export const CaretBlock = Extension.create({
  name: 'caretBlock',
  addProseMirrorPlugins() {
    return [
      focusTracker(focusKey),
      new Plugin({
        props: {
          decorations: (s) => {
            if (!focusKey.getState(s)) return null;
            const top = caretTop(s);
            return top ? DecorationSet.create(s.doc, [Decoration.node(top.pos, top.end, { class: 'block-caret' })]) : null;
          },
        },
      }),
    ];
  },
});

const touchKey = new PluginKey<boolean>('touchFocus');

export const TouchBlockHandle = Extension.create({
  name: 'touchBlockHandle',
  addProseMirrorPlugins() {
    return [
      focusTracker(touchKey),
      new Plugin({
        props: {
          decorations: (s) => {
            if (!touchKey.getState(s) || !s.selection.empty || s.selection.$from.depth !== 1) return null;
            const block = s.selection.$from.parent;
            if (!['paragraph', 'heading'].includes(block.type.name) || block.content.size !== 0) return null;
            const end = s.selection.$from.end();
            return DecorationSet.create(s.doc, [
              Decoration.widget(
                end,
                (view) => {
                  const h = document.createElement('span');
                  h.className = 'touch-block-handle';
                  h.contentEditable = 'false';
                  h.setAttribute('role', 'button');
                  h.setAttribute('aria-label', 'insert block');
                  h.textContent = '+';
                  h.addEventListener('mousedown', (e) => e.preventDefault());
                  h.addEventListener('click', () => {
                    const dom = view.nodeDOM(s.selection.$from.before(1));
                    const block = dom instanceof HTMLElement ? dom : h.parentElement;
                    h.dispatchEvent(new CustomEvent('quorvel-block-insert', { bubbles: true, detail: { block } }));
                  });
                  return h;
                },
                { side: 1, key: 'touch-handle' },
              ),
            ]);
          },
        },
      }),
    ];
  },
});
