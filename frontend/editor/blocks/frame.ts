// The frame drawn around structured blocks: a one-line title slot that edits
// `blockTitle`, the content element and the type chip. Node views of lists,
// quotes, Q&A, recipes and decisions use it directly; the code block, table
// and chart views wrap their own content in it.
import { Extension, type Editor, type NodeViewRenderer } from '@tiptap/core';
import type { Node as PMNode } from '@tiptap/pm/model';
import { TextSelection, Selection } from '@tiptap/pm/state';
import type { ViewMutationRecord } from '@tiptap/pm/view';
import { kindOfNode } from './kinds';
import { listStartHTML } from '../schema/nodes';
import { armTabExit, nextState, toggleBlockState, titleEscape, titleEdgeKey } from './keys';
import { moveBlockAt } from './movement';

export const TITLE_COMMIT_MS = 120;

export interface BlockTitleStorage {
  pendingFocusPos: number | null;
}

export function titleStorage(editor: Editor): BlockTitleStorage {
  return (editor.storage as unknown as Record<string, BlockTitleStorage>).blockTitle ?? { pendingFocusPos: null };
}

/** The block title extension: Escape for the titled kinds, the edge keys and the pending focus. */
export const BlockTitle = Extension.create<Record<string, never>, BlockTitleStorage>({
  name: 'blockTitle',
  addStorage() {
    return { pendingFocusPos: null };
  },
  addKeyboardShortcuts() {
    return {
      Escape: () => titleEscape(this.editor),
      ArrowDown: () => titleEdgeKey(this.editor, 'ArrowDown'),
      ArrowUp: () => titleEdgeKey(this.editor, 'ArrowUp'),
      Enter: () => titleEdgeKey(this.editor, 'Enter'),
      Backspace: () => titleEdgeKey(this.editor, 'Backspace'),
    };
  },
});

const CONTENT_TAG: Record<string, [string, Record<string, string>]> = {
  list: ['ul', { 'data-list': '' }],
  blockquote: ['blockquote', {}],
  qaBlock: ['div', { 'data-type': 'qa-block', class: 'qa-block' }],
  recipeBlock: ['div', { 'data-type': 'recipe-block', class: 'recipe-block' }],
  decisionBlock: ['div', { 'data-type': 'decision-block', class: 'decision-block' }],
};

export interface FrameOptions {
  editor: Editor;
  getPos: () => number | undefined;
  node: PMNode;
  /** `data-type` of the shell; the node name when not given. */
  dataType?: string;
  classes?: string[];
  /** Where Enter / ArrowDown in the slot put the caret; null only focuses the editor. */
  entry?: 'first-textblock' | 'none';
}

/** One frame: shell, title slot, type chip. The caller puts its content element in `body`. */
export class BlockFrame {
  readonly shell: HTMLDivElement;
  readonly slot: HTMLInputElement;
  readonly chip: HTMLSpanElement;
  stateChip: HTMLButtonElement | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private editing = false;
  node: PMNode;

  constructor(private o: FrameOptions) {
    this.node = o.node;
    const shell = document.createElement('div');
    shell.className = ['block-shell', ...(o.classes ?? [])].join(' ');
    shell.dataset.type = o.dataType ?? o.node.type.name;
    shell.dataset.board = o.node.type.name;
    const slot = document.createElement('input');
    slot.type = 'text';
    slot.className = 'board-title-slot';
    slot.placeholder = '+ title';
    slot.spellcheck = false;
    slot.autocomplete = 'off';
    slot.setAttribute('aria-label', 'block title');
    const chip = document.createElement('span');
    chip.className = 'block-type-chip';
    chip.contentEditable = 'false';
    chip.addEventListener('mousedown', (e) => e.preventDefault());
    chip.addEventListener('click', () => shell.dispatchEvent(new CustomEvent('quorvel-block-actions', { bubbles: true, detail: { block: shell } })));
    shell.append(slot, chip);
    this.shell = shell;
    this.slot = slot;
    this.chip = chip;
    this.wireSlot();
    if (o.node.type.name === 'decisionBlock') this.addStateChip();
    this.refresh(o.node);
    const pending = titleStorage(o.editor);
    const pos = o.getPos();
    if (pending.pendingFocusPos !== null && pos === pending.pendingFocusPos) {
      pending.pendingFocusPos = null;
      queueMicrotask(() => this.focusSlot());
    }
  }

