// The block handles beside the hovered (or touched) block: which block they
// stand by, following it through edits, and what their buttons do. Also the
// block marks (hovered, touched, dragged, copied, stamped) drawn through the
// editor's decorations.
import type { PinController } from '../pin/controller';
import { deleteTopBlockOf } from '../blocks/movement';
import { HoverPlanner } from './hover';
import { blockAtY, blockFacts, blockOfElement, caretBlock, copyBlockAt, startSlashIn, type TopBlock } from './blockOps';
import { chromeClassAt, setChromeClass, type ChromeSlot } from './classes';
import { followed, hoverMarked } from './rules';
import type { FrameHost } from './host';

export class HandlesController {
  readonly planner: HoverPlanner<HTMLElement>;

  constructor(
    private h: FrameHost,
    private pins: () => PinController,
  ) {
    this.planner = new HoverPlanner<HTMLElement>({
      reveal: (el) => {
        const ed = h.editor();
        const b = ed && el.isConnected ? blockOfElement(ed, el) : null;
        if (b) this.reveal(b);
        else this.hide();
      },
      clear: () => this.hide(),
    });
  }

  // Marks go through the editor's decorations, after the current update
  // has run.
  mark(slot: ChromeSlot, pos: number | null): void {
    queueMicrotask(() => {
      if (!this.h.st.destroyed) setChromeClass(this.h.editor(), slot, pos);
    });
  }

  flash(el: HTMLElement, slot: 'copied' | 'stamped', holdMs: number): void {
    const ed = this.h.editor();
    const b = ed ? blockOfElement(ed, el) : null;
    if (!b) return;
    this.mark(slot, b.pos);
    this.h.st.later(() => this.mark(slot, null), holdMs);
  }

  reveal(b: TopBlock): void {
    const st = this.h.st;
    const facts = blockFacts(b);
    this.mark('hovered', hoverMarked(facts.isBoard, st.coarse) ? b.pos : null);
    st.handles = {
      block: b,
      top: this.topOf(b.el),
      canInsert: facts.canInsert,
      isBoard: facts.isBoard,
      hasContent: facts.hasContent,
      alreadyPinned: this.isKept(b, facts.text),
      hasTitleSlot: facts.hasTitleSlot,
    };
    this.planner.set(b.el);
  }

  private isKept(b: TopBlock, text: string): boolean {
    const pinId = (b.node.attrs.pinId as string | null) || b.el.getAttribute('data-pin-id') || null;
    return !!this.h.core()?.blockIsKept({ pinId, text });
  }

  hide(): void {
    if (this.h.st.handles) this.mark('hovered', null);
    this.h.st.handles = null;
    this.planner.set(null);
  }

  private topOf(el: HTMLElement): number {
    return el.getBoundingClientRect().top - this.h.contentEl().getBoundingClientRect().top;
  }

  // While a block stays revealed the column follows it.
  follow(): void {
    const st = this.h.st;
    const ed = this.h.editor();
    const h = st.handles;
    if (!h || !ed) return;
    // A block drawn anew is looked up again where it was.
    let el: Node | null = h.block.el;
    if (!h.block.el.isConnected) {
      try {
        el = h.block.pos < ed.state.doc.content.size ? ed.view.nodeDOM(h.block.pos) : null;
      } catch {
        el = null;
      }
    }
    const b = el instanceof HTMLElement ? blockOfElement(ed, el) : null;
    if (!b) return this.hide();
    const next = followed(h, b, this.topOf(b.el), () => this.isKept(b, blockFacts(b).text));
    if (next !== h) st.handles = next;
  }

  onMouseMove(e: MouseEvent): void {
    const ed = this.h.editor();
    if (this.h.st.coarse || !ed || e.buttons & 1) return;
    const t = e.target as Element | null;
    if (t?.closest?.('.block-handles')) return;
    const b = blockAtY(ed, e.clientY);
    this.planner.found(b ? b.el : null);
  }

  // The block a handle acts on: the touched one, the revealed one, the one
  // now where the handles stand, else the caret's.
  private target(): TopBlock | null {
    const ed = this.h.editor();
    if (!ed) return null;
    const h = this.h.st.handles;
    const touched = this.h.st.coarse ? chromeClassAt(ed, 'touch') : null;
    if (touched !== null) {
      const el = ed.view.nodeDOM(touched);
      const b = el instanceof HTMLElement ? blockOfElement(ed, el) : null;
      if (b) return b;
    }
    if (h?.block.el.isConnected) {
      const b = blockOfElement(ed, h.block.el);
      if (b) return b;
    }
    if (h) {
      const at = blockAtY(ed, this.h.contentEl().getBoundingClientRect().top + h.top + 4);
      if (at) return at;
    }
    return caretBlock(ed);
  }

  onInsert(): void {
    const b = this.target();
    const ed = this.h.editor();
    if (ed && b) startSlashIn(ed, b.pos);
  }

  blockPin(b: TopBlock): Promise<void> {
    const slot = b.el.querySelector<HTMLInputElement>('.board-title-slot');
    return this.pins().blockPin({ pos: b.pos, element: b.el, slotTitle: slot?.value ?? '' });
  }

  onPin(): void {
    const b = this.target();
    if (!b) return;
    const st = this.h.st;
    void this.blockPin(b).then(() => {
      // An unpin leaves the stamp in the document; the toast tells.
      if (st.handles && st.toast === 'unpinned') st.handles = { ...st.handles, alreadyPinned: false };
    });
  }

  async copyBlock(pos: number, el: HTMLElement | null): Promise<void> {
    const ed = this.h.editor();
    if (!ed) return;
    const r = await copyBlockAt(ed, pos, el);
    if (r.ok && el) this.flash(el, 'copied', 500);
    this.h.st.showNotice(r.notice);
  }

  onCopy(): void {
    const b = this.target();
    if (b) void this.copyBlock(b.pos, b.el);
  }

  deleteBlock(el: HTMLElement): void {
    const ed = this.h.editor();
    if (ed) deleteTopBlockOf(ed, el);
    this.hide();
  }

  onDelete(): void {
    const b = this.target();
    if (b) this.deleteBlock(b.el);
  }
}
