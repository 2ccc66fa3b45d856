// Node views of `pageRef` and `pinRef`: an arrow and the live label,
// resolved through the window caches; the stored `labelSnapshot` follows
// renames; a reference whose target is gone offers to remove itself.
import { textWithIcons } from '../icons/icons';
import type { Editor, NodeViewRenderer, NodeViewRendererProps } from '@tiptap/core';
import type { Node as PMNode } from '@tiptap/pm/model';
import type { NodeView } from '@tiptap/pm/view';
import { refCaches, type RefCaches } from './caches';
import { previewController, type PreviewController, type PreviewOwner } from './preview';

export interface ReferenceViewDeps {
  /** A click on a live page reference: the target page id. */
  onPageNavigate?: (pageId: string) => void;
  /** A click on a live pin reference: the pin id. */
  onPinNavigate?: (pinId: string) => void;
  caches?: RefCaches;
  preview?: PreviewController;
}

interface Shape {
  kind: 'page' | 'pin';
  cls: string;
  dataAttr: string;
  idAttr: 'targetId' | 'pinId';
  idHtml: string;
  arrow: string;
}

const PAGE: Shape = { kind: 'page', cls: 'page-ref', dataAttr: 'data-page-ref', idAttr: 'targetId', idHtml: 'data-target-id', arrow: '→' };
const PIN: Shape = { kind: 'pin', cls: 'pin-ref', dataAttr: 'data-pin-ref', idAttr: 'pinId', idHtml: 'data-pin-id', arrow: '↗' };

const text = (v: unknown) => (typeof v === 'string' ? v : '');

class RefView implements NodeView, PreviewOwner {
  dom: HTMLElement;
  private label: HTMLElement;
  private remove: HTMLButtonElement | null = null;
  private deleted = false;
  private seq = 0;
  private destroyed = false;
  private unsubscribe: () => void;
  private editor: Editor;
  private getPos: NodeViewRendererProps['getPos'];
  private caches: RefCaches;
  private preview: PreviewController;

  constructor(
    private shape: Shape,
    private node: PMNode,
    props: NodeViewRendererProps,
    private deps: ReferenceViewDeps,
  ) {
    this.editor = props.editor;
    this.getPos = props.getPos;
    this.caches = deps.caches ?? refCaches();
    this.preview = deps.preview ?? previewController();
    const dom = document.createElement('span');
    dom.className = shape.cls;
    dom.setAttribute(shape.dataAttr, '');
    dom.contentEditable = 'false';
    const arrow = document.createElement('span');
    arrow.className = `${shape.cls}-arrow`;
    arrow.append(...textWithIcons(shape.arrow));
    this.label = document.createElement('span');
    this.label.className = `${shape.cls}-label`;
    dom.append(arrow, document.createTextNode(' '), this.label);
    this.dom = dom;
    this.setTargetAttr();
    this.showLabel(text(node.attrs.labelSnapshot));
    // A press never places the caret; a click navigates.
    dom.addEventListener('mousedown', (e) => e.preventDefault());
    dom.addEventListener('click', (e) => {
      if (this.remove && e.target instanceof Node && this.remove.contains(e.target)) return;
      e.preventDefault();
      this.activate();
    });
    dom.addEventListener('mouseenter', () => {
      if (!this.deleted) this.preview.enter(this);
    });
    dom.addEventListener('mouseleave', () => this.preview.leave(this));
    this.unsubscribe = this.caches.subscribe(() => void this.resolve());
    void this.resolve();
  }

  private target(): string {
    return text(this.node.attrs[this.shape.idAttr]);
  }

  private setTargetAttr(): void {
    const id = this.target();
    if (id) this.dom.setAttribute(this.shape.idHtml, id);
    else this.dom.removeAttribute(this.shape.idHtml);
  }

  private showLabel(label: string): void {
    this.deleted = false;
    this.dom.classList.remove(`${this.shape.cls}--deleted`);
    this.remove?.remove();
    this.remove = null;
    this.label.textContent = label === '' ? '…' : label;
  }

