// The editor snapshot the chrome reads, refreshed after every transaction.
import type { Editor } from '@tiptap/core';
import type { EditorState } from '@tiptap/pm/state';
import { NodeSelection } from '@tiptap/pm/state';
import { TITLED_KINDS } from '../schema/names';

export interface ActiveBlock {
  type: string;
  pos: number;
  isBoard: boolean;
  isTitled: boolean;
  isEmpty: boolean;
}

export interface EditorSnapshot {
  selectionEmpty: boolean;
  from: number;
  to: number;
  canUndo: boolean;
  canRedo: boolean;
  activeBlock: ActiveBlock | null;
  query: { kind: 'slash' | 'mention'; text: string } | null;
  inListItem: boolean;
  canIndent: boolean;
  canOutdent: boolean;
}

export const INITIAL_SNAPSHOT: EditorSnapshot = {
  selectionEmpty: true,
  from: 0,
  to: 0,
  canUndo: false,
  canRedo: false,
  activeBlock: null,
  query: null,
  inListItem: false,
  canIndent: false,
  canOutdent: false,
};

type Listener = (s: EditorSnapshot) => void;

// Nobody on the desktop listens: there the snapshot, with its command
// checks, is taken only when first asked for, not on every transaction.
export class SnapshotStore {
  private value: EditorSnapshot = INITIAL_SNAPSHOT;
  private pending: (() => EditorSnapshot) | null = null;
  private listeners = new Set<Listener>();
  get(): EditorSnapshot {
    const take = this.pending;
    if (take) {
      this.pending = null;
      this.value = take();
    }
    return this.value;
  }
  subscribe(l: Listener): () => void {
    this.listeners.add(l);
    l(this.get());
    return () => this.listeners.delete(l);
  }
  set(v: EditorSnapshot): void {
    this.pending = null;
    this.value = v;
    for (const l of [...this.listeners]) l(v);
  }
  // A new snapshot: taken now while someone listens, else when asked for.
  offer(take: () => EditorSnapshot): void {
    if (this.listeners.size) this.set(take());
    else this.pending = take;
  }
}

// The top-level block at the caret: a selected top-level node, else the
// block holding the caret, else (between blocks) the one before, else after.
export function topBlockAt(state: EditorState): { pos: number; node: import('@tiptap/pm/model').Node } | null {
  const { selection, doc } = state;
  if (selection instanceof NodeSelection && selection.$from.depth === 0) return { pos: selection.from, node: selection.node };
  const $from = selection.$from;
  if ($from.depth >= 1) return { pos: $from.before(1), node: $from.node(1) };
  const idx = $from.index(0);
  const before = idx > 0 ? doc.child(idx - 1) : null;
  if (before) return { pos: $from.pos - before.nodeSize, node: before };
  const after = idx < doc.childCount ? doc.child(idx) : null;
  return after ? { pos: $from.pos, node: after } : null;
}

export function takeSnapshot(editor: Editor, query: EditorSnapshot['query']): EditorSnapshot {
  const state = editor.state;
  const sel = state.selection;
  const top = topBlockAt(state);
  let inListItem = false;
  for (let d = sel.$from.depth; d > 0; d--) if (sel.$from.node(d).type.name === 'listItem') inListItem = true;
  // One set of checks for all of them: building it walks every command.
  let checks: Record<string, (...a: unknown[]) => boolean> | null = null;
  const can = (name: string): boolean => {
    try {
      checks ??= editor.can() as unknown as Record<string, (...a: unknown[]) => boolean>;
      return typeof checks[name] === 'function' ? checks[name]!() : false;
    } catch {
      return false;
    }
  };
  const title = top?.node.attrs.blockTitle;
  return {
    selectionEmpty: sel.empty,
    from: sel.from,
    to: sel.to,
    canUndo: can('undo'),
    canRedo: can('redo'),
    activeBlock: top
      ? {
          type: top.node.type.name,
          pos: top.pos,
          isBoard: TITLED_KINDS.has(top.node.type.name),
          isTitled: typeof title === 'string' && title.trim() !== '',
          isEmpty: top.node.content.size === 0,
        }
      : null,
    query,
    inListItem,
    canIndent: inListItem && (can('sinkListItemOnce') || can('sinkListItem')),
    canOutdent: inListItem && (can('liftListItemOnce') || can('liftListItem')),
  };
}
