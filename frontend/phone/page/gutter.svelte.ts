// The gutter handle's press: a tap opens the block's actions, a held press
// lifts the block, and the lifted block follows the finger (scrolling near
// the edges) to the drop line, where letting go moves it.
import type { Editor } from '@tiptap/core';
import type { Scroller } from '../kit/types';
import { actionRowsFor } from './sheets/blockSheets';
import type { PhoneSheetContext } from './sheets/context';
import { setLiftedBlock, moveBlock } from './editorOps';
import { autoScrollStep, dropDecision, dropIndex, movedFar, PRESS_MS, siblingRects, type Band, type DropIndex, type SiblingRect } from './rules';
import type { PageState } from './state.svelte';

export interface GutterBlock {
  type: string;
  pos: number;
  isBoard: boolean;
}

export interface GutterHost {
  page: PageState;
  ctx: PhoneSheetContext;
  canvas(): HTMLElement | undefined;
  scroller(): Scroller | null;
}

// The visible content's band on the screen.
export function bandOf(scroller: Scroller | null): Band {
  const r = scroller?.bounds();
  return r ? { top: r.top, bottom: r.bottom } : { top: 0, bottom: window.innerHeight };
}

export class GutterDrag {
  lift = $state.raw<{ index: number; rects: SiblingRect[] | null; scrollAt: number; y: number; pos: number } | null>(null);
  drop = $state.raw<DropIndex | null>(null);

  // Where the drop line stands in the canvas, if it shows.
  readonly dropTop = $derived.by(() => {
    const lift = this.lift;
    const drop = this.drop;
    const canvasEl = this.h.canvas();
    if (!lift || !drop || !lift.rects || !canvasEl) return null;
    const canvasTop = canvasEl.getBoundingClientRect().top;
    const shift = this.scrollTop() - lift.scrollAt;
    const r = lift.rects[drop.insert];
    const last = lift.rects[lift.rects.length - 1];
    if (r) return r.top - shift - canvasTop;
    return last ? last.top + last.height - shift - canvasTop : null;
  });

  private press: {
    pointerId: number;
    x: number;
    y: number;
    moved: boolean;
    timer: ReturnType<typeof setTimeout> | null;
    block: GutterBlock;
  } | null = null;
  private frame: number | null = null;

  constructor(private h: GutterHost) {}

  private editor(): Editor | null {
    return this.h.page.core?.getEditor() ?? null;
  }

  private scrollTop(): number {
    return this.h.canvas()?.closest('.shell-screen-content')?.scrollTop ?? 0;
  }

  private band(): Band {
    return bandOf(this.h.scroller());
  }

  down(e: PointerEvent, block: GutterBlock | null) {
    if (this.press || !block) return;
    this.press = { pointerId: e.pointerId, x: e.clientX, y: e.clientY, moved: false, timer: null, block };
    this.press.timer = setTimeout(this.liftNow, PRESS_MS);
    window.addEventListener('pointermove', this.move);
    window.addEventListener('pointerup', this.up);
    window.addEventListener('pointercancel', this.cancel);
  }

  private liftNow = () => {
    const press = this.press;
    if (!press || press.moved) return;
    press.timer = null;
    const editor = this.editor();
    if (!editor || editor.isDestroyed) return;
    const b = press.block;
    const siblings: { pos: number; rect: SiblingRect | null }[] = [];
    editor.state.doc.forEach((_node, pos) => {
      const dom = editor.view.nodeDOM(pos);
      if (!(dom instanceof HTMLElement)) siblings.push({ pos, rect: null });
      else {
        const r = dom.getBoundingClientRect();
        siblings.push({ pos, rect: { top: r.top, height: r.height } });
      }
    });
    const { index, rects } = siblingRects(siblings, b.pos);
    this.lift = { index, rects, scrollAt: this.scrollTop(), y: press.y, pos: b.pos };
    this.drop = dropIndex(rects, index, press.y, 0);
    setLiftedBlock(editor, b.pos);
    this.h.page.dragging = true;
    this.frame = requestAnimationFrame(this.tick);
  };

  private tick = () => {
    this.frame = null;
    const lift = this.lift;
    if (!lift) return;
    const dy = autoScrollStep(lift.y, this.band());
    if (dy !== 0) this.h.scroller()?.scrollBy(dy);
    this.drop = dropIndex(lift.rects, lift.index, lift.y, this.scrollTop() - lift.scrollAt);
    this.frame = requestAnimationFrame(this.tick);
  };

  private move = (e: PointerEvent) => {
    const press = this.press;
    if (!press || e.pointerId !== press.pointerId) return;
    if (this.lift) {
      const lift = { ...this.lift, y: e.clientY };
      this.lift = lift;
      this.drop = dropIndex(lift.rects, lift.index, e.clientY, this.scrollTop() - lift.scrollAt);
      return;
    }
    if (movedFar(e.clientX - press.x, e.clientY - press.y)) {
      press.moved = true;
      this.end();
    }
  };

  private up = (e: PointerEvent) => {
    const held = this.press;
    if (!held || e.pointerId !== held.pointerId) return;
    const lifted = this.lift;
    if (lifted) {
      const decision = dropDecision(this.drop, lifted.index, e.clientY, this.band());
      this.end();
      if ('move' in decision) moveBlock(this.editor(), lifted.pos, decision.move);
      return;
    }
    const tap = !held.moved && !movedFar(e.clientX - held.x, e.clientY - held.y);
    this.end();
    if (tap && actionRowsFor(this.h.ctx, held.block).length > 0) this.h.ctx.openSheet('block-actions', { block: held.block });
  };

  private cancel = (e: PointerEvent) => {
    if (this.press && e.pointerId === this.press.pointerId) this.end();
  };

  end() {
    if (this.press?.timer) clearTimeout(this.press.timer);
    this.press = null;
    window.removeEventListener('pointermove', this.move);
    window.removeEventListener('pointerup', this.up);
    window.removeEventListener('pointercancel', this.cancel);
    if (this.frame !== null) cancelAnimationFrame(this.frame);
    this.frame = null;
    if (this.lift) setLiftedBlock(this.editor(), null);
    this.lift = null;
    this.drop = null;
    this.h.page.dragging = false;
  }
}
