// The chrome's marks on top-level blocks (hovered board, touch-active block,
// dragged block, the copy and pin flashes), drawn as node decorations: a class set by hand on a block
// the editor draws itself would be taken for a document change and drawn
// away again.
import type { Editor } from '@tiptap/core';
import { Plugin, PluginKey, type EditorState, type Transaction } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';

export type ChromeSlot = 'hovered' | 'touch' | 'dragging' | 'copied' | 'stamped';
export const SLOT_CLASS: Record<ChromeSlot, string> = {
  hovered: 'block-mouse-hovered',
  touch: 'block-active-touch',
  dragging: 'block-dragging',
  copied: 'block-copy-flash',
  stamped: 'block-pin-flash',
};

type Slots = Record<ChromeSlot, number | null>;
const EMPTY: Slots = { hovered: null, touch: null, dragging: null, copied: null, stamped: null };

export const chromeClassKey = new PluginKey<Slots>('frameChromeClasses');

function mapSlots(slots: Slots, tr: Transaction): Slots {
  if (!tr.docChanged) return slots;
  const out = { ...slots };
  for (const k of Object.keys(out) as ChromeSlot[]) {
    const p = out[k];
    if (p === null) continue;
    const r = tr.mapping.mapResult(p, 1);
    out[k] = r.deleted ? null : r.pos;
  }
  return out;
}

export function chromeClassPlugin(): Plugin<Slots> {
  return new Plugin<Slots>({
    key: chromeClassKey,
    state: {
      init: () => EMPTY,
      apply(tr, value) {
        const next = mapSlots(value, tr);
        const set = tr.getMeta(chromeClassKey) as Partial<Slots> | undefined;
        return set ? { ...next, ...set } : next;
      },
    },
    props: {
      decorations(state: EditorState) {
        const slots = chromeClassKey.getState(state);
        if (!slots) return null;
        const decos: Decoration[] = [];
        for (const k of Object.keys(slots) as ChromeSlot[]) {
          const p = slots[k];
          if (p === null || p >= state.doc.content.size) continue;
          const node = state.doc.nodeAt(p);
          if (!node || state.doc.resolve(p).depth !== 0) continue;
          decos.push(Decoration.node(p, p + node.nodeSize, { class: SLOT_CLASS[k] }));
        }
        return decos.length ? DecorationSet.create(state.doc, decos) : null;
      },
    },
  });
}

export function installChromeClasses(editor: Editor): void {
  if (editor.isDestroyed || chromeClassKey.getState(editor.state)) return;
  editor.registerPlugin(chromeClassPlugin());
}

/** Marks the top-level block at `pos` (null: none) for one slot. */
export function setChromeClass(editor: Editor | null, slot: ChromeSlot, pos: number | null): void {
  if (!editor || editor.isDestroyed) return;
  const cur = chromeClassKey.getState(editor.state);
  if (!cur || cur[slot] === pos) return;
  editor.view.dispatch(editor.state.tr.setMeta(chromeClassKey, { [slot]: pos }).setMeta('addToHistory', false));
}

export function chromeClassAt(editor: Editor | null, slot: ChromeSlot): number | null {
  if (!editor || editor.isDestroyed) return null;
  return chromeClassKey.getState(editor.state)?.[slot] ?? null;
}