  /** Puts an element between the slot and the chip. */
  mount(el: HTMLElement): void {
    this.shell.insertBefore(el, this.chip);
  }

  focusSlot(offset?: number): void {
    this.slot.focus();
    const at = offset ?? this.slot.value.length;
    this.slot.setSelectionRange(at, at);
  }

  refresh(node: PMNode): void {
    this.node = node;
    const title = typeof node.attrs.blockTitle === 'string' ? node.attrs.blockTitle : '';
    if (!this.editing && document.activeElement !== this.slot) this.slot.value = title;
    if (title) this.shell.dataset.blockTitle = title;
    else delete this.shell.dataset.blockTitle;
    const { label, family } = kindOfNode(node);
    this.chip.textContent = label ?? '';
    this.chip.hidden = !label;
    this.chip.dataset.family = family ?? 'none';
    const editable = this.o.editor.isEditable;
    this.slot.disabled = !editable;
    if (this.stateChip) {
      const s = node.attrs.blockState === 'superseded' ? 'superseded' : 'standing';
      this.shell.dataset.blockState = s;
      this.stateChip.textContent = s;
      this.stateChip.setAttribute('aria-label', editable ? `decision ${s}. mark ${nextState(s)}` : `decision ${s}`);
      this.stateChip.setAttribute('aria-disabled', editable ? 'false' : 'true');
    }
  }

  private addStateChip(): void {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'block-state-chip';
    b.contentEditable = 'false';
    b.addEventListener('mousedown', (e) => e.preventDefault());
    b.addEventListener('click', () => {
      const pos = this.o.getPos();
      if (pos !== undefined) toggleBlockState(this.o.editor, pos);
    });
    this.stateChip = b;
    this.shell.insertBefore(b, this.chip);
  }

  /** Stores the slot's text as the title; nothing when unchanged. */
  commit(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    const pos = this.o.getPos();
    const editor = this.o.editor;
    if (pos === undefined || !editor.isEditable) return;
    const node = editor.state.doc.nodeAt(pos);
    if (!node) return;
    const value = this.slot.value.trim() || null;
    if ((node.attrs.blockTitle ?? null) === value) return;
    editor.view.dispatch(editor.state.tr.setNodeAttribute(pos, 'blockTitle', value));
  }

  private enterBlock(): void {
    const { editor } = this.o;
    const pos = this.o.getPos();
    if (pos === undefined) return;
    const node = editor.state.doc.nodeAt(pos);
    if (!node || this.o.entry === 'none' || node.isAtom) {
      editor.commands.focus();
      return;
    }
    const sel = TextSelection.findFrom(editor.state.doc.resolve(pos + 1), 1, true);
    if (!sel || sel.from > pos + node.nodeSize) {
      editor.commands.focus();
      return;
    }
    editor.view.dispatch(editor.state.tr.setSelection(sel).scrollIntoView());
    editor.view.focus();
  }

  private leaveUp(): void {
    const { editor } = this.o;
    const pos = this.o.getPos();
    if (pos === undefined) return;
    const tr = editor.state.tr;
    if (pos === 0) {
      tr.insert(0, editor.state.schema.nodes.paragraph!.create());
      tr.setSelection(TextSelection.create(tr.doc, 1));
    } else tr.setSelection(Selection.near(tr.doc.resolve(pos), -1));
    editor.view.dispatch(tr.scrollIntoView());
    editor.view.focus();
  }

