// Pinning from the editor: quick pin (the caret's block or the selection),
// the selection pin and the block pin, the popup that asks for a title, and
// the same button unpinning an already pinned block. The frame calls it
// from its handles, sheet, bubble menu and Ctrl/Cmd+P; the pin itself is
// made and stamped by the editor core.
import type { Node as PMNode } from '@tiptap/pm/model';
import * as cmd from '../../shell/commands';
import type { EditorCore } from '../core/editorCore';
import type { ConfirmPinRequest } from '../core/pinOps';
import { pinIdsInNode } from '../schema/pins';
import type { NodeJSON } from '../schema/json';
import { UnpinArming } from './arming';
import './popup.css';
import {
  TEXT,
  blockPinPlan,
  docContent,
  heldBy,
  pinnedToast,
  popupPosition,
  quickPinCandidate,
  selectionDefaultTitle,
  selectionPinTitle,
  type PinCategory,
  type PinLike,
} from './rules';

export interface PinControllerDeps {
  core: EditorCore;
  // The quick-pin toast (1600 ms unless a time is given).
  toast(message: string, ms?: number): void;
  // The editor notice.
  notice(message: string): void;
  coarsePointer(): boolean;
  phoneWidth(): boolean;
  // Where the popup is placed (the frame's element).
  popupRoot(): HTMLElement;
  onPinCreated?(): void;
  // The flash when the pin was stamped.
  flash?(el: HTMLElement): void;
}

interface Pending {
  category: PinCategory;
  defaultTitle: string;
  content: string;
  positions: number[];
  flashEl: HTMLElement | null;
}

export interface BlockTarget {
  pos: number;
  element?: HTMLElement | null;
  slotTitle?: string;
}

export class PinController {
  private pending: Pending | null = null;
  private popup: HTMLElement | null = null;
  private arming = new UnpinArming();

  constructor(private d: PinControllerDeps) {}

  private async trailPins(): Promise<PinLike[]> {
    try {
      return await cmd.get_pins(this.d.core.lineageId());
    } catch {
      return []; // counts as not pinned
    }
  }

  // Ctrl/Cmd+P or `quorvel:quick-pin`.
  async quickPin(): Promise<void> {
    const editor = this.d.core.getEditor();
    if (!editor) return;
    const sel = editor.state.selection;
    if (!sel.empty) {
      const opened = await this.selectionPin();
      if (!opened || !this.pending) return;
      const p = this.pending;
      const title = selectionPinTitle(selectionText(editor.state.doc, sel.from, sel.to), p.defaultTitle);
      this.closePopup();
      await this.confirm(p, title);
      return;
    }
    const $from = sel.$from;
    if ($from.depth < 1) return this.d.toast(TEXT.nothing);
    const pos = $from.before(1);
    const block = $from.node(1);
    const cand = quickPinCandidate(block.toJSON() as NodeJSON);
    if (!cand) return this.d.toast(TEXT.nothing);
    const pins = await this.trailPins();
    if (heldBy(pins, block.attrs.pinId, cand.content)) return this.d.toast(TEXT.already);
    const el = editor.view.nodeDOM(pos);
    await this.confirm(
      { category: cand.category, defaultTitle: cand.title, content: cand.content, positions: [pos], flashEl: el instanceof HTMLElement ? el : null },
      cand.title,
    );
  }

  // The bubble menu's and the floating button's "↗". Answers whether the
  // popup opened.
  async selectionPin(): Promise<boolean> {
    const editor = this.d.core.getEditor();
    if (!editor) return false;
    const { state } = editor;
    const { from, to } = state.selection;
    const blocks: { pos: number; node: PMNode }[] = [];
    state.doc.forEach((node, pos) => {
      if (pos < to && pos + node.nodeSize > from) blocks.push({ pos, node });
    });
    if (!blocks.length) return false;
    const hosted = [...new Set(blocks.flatMap((b) => pinIdsInNode(b.node)))];
    for (const id of hosted) {
      try {
        if (await cmd.get_pin_for_reference(id)) {
          this.d.notice(TEXT.partPinned);
          return false;
        }
      } catch {
        // a failed lookup counts as not pinned
      }
    }
    const content = docContent(blocks.map((b) => b.node.toJSON() as NodeJSON));
    const defaultTitle = selectionDefaultTitle(selectionText(state.doc, from, to), blocks.length);
    const pins = await this.trailPins();
    if (pins.some((p) => p.content === content)) return false;
    this.pending = { category: 'board', defaultTitle, content, positions: blocks.map((b) => b.pos), flashEl: null };
    const coords = editor.view.coordsAtPos(to);
    this.openPopup({ left: coords.left, top: coords.top + 20 });
    return true;
  }

