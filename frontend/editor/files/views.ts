// Node views of the editor's files: image and file attachments and the
// legacy local image. An image looks its bytes up on this device and tries
// again when attachments are fetched or a pull lands; a read-only editor's
// views change no node.
import type { NodeViewRenderer, NodeViewRendererProps } from '@tiptap/core';
import type { Node as PMNode } from '@tiptap/pm/model';
import * as cmd from '../../shell/commands';
import { host, listenNative, type Unlisten } from '../../shell/host';
import { errorText } from '../persist/schedule';
import { isAssetUrl } from '../clipboard/write';
import { ChipClicks } from './click';
import { iconElement, type IconName } from '../icons/icons';
import { openFailureText, shouldLookUpAgain, sizeText } from './rules';
import './attachments.css';

const MIN_WIDTH = 80;

function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls?: string, text?: string): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function button(text: string, cls: string, title: string, onClick: () => void, aria?: string): HTMLButtonElement {
  const b = el('button', cls, text);
  b.type = 'button';
  b.title = title;
  if (aria) b.setAttribute('aria-label', aria);
  b.contentEditable = 'false';
  b.addEventListener('mousedown', (e) => e.preventDefault());
  b.addEventListener('click', (e) => {
    e.preventDefault();
    e.stopPropagation();
    onClick();
  });
  return b;
}

function attachIcon(): HTMLSpanElement {
  const e = el('span', 'attachment-icon');
  e.append(iconElement('attach'));
  return e;
}

function iconButton(icon: IconName, cls: string, title: string, onClick: () => void, aria?: string): HTMLButtonElement {
  const b = button('', cls, title, onClick, aria);
  b.append(iconElement(icon));
  return b;
}

function preview(from: HTMLElement, src: string): void {
  from.dispatchEvent(new CustomEvent('quorvel-image-preview', { bubbles: true, detail: { src } }));
}

// Resize by dragging the handle: start width plus the movement, at least
// 80 px; the node takes the width on release.
function resizer(handle: HTMLElement, target: () => HTMLElement[], commit: (px: number) => void): void {
  handle.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    e.stopPropagation();
    const [first] = target();
    if (!first) return;
    const startX = e.clientX;
    const startW = first.getBoundingClientRect().width;
    let w = startW;
    const move = (m: PointerEvent) => {
      w = Math.max(MIN_WIDTH, Math.round(startW + m.clientX - startX));
      for (const t of target()) t.style.width = `${w}px`;
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      commit(w);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  });
}

function syncToggle(node: () => PMNode, setError: (t: string) => void, setSync: (v: boolean) => void, editable: () => boolean): HTMLButtonElement {
  const b = button('', 'attachment-sync-toggle', '', () => {
    if (!editable()) return;
    const n = node();
    const hash = n.attrs.blob_hash as string | null;
    if (!hash) return;
    const want = !n.attrs.sync;
    cmd.attachment_set_sync(hash, want).then(
      () => setSync(want),
      (e) => setError(errorText(e)),
    );
  });
  return b;
}

function paintToggle(b: HTMLButtonElement, synced: boolean): void {
  b.textContent = synced ? 'synced' : 'local';
  b.title = synced ? 'synced. click to keep local-only' : 'local only. click to authorize syncing';
}

let opening = false;

class AttachmentView {
  dom: HTMLElement;
  private node: PMNode;
  private url: string | null = null;
  private failedHash: string | null = null;
  private lookupToken = 0;
  private error = '';
  private clicks: ChipClicks;
  private unlisten: Unlisten[] = [];
  private gone = false;

  constructor(
    private props: NodeViewRendererProps,
  ) {
    this.node = props.node;
    this.dom = el(this.node.attrs.display === 'inline' || this.node.attrs.kind !== 'image' ? 'span' : 'div');
    this.dom.contentEditable = 'false';
    this.clicks = new ChipClicks(
      () => this.url && preview(this.dom, this.url),
      () => this.setAttr('collapsed', false),
    );
    if (this.node.attrs.kind === 'image') {
      this.lookUp();
      const again = () => {
        if (shouldLookUpAgain({ kind: this.node.attrs.kind, blobHash: this.node.attrs.blob_hash, drawn: !!this.url, failedHash: this.failedHash }))
          this.lookUp();
      };
      for (const ev of ['attachments-fetched', 'sync-pulled']) {
        void listenNative(ev, again).then((u) => (this.gone ? u() : this.unlisten.push(u)));
      }
    }
    this.render();
  }

  private editable(): boolean {
    return !!this.props.editor.isEditable;
  }

  private pos(): number | null {
    const p = typeof this.props.getPos === 'function' ? this.props.getPos() : undefined;
    return typeof p === 'number' ? p : null;
  }

  private setAttr(name: string, value: unknown): void {
    if (!this.editable()) return;
    const pos = this.pos();
    if (pos === null) return;
    const { view } = this.props.editor;
    view.dispatch(view.state.tr.setNodeAttribute(pos, name, value));
  }