  private showDeleted(): void {
    if (!this.deleted) this.preview.forget(this);
    this.deleted = true;
    this.dom.classList.add(`${this.shape.cls}--deleted`);
    const last = text(this.node.attrs.labelSnapshot).trim();
    this.label.textContent = `(deleted: ${last || '?'})`;
    if (!this.remove) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = `${this.shape.cls}-remove`;
      b.title = 'remove this reference';
      b.setAttribute('aria-label', 'remove this reference');
      b.textContent = '×';
      b.addEventListener('mousedown', (e) => e.preventDefault());
      b.addEventListener('click', (e) => {
        e.preventDefault();
        e.stopPropagation();
        this.removeNode();
      });
      this.remove = b;
      this.dom.append(b);
    }
  }

  private async resolve(): Promise<void> {
    const n = ++this.seq;
    const id = this.target();
    if (!id) {
      this.showDeleted();
      return;
    }
    let live: string | null;
    try {
      live = this.shape.kind === 'page' ? await this.caches.pageLabel(id) : ((await this.caches.pin(id))?.label ?? null);
    } catch {
      return; // a failed lookup keeps what is shown
    }
    if (this.destroyed || n !== this.seq || id !== this.target()) return;
    if (live === null) {
      this.showDeleted();
      return;
    }
    this.showLabel(live);
    if (live !== text(this.node.attrs.labelSnapshot)) this.rewriteSnapshot(live);
  }

  private pos(): number | null {
    const p = typeof this.getPos === 'function' ? this.getPos() : undefined;
    return typeof p === 'number' ? p : null;
  }

  /** Stored snapshots follow renames; not an edit of the user's, so it stays out of undo. */
  private rewriteSnapshot(live: string): void {
    const ed = this.editor;
    const pos = this.pos();
    if (ed.isDestroyed || !ed.isEditable || pos === null) return;
    const at = ed.state.doc.nodeAt(pos);
    if (!at || at.type !== this.node.type || text(at.attrs[this.shape.idAttr]) !== this.target()) return;
    ed.view.dispatch(ed.state.tr.setNodeAttribute(pos, 'labelSnapshot', live).setMeta('addToHistory', false));
  }

  private removeNode(): void {
    const ed = this.editor;
    const pos = this.pos();
    if (ed.isDestroyed || pos === null) return;
    const at = ed.state.doc.nodeAt(pos);
    if (!at || at.type !== this.node.type) return;
    ed.view.dispatch(ed.state.tr.delete(pos, pos + at.nodeSize));
  }

  // ---- the preview's owner ----

  anchor(): HTMLElement {
    return this.dom;
  }

  load() {
    const id = this.target();
    if (this.deleted || !id) return Promise.resolve(null);
    return this.shape.kind === 'page' ? this.caches.pagePreview(id) : this.caches.pinPreview(id);
  }

  activate(): void {
    if (this.deleted) return;
    const id = this.target();
    if (!id) return;
    this.preview.hide();
    if (this.shape.kind === 'page') this.deps.onPageNavigate?.(id);
    else this.deps.onPinNavigate?.(id);
  }

  // ---- the node view ----

  update(node: PMNode): boolean {
    if (node.type !== this.node.type) return false;
    const prev = this.node;
    this.node = node;
    if (text(node.attrs[this.shape.idAttr]) !== text(prev.attrs[this.shape.idAttr])) {
      this.setTargetAttr();
      this.showLabel(text(node.attrs.labelSnapshot));
      void this.resolve();
    } else if (text(node.attrs.labelSnapshot) !== text(prev.attrs.labelSnapshot) && !this.deleted) {
      this.showLabel(text(node.attrs.labelSnapshot));
    }
    return true;
  }

  stopEvent(e: Event): boolean {
    return e.type.startsWith('mouse') || e.type === 'click' || e.type.startsWith('pointer');
  }

  ignoreMutation(): boolean {
    return true;
  }

  destroy(): void {
    this.destroyed = true;
    this.unsubscribe();
    this.preview.forget(this);
  }
}

/** The `pageRef` and `pinRef` views for the live list's `views` slot. */
export function referenceViews(deps: ReferenceViewDeps = {}): { pageRef: NodeViewRenderer; pinRef: NodeViewRenderer } {
  return {
    pageRef: (props) => new RefView(PAGE, props.node, props, deps),
    pinRef: (props) => new RefView(PIN, props.node, props, deps),
  };
}