  // The "↗" handle and the sheet's "pin", for one block.
  async blockPin(target: BlockTarget | null): Promise<void> {
    const editor = this.d.core.getEditor();
    if (!editor || !target) return;
    const node = editor.state.doc.nodeAt(target.pos);
    if (!node) return;
    const plan = blockPinPlan(node.toJSON() as NodeJSON, target.slotTitle ?? '');
    if (!plan) return;
    const el = target.element ?? (editor.view.nodeDOM(target.pos) as HTMLElement | null);
    // A title found outside the node is written into it first.
    if (plan.boardTitle && !node.attrs.blockTitle && 'blockTitle' in node.attrs && editor.isEditable) {
      editor.view.dispatch(editor.state.tr.setNodeAttribute(target.pos, 'blockTitle', plan.boardTitle));
    }
    const pins = await this.trailPins();
    const held = heldBy(pins, node.attrs.pinId, plan.content);
    if (held && typeof held.id === 'string') return this.unpinToggle(held.id, plan.content, el ?? null);
    const pending: Pending = { category: plan.category, defaultTitle: plan.defaultTitle, content: plan.content, positions: [target.pos], flashEl: el ?? null };
    if ((plan.category === 'board' && plan.boardTitle) || this.d.coarsePointer()) {
      await this.confirm(pending, plan.defaultTitle);
      return;
    }
    this.pending = pending;
    const r = el?.getBoundingClientRect();
    this.openPopup({ left: r?.left ?? 0, top: (r?.bottom ?? 0) + 4 });
  }

  private async unpinToggle(pinId: string, content: string, el: HTMLElement | null): Promise<void> {
    if (this.arming.press(pinId) === 'arm') {
      this.d.toast(TEXT.alreadyArm, 3000);
      return;
    }
    try {
      await cmd.delete_pin(pinId);
    } catch {
      this.d.toast(TEXT.unpinFailed);
      return;
    }
    this.d.core.invalidatePinContent(content);
    el?.classList.remove('already-pinned');
    this.d.toast(TEXT.unpinned);
    this.d.onPinCreated?.();
  }

  private async confirm(p: Pending, title: string): Promise<void> {
    const positions = p.positions;
    p.positions = [];
    const req: ConfirmPinRequest = {
      title,
      category: p.category,
      content: p.content,
      nodePositions: positions,
      onStamped: () => p.flashEl && this.flash(p.flashEl),
    };
    const pin = await this.d.core.confirmPin(req);
    if (pin) this.d.toast(pinnedToast(title));
  }

  private flash(el: HTMLElement): void {
    if (this.d.flash) return this.d.flash(el);
    el.style.transition = 'background-color 300ms';
    el.style.backgroundColor = 'var(--warm-accent-soft)';
    setTimeout(() => (el.style.backgroundColor = ''), 800);
  }

  // ---- popup ----

  isPopupOpen(): boolean {
    return this.popup !== null;
  }

  private openPopup(at: { left: number; top: number }): void {
    this.closePopup(false);
    const p = this.pending;
    if (!p) return;
    const overlay = document.createElement('div');
    overlay.className = 'popup-overlay';
    const box = document.createElement('div');
    box.className = 'share-popup';
    box.setAttribute('role', 'dialog');
    const pos = popupPosition(at, { width: window.innerWidth, height: window.innerHeight }, this.d.phoneWidth());
    box.style.left = `${pos.left}px`;
    box.style.top = `${pos.top}px`;
    const caption = document.createElement('div');
    caption.className = 'popup-caption';
    caption.textContent = `pin as ${p.category}`;
    const input = document.createElement('input');
    input.className = 'popup-input';
    input.value = p.defaultTitle;
    input.placeholder = p.defaultTitle;
    const go = document.createElement('button');
    go.type = 'button';
    go.className = 'popup-confirm';
    go.textContent = 'pin';
    const confirm = () => {
      const pending = this.pending;
      if (!pending) return;
      const title = input.value.trim() || pending.defaultTitle;
      this.closePopup();
      void this.confirm(pending, title);
    };
    go.addEventListener('click', confirm);
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        confirm();
      } else if (e.key === 'Escape') {
        e.preventDefault();
        this.closePopup();
      }
    });
    overlay.addEventListener('mousedown', (e) => {
      if (e.target === overlay) this.closePopup();
    });
    box.append(caption, input, go);
    overlay.append(box);
    this.d.popupRoot().append(overlay);
    this.popup = overlay;
    if (!this.d.coarsePointer()) input.focus({ preventScroll: true });
  }

  // Dismissing drops the pending pin.
  closePopup(dropPending = true): void {
    this.popup?.remove();
    this.popup = null;
    if (dropPending) this.pending = null;
  }
}

function selectionText(doc: PMNode, from: number, to: number): string {
  return doc.textBetween(from, to, ' ', ' ').replace(/\s+/g, ' ').trim();
}

// Routes `quorvel:quick-pin` to a controller; answers the unlisten.
export function routeQuickPin(c: PinController): () => void {
  const run = () => void c.quickPin().catch(() => undefined);
  window.addEventListener('quorvel:quick-pin', run);
  return () => window.removeEventListener('quorvel:quick-pin', run);
}