  private remove(): void {
    if (!this.editable()) return;
    const pos = this.pos();
    if (pos === null) return;
    const { view } = this.props.editor;
    view.dispatch(view.state.tr.delete(pos, pos + this.node.nodeSize));
  }

  private lookUp(): void {
    const hash = this.node.attrs.blob_hash as string | null;
    const token = ++this.lookupToken;
    if (!hash) {
      this.url = null;
      return;
    }
    cmd.attachment_local_src(hash).then(
      (path) => {
        // A lookup that finishes after the node changed is dropped.
        if (this.gone || token !== this.lookupToken || this.node.attrs.blob_hash !== hash) return;
        const bridge = host();
        this.url = path && bridge ? bridge.convertFileSrc(path) : null;
        this.render();
      },
      () => {
        if (token === this.lookupToken) this.url = null;
      },
    );
  }

  private render(): void {
    const n = this.node;
    const d = this.dom;
    d.replaceChildren();
    if (n.attrs.kind !== 'image') return this.renderFile();
    d.className = 'local-image-wrap attachment-image';
    d.dataset.display = String(n.attrs.display ?? 'block');
    d.dataset.collapsed = n.attrs.collapsed ? 'true' : 'false';
    d.style.width = '';
    const name = (n.attrs.filename as string) || 'image';
    const toggle = syncToggle(() => this.node, (t) => this.showError(t), (v) => this.setAttr('sync', v), () => this.editable());
    paintToggle(toggle, !!n.attrs.sync);
    if (n.attrs.collapsed) {
      const chip = el('span', 'local-image-chip', name);
      chip.setAttribute('role', 'button');
      chip.tabIndex = 0;
      chip.title = 'click to view · double-click to expand';
      chip.addEventListener('click', (e) => {
        e.preventDefault();
        this.clicks.click();
      });
      chip.addEventListener('dblclick', (e) => {
        e.preventDefault();
        this.clicks.doubleClick();
      });
      chip.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          this.clicks.click();
        }
      });
      const actions = el('span', 'local-image-chip-actions');
      actions.append(button('expand', 'local-image-expand-btn', 'expand', () => this.setAttr('collapsed', false)), toggle);
      d.append(chip, actions);
    } else if (this.url) {
      const img = el('img');
      img.src = this.url;
      img.alt = (n.attrs.filename as string) ?? '';
      img.draggable = false;
      img.dataset.display = d.dataset.display;
      if (n.attrs.width) {
        img.style.width = String(n.attrs.width);
        d.style.width = String(n.attrs.width);
      }
      img.addEventListener('error', () => {
        this.failedHash = n.attrs.blob_hash as string;
        this.url = null;
        this.render();
      });
      img.addEventListener('click', () => this.url && preview(d, this.url));
      const handle = el('span', 'local-image-resize-handle');
      handle.setAttribute('aria-label', 'drag to resize image');
      handle.title = 'drag to resize';
      if (this.editable()) resizer(handle, () => [img, d], (w) => this.setAttr('width', `${w}px`));
      const collapse = iconButton('minus', 'local-image-collapse-btn', 'collapse to chip', () => this.setAttr('collapsed', true));
      const actions = el('span', 'attachment-image-actions');
      actions.append(toggle, iconButton('close', 'attachment-remove', 'remove', () => this.remove()));
      d.append(img, handle, collapse, actions);
    } else {
      d.append(el('span', 'local-image-missing', 'image not on this device'));
    }
    if (this.error) d.append(el('span', 'attachment-error', this.error));
  }

  private renderFile(): void {
    const n = this.node;
    const d = this.dom;
    d.className = 'attachment-block' + (n.attrs.sync ? ' is-synced' : '') + (this.selected ? ' selected' : '');
    d.setAttribute('role', 'button');
    d.tabIndex = 0;
    const name = (n.attrs.filename as string) || 'untitled';
    const dot = el('span', 'attachment-state-dot');
    dot.title = n.attrs.sync ? 'synced to your other devices' : 'local to this device';
    const toggle = syncToggle(() => this.node, (t) => this.showError(t), (v) => this.setAttr('sync', v), () => this.editable());
    paintToggle(toggle, !!n.attrs.sync);
    const actions = el('span', 'attachment-actions');
    actions.append(toggle, iconButton('close', 'attachment-remove', 'remove', () => this.remove(), 'remove the attachment'));
    d.append(attachIcon(), el('span', 'attachment-name', name), el('span', 'attachment-size', sizeText(Number(n.attrs.size_bytes) || 0)), dot, actions);
    if (!d.dataset.wired) {
      d.dataset.wired = '1';
      d.addEventListener('click', (e) => {
        if ((e.target as HTMLElement).closest('button')) return;
        e.preventDefault();
        void this.open();
      });
      d.addEventListener('keydown', (e) => {
        if (e.key === 'Enter' && e.target === d) {
          e.preventDefault();
          void this.open();
        }
      });
    }
    if (this.error) d.append(el('span', 'attachment-error', this.error));
  }

  private async open(): Promise<void> {
    const hash = this.node.attrs.blob_hash as string | null;
    const name = this.node.attrs.filename as string | null;
    if (!hash || !name) return this.showError('this file lost track of itself');
    if (opening) return;
    opening = true;
    try {
      await cmd.attachment_open(hash, name);
      this.showError('');
    } catch (e) {
      this.showError(openFailureText(e));
    } finally {
      opening = false;
    }
  }

  private showError(t: string): void {
    this.error = t;
    this.render();
  }

  private selected = false;

  selectNode(): void {
    this.selected = true;
    this.dom.classList.add('selected', 'ProseMirror-selectednode');
  }

  deselectNode(): void {
    this.selected = false;
    this.dom.classList.remove('selected', 'ProseMirror-selectednode');
  }

  update(node: PMNode): boolean {
    if (node.type !== this.node.type) return false;
    // Only decorations changed (a click selecting the image, the chrome's
    // block marks): drawing again would swap the image under the pointer
    // between press and release, and the browser would drop the click.
    if (node === this.node) return true;
    const wasInline = this.node.attrs.display === 'inline' || this.node.attrs.kind !== 'image';
    const nowInline = node.attrs.display === 'inline' || node.attrs.kind !== 'image';
    if (wasInline !== nowInline) return false;
    const hashChanged = node.attrs.blob_hash !== this.node.attrs.blob_hash;
    this.node = node;
    if (hashChanged && node.attrs.kind === 'image') {
      this.url = null;
      this.lookUp();
    }
    this.render();
    return true;
  }

  stopEvent(e: Event): boolean {
    const t = e.target as HTMLElement | null;
    return !!t?.closest('button, .local-image-resize-handle, .local-image-chip');
  }

  ignoreMutation(): boolean {
    return true;
  }

  destroy(): void {
    this.gone = true;
    this.lookupToken++;
    this.clicks.cancel();
    for (const u of this.unlisten.splice(0)) u();
  }
}

