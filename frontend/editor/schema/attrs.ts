// The three block attributes (blockId, pinId, blockTitle) and the blockId
// extension that keeps every id-bearing node's id present and unique.
import { Extension, type Editor } from '@tiptap/core';
import { Plugin, PluginKey, type Transaction, type EditorState } from '@tiptap/pm/state';
import type { Node as PMNode } from '@tiptap/pm/model';
import { Mapping } from '@tiptap/pm/transform';
import { fromCrdt } from './ysync';
import { ID_TYPES, META } from './names';
import { planIds, derivedMaker, randomMaker, type IdEntry, type IdMaker } from '../ids/blockIds';
import { keepsIdNodes } from '../ids/changes';

const GLOBAL_PIN_TYPES = [...ID_TYPES].filter((t) => t !== 'list' && t !== 'attachment');
const GLOBAL_TITLE_TYPES = ['blockquote', 'qaBlock', 'recipeBlock', 'decisionBlock', 'table', 'chart', 'codeBlock'];

export const PinIdAttr = Extension.create({
  name: 'pinId',
  addGlobalAttributes() {
    return [
      {
        types: GLOBAL_PIN_TYPES,
        attributes: {
          pinId: {
            default: null,
            keepOnSplit: false,
            parseHTML: (el: HTMLElement) => el.getAttribute('data-pin-id'),
            renderHTML: (a: Record<string, unknown>) => (a.pinId ? { 'data-pin-id': a.pinId } : {}),
          },
        },
      },
    ];
  },
});

export const BlockTitleAttr = {
  default: null,
  keepOnSplit: false,
  parseHTML: (el: HTMLElement) => el.getAttribute('data-block-title')?.trim() || null,
  renderHTML: (a: Record<string, unknown>) => (a.blockTitle ? { 'data-block-title': a.blockTitle } : {}),
};

export const BlockTitleAttrs = Extension.create({
  name: 'blockTitleAttr',
  addGlobalAttributes() {
    return [{ types: GLOBAL_TITLE_TYPES, attributes: { blockTitle: BlockTitleAttr } }];
  },
});

/** Live walk: only nodes that are neither text blocks nor leaves are descended into. */
export function liveIdEntries(doc: PMNode): IdEntry[] {
  const entries: IdEntry[] = [];
  const walk = (node: PMNode, start: number, path: number[]) => {
    node.forEach((child, offset, index) => {
      const pos = start + offset;
      const p = [...path, index];
      if (ID_TYPES.has(child.type.name)) {
        const id = child.attrs.blockId;
        entries.push({ path: p, pos, id: typeof id === 'string' && id !== '' ? id : null, empty: child.content.size === 0 });
      }
      if (!child.isTextblock && !child.isLeaf) walk(child, pos + 1, p);
    });
  };
  walk(doc, 0, []);
  return entries;
}

function firstPosOf(doc: PMNode, id: string): number | null {
  let found: number | null = null;
  doc.descendants((node, pos) => {
    if (found !== null) return false;
    if (ID_TYPES.has(node.type.name) && node.attrs.blockId === id) {
      found = pos;
      return false;
    }
    return !node.isTextblock && !node.isLeaf;
  });
  return found;
}

function isLoadTr(tr: Transaction): boolean {
  if (tr.getMeta(META.blockIdLoad)) return true;
  if (fromCrdt(tr)) return true;
  const root = tr.getMeta('appendedTransaction') as Transaction | undefined;
  return root ? isLoadTr(root) : false;
}

// Documents whose id-bearing nodes all have ids, none twice: a batch that
// keeps those nodes from one of them needs no walk.
const complete = new WeakSet<PMNode>();

/**
 * The fix-up transaction for a batch, or null. Exported for the tests and the
 * pin editors; the extension below runs it after every batch.
 */
export function blockIdFixup(
  trs: readonly Transaction[],
  oldState: EditorState,
  newState: EditorState,
  pageId: string | null,
  make?: IdMaker,
  beforeFirstLoad = false,
): Transaction | null {
  return fixup(trs, oldState, newState, pageId, make, beforeFirstLoad, true);
}

