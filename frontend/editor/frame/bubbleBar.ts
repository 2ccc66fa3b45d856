// The formatting bubble over a selection, its link input, and the floating
// pin button for selections across blocks: when they show, where they
// stand, and what their buttons do.
import type { Editor } from '@tiptap/core';
import { NodeSelection } from '@tiptap/pm/state';
import { tick } from 'svelte';
import type { PinController } from '../pin/controller';
import { placeBubbleMenu, placeSelectionPin } from './placement';
import { caretBlock } from './blockOps';
import { bubbleActive, runBubbleCommand, type BubbleCommand } from './bubble';
import { bubbleWanted, linkChoice, linkKey, pinButtonWanted, type SelectionFacts } from './rules';
import type { HandlesController } from './handles';
import type { FrameHost } from './host';

export interface BubbleElements {
  bubble(): HTMLElement | undefined;
  linkInput(): HTMLInputElement | undefined;
}

function appHeight(): number {
  const v = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--app-height'));
  return v > 0 ? v : window.innerHeight;
}

function selectionFacts(ed: Editor): SelectionFacts {
  const sel = ed.state.selection;
  return {
    empty: sel.empty,
    node: sel instanceof NodeSelection,
    inCode: sel.$from.parent.type.name === 'codeBlock',
    spans: !sel.empty && sel.$to.index(0) > sel.$from.index(0),
    size: sel.to - sel.from,
  };
}

export class BubbleController {
  constructor(
    private h: FrameHost,
    private els: BubbleElements,
    private pins: PinController,
    private handles: HandlesController,
  ) {}

  sync(): void {
    const ed = this.h.editor();
    if (!ed || ed.isDestroyed) return;
    const st = this.h.st;
    const facts = selectionFacts(ed);
    if (!bubbleWanted(facts, this.h.readOnly())) st.hideBubble();
    else {
      const sel = ed.state.selection;
      try {
        const start = ed.view.coordsAtPos(sel.from);
        const end = ed.view.coordsAtPos(sel.to);
        const scrollEl = this.h.scrollEl();
        const f = scrollEl.getBoundingClientRect();
        const place = placeBubbleMenu({
          startX: start.left,
          startTop: start.top,
          selectionBottom: Math.max(start.bottom, end.bottom),
          frame: { left: f.left, top: f.top, width: f.width },
          scrollTop: scrollEl.scrollTop,
          windowWidth: window.innerWidth,
          appHeight: appHeight(),
          coarse: st.coarse,
          measuredWidth: this.els.bubble()?.offsetWidth ?? null,
        });
        st.placeBubble(place, sel.$from.parentOffset === 0);
      } catch {
        // a position the view cannot measure
      }
    }
    this.syncPinButton(facts);
  }

  private syncPinButton(facts: SelectionFacts): void {
    const st = this.h.st;
    const ed = this.h.editor();
    st.popupOpen = this.pins.isPopupOpen();
    if (!ed || !pinButtonWanted(facts, { coarse: st.coarse, readOnly: this.h.readOnly(), popupOpen: st.popupOpen })) return st.hidePin();
    const sel = ed.state.selection;
    let rect: { top: number; bottom: number; right: number } | null = null;
    const dom = window.getSelection();
    if (dom && dom.rangeCount) {
      const rects = Array.from(dom.getRangeAt(0).getClientRects()).filter((r) => r.width > 0 || r.height > 0);
      const last = rects[rects.length - 1];
      if (last) rect = { top: last.top, bottom: last.bottom, right: last.right };
    }
    if (!rect) {
      try {
        const c = ed.view.coordsAtPos(sel.to);
        rect = { top: c.top, bottom: c.bottom, right: c.right };
      } catch {
        return;
      }
    }
    const scrollEl = this.h.scrollEl();
    const f = scrollEl.getBoundingClientRect();
    st.placePin(placeSelectionPin(rect, f, scrollEl.scrollTop));
  }

  // Runs a bubble button with the selection kept, then follows the caret.
  private run(action: (ed: Editor) => void): void {
    const ed = this.h.editor();
    if (!ed) return;
    try {
      action(ed);
    } catch {
      // best effort
    }
    const b = caretBlock(ed);
    if (b) this.handles.reveal(b);
    this.h.st.redraw++;
  }

  onButton(id: BubbleCommand): void {
    if (id === 'link') this.openLink();
    else if (id === 'pin') this.pinSelection();
    else this.run((e) => runBubbleCommand(e, id));
  }

  pinSelection(): void {
    void this.pins.selectionPin().then(() => this.sync());
  }

  // `_redraw` is there so that the drawn button reads it.
  isOn(id: BubbleCommand, _redraw: number): boolean {
    const ed = this.h.editor();
    return !!ed && bubbleActive(ed, id);
  }

  private openLink(): void {
    this.h.st.openLink((this.h.editor()?.getAttributes('link').href as string | undefined) ?? '');
    void tick().then(() => this.els.linkInput()?.focus());
  }

  applyLink(): void {
    const ed = this.h.editor();
    if (!ed) return;
    const st = this.h.st;
    const choice = linkChoice(st.bubble.link);
    if (choice.kind === 'refuse') return;
    if (choice.kind === 'set') ed.chain().focus().extendMarkRange('link').setLink({ href: choice.href }).run();
    else ed.chain().focus().extendMarkRange('link').unsetLink().run();
    st.closeLink();
    st.redraw++;
  }

  closeLink(): void {
    this.h.st.closeLink();
    this.h.editor()?.view.focus();
  }

  onLinkKey(e: KeyboardEvent): void {
    const k = linkKey(e.key);
    if (k === 'apply') {
      e.preventDefault();
      this.applyLink();
    } else if (k === 'close') {
      e.preventDefault();
      e.stopPropagation();
      this.closeLink();
    }
  }
}