export function attachmentView(): NodeViewRenderer {
  return (props) => new AttachmentView(props);
}

// The legacy local image: its own source, no sync toggle and no remove.
class LocalImageView {
  dom: HTMLElement;
  private node: PMNode;

  constructor(private props: NodeViewRendererProps) {
    this.node = props.node;
    this.dom = el(this.node.attrs.display === 'inline' ? 'span' : 'div');
    this.dom.contentEditable = 'false';
    this.render();
  }

  private label(): string {
    const a = this.node.attrs;
    const last = (v: unknown) => (typeof v === 'string' && v ? (v.split(/[\\/]/).filter(Boolean).pop() ?? '') : '');
    return (typeof a.alt === 'string' && a.alt) || last(a.localPath) || last(a.src) || 'image';
  }

  private setAttr(name: string, value: unknown): void {
    if (!this.props.editor.isEditable) return;
    const pos = typeof this.props.getPos === 'function' ? this.props.getPos() : undefined;
    if (typeof pos !== 'number') return;
    const { view } = this.props.editor;
    view.dispatch(view.state.tr.setNodeAttribute(pos, name, value));
  }

  private render(): void {
    const a = this.node.attrs;
    const d = this.dom;
    d.replaceChildren();
    d.className = 'local-image-wrap';
    d.dataset.display = String(a.display ?? 'block');
    d.dataset.collapsed = a.collapsed ? 'true' : 'false';
    // Only the app's own images are drawn.
    const src = typeof a.src === 'string' && isAssetUrl(a.src) ? a.src : null;
    if (a.collapsed || !src) {
      const chip = el('span', 'local-image-chip', this.label());
      chip.setAttribute('role', 'button');
      chip.title = 'click to view · double-click to expand';
      chip.addEventListener('click', () => src && preview(d, src));
      chip.addEventListener('dblclick', () => this.setAttr('collapsed', false));
      d.append(chip);
      return;
    }
    if (a.width) d.style.width = String(a.width);
    const img = el('img');
    img.src = src;
    img.alt = typeof a.alt === 'string' ? a.alt : '';
    if (typeof a.localPath === 'string') img.dataset.localPath = a.localPath;
    img.dataset.display = d.dataset.display;
    img.draggable = false;
    const handle = el('span', 'local-image-resize-handle');
    handle.title = 'drag to resize';
    if (this.props.editor.isEditable) resizer(handle, () => [d], (w) => this.setAttr('width', `${w}px`));
    d.append(img, handle, iconButton('minus', 'local-image-collapse-btn', 'collapse to chip', () => this.setAttr('collapsed', true), 'collapse the image to a chip'));
  }

  update(node: PMNode): boolean {
    if (node.type !== this.node.type || (node.attrs.display === 'inline') !== (this.node.attrs.display === 'inline')) return false;
    this.node = node;
    this.render();
    return true;
  }

  stopEvent(e: Event): boolean {
    return !!(e.target as HTMLElement | null)?.closest('button, .local-image-resize-handle, .local-image-chip');
  }

  ignoreMutation(): boolean {
    return true;
  }
}

export function localImageView(): NodeViewRenderer {
  return (props) => new LocalImageView(props);
}