/** The same answer from a walk of the whole document every time. */
export function wholeDocIdFixup(
  trs: readonly Transaction[],
  oldState: EditorState,
  newState: EditorState,
  pageId: string | null,
  make?: IdMaker,
  beforeFirstLoad = false,
): Transaction | null {
  return fixup(trs, oldState, newState, pageId, make, beforeFirstLoad, false);
}

function fixup(
  trs: readonly Transaction[],
  oldState: EditorState,
  newState: EditorState,
  pageId: string | null,
  make: IdMaker | undefined,
  beforeFirstLoad: boolean,
  incremental: boolean,
): Transaction | null {
  if (trs.length > 0 && trs.every((tr) => tr.getMeta(META.blockIdFix))) return null;
  // Until the editor's own first load has run, every change still counts as
  // loading the stored document, so its ids do not depend on timing.
  const load = beforeFirstLoad || trs.some(isLoadTr);
  if (!load && !trs.some((tr) => tr.docChanged)) return null;
  if (incremental && !load && complete.has(oldState.doc) && keepsIdNodes(trs)) {
    complete.add(newState.doc);
    return null;
  }
  const entries = liveIdEntries(newState.doc);
  let prefer: ((id: string) => number | null) | undefined;
  if (!load) {
    const mapping = new Mapping();
    for (const tr of trs) mapping.appendMapping(tr.mapping);
    prefer = (id) => {
      const at = firstPosOf(oldState.doc, id);
      if (at === null) return null;
      const r = mapping.mapResult(at, 1);
      return r.deletedAfter ? null : r.pos;
    };
  }
  const maker = make ?? (load && pageId ? derivedMaker(pageId) : randomMaker());
  const plan = planIds(entries, maker, prefer);
  if (plan.size === 0) {
    complete.add(newState.doc);
    return null;
  }
  const tr = newState.tr;
  for (const [i, id] of plan) tr.setNodeAttribute(entries[i]!.pos, 'blockId', id);
  tr.setMeta(META.blockIdFix, true);
  if (load) {
    tr.setMeta(META.blockIdBackfill, true);
    tr.setMeta('addToHistory', false);
  }
  return tr;
}

export interface BlockIdOptions {
  /** Off in the static list: nothing is assigned. */
  assign: boolean;
  pageId: string | null | (() => string | null);
}

export const blockIdKey = new PluginKey<boolean>('blockId');

export const BlockId = Extension.create<BlockIdOptions>({
  name: 'blockId',
  addOptions() {
    return { assign: true, pageId: null };
  },
  addGlobalAttributes() {
    return [
      {
        types: [...ID_TYPES],
        attributes: {
          blockId: {
            default: null,
            keepOnSplit: false,
            parseHTML: (el: HTMLElement) => el.getAttribute('data-block-id'),
            renderHTML: (a: Record<string, unknown>) => (a.blockId ? { 'data-block-id': a.blockId } : {}),
          },
        },
      },
    ];
  },
  addProseMirrorPlugins() {
    if (!this.options.assign) return [];
    const opt = this.options;
    return [
      new Plugin<boolean>({
        key: blockIdKey,
        // Whether the first load has been seen.
        state: {
          init: () => false,
          apply: (tr, seen) => seen || !!tr.getMeta(META.blockIdLoad),
        },
        appendTransaction: (trs, oldState, newState) =>
          blockIdFixup(
            trs,
            oldState,
            newState,
            typeof opt.pageId === 'function' ? opt.pageId() : opt.pageId,
            undefined,
            !blockIdKey.getState(oldState),
          ),
      }),
    ];
  },
  onCreate() {
    if (!this.options.assign) return;
    const { view, state } = this.editor;
    view.dispatch(state.tr.setMeta(META.blockIdLoad, true).setMeta('addToHistory', false).setMeta('preventUpdate', true));
  },
});

/** Sets a stored document as the editor's content, marked as a load (ids derived, no update event). */
export function loadDoc(editor: Editor, doc: unknown): void {
  const { state, view } = editor;
  const node = state.schema.nodeFromJSON(doc);
  const tr = state.tr
    .replaceWith(0, state.doc.content.size, node.content)
    .setMeta(META.blockIdLoad, true)
    .setMeta('addToHistory', false)
    .setMeta('preventUpdate', true);
  view.dispatch(tr);
}