  private wireSlot(): void {
    const slot = this.slot;
    slot.addEventListener('focus', () => (this.editing = true));
    slot.addEventListener('blur', () => {
      this.editing = false;
      this.commit();
    });
    slot.addEventListener('input', () => {
      if (this.timer) clearTimeout(this.timer);
      this.timer = setTimeout(() => this.commit(), TITLE_COMMIT_MS);
    });
    slot.addEventListener('keydown', (e) => {
      const plain = !e.shiftKey && !e.ctrlKey && !e.metaKey;
      if (e.key === 'Enter' && plain && !e.altKey) {
        e.preventDefault();
        this.commit();
        this.enterBlock();
      } else if (e.key === 'Escape') {
        // Out of the slot into its block, never to nowhere; a Tab next leaves the editor.
        e.preventDefault();
        slot.blur();
        this.enterBlock();
        armTabExit(this.o.editor);
      } else if (e.key === 'ArrowDown' && plain && !e.altKey) {
        e.preventDefault();
        this.commit();
        this.enterBlock();
      } else if (e.key === 'ArrowUp' && plain && !e.altKey) {
        e.preventDefault();
        this.commit();
        this.leaveUp();
      } else if (e.key === 'Backspace' && slot.value === '') {
        e.preventDefault();
      } else if ((e.key === 'ArrowUp' || e.key === 'ArrowDown') && e.altKey && !e.shiftKey) {
        e.preventDefault();
        this.commit();
        const pos = this.o.getPos();
        if (pos === undefined) return;
        const offset = slot.selectionStart ?? slot.value.length;
        const moved = moveBlockAt(this.o.editor, pos, e.key === 'ArrowUp' ? 'up' : 'down');
        if (moved === null) return;
        const dom = this.o.editor.view.nodeDOM(moved);
        const next = dom instanceof HTMLElement ? dom.querySelector<HTMLInputElement>('.board-title-slot') : null;
        (next ?? slot).focus();
        (next ?? slot).setSelectionRange(offset, offset);
      }
    });
  }

  /** Mutations of the frame's own parts are not document edits. */
  ignoreMutation(m: ViewMutationRecord, content: HTMLElement | null): boolean {
    const t = m.target as Node;
    if (this.slot.contains(t) || this.chip.contains(t) || (this.stateChip?.contains(t) ?? false)) return true;
    if (m.type === 'attributes' && t === this.shell) return true;
    if (m.type === 'selection') return !(content?.contains(t) ?? false);
    return content ? !content.contains(t) && t !== this.shell : false;
  }

  stopEvent(e: Event): boolean {
    const t = e.target as Node | null;
    return !!t && (this.slot.contains(t) || this.chip.contains(t) || (this.stateChip?.contains(t) ?? false));
  }

  destroy(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}

function isTopLevel(getPos: () => number | undefined, editor: Editor): boolean {
  const pos = getPos();
  return pos !== undefined && editor.state.doc.resolve(pos).depth === 0;
}

function contentElement(name: string): HTMLElement {
  const [tag, attrs] = CONTENT_TAG[name] ?? ['div', {}];
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
  el.classList.add('board-content');
  return el;
}

// A list's element carries its start, which its markers count from.
function drawStart(el: HTMLElement, node: PMNode): void {
  if (node.type.name !== 'list') return;
  const attrs = listStartHTML(node.attrs.start);
  for (const name of ['data-start', 'style']) {
    const v = attrs[name];
    if (v === undefined) el.removeAttribute(name);
    else if (el.getAttribute(name) !== v) el.setAttribute(name, v);
  }
}

/** The node view of the framed kinds: a frame at the top level, a plain nested wrapper elsewhere. */
export function framedView(): NodeViewRenderer {
  return ({ node, editor, getPos }) => {
    const gp = () => (typeof getPos === 'function' ? getPos() : undefined);
    const top = isTopLevel(gp, editor);
    const content = contentElement(node.type.name);
    drawStart(content, node);
    if (!top) {
      const wrap = document.createElement('div');
      wrap.className = 'board-nested';
      wrap.dataset.board = node.type.name;
      wrap.append(content);
      return {
        dom: wrap,
        contentDOM: content,
        update: (n) => {
          if (n.type !== node.type || isTopLevel(gp, editor)) return false;
          drawStart(content, n);
          return true;
        },
      };
    }
    const frame = new BlockFrame({ editor, getPos: gp, node });
    frame.mount(content);
    return {
      dom: frame.shell,
      contentDOM: content,
      update: (n) => {
        if (n.type !== node.type || !isTopLevel(gp, editor)) return false;
        frame.refresh(n);
        drawStart(content, n);
        return true;
      },
      ignoreMutation: (m) => frame.ignoreMutation(m, content),
      stopEvent: (e) => frame.stopEvent(e),
      destroy: () => frame.destroy(),
    };
  };
}
