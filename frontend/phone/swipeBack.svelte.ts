// Swipe back on the pushed screens: a drag from the left edge carries the
// top screen with the finger; let go far or fast enough it leaves (the
// stack pops), else it slides back.
import { classifyGesture, swipeBackDecision, swipeBackStarts, swipeOffset, type Point } from './gesture';
import type { StackEntry } from './stack';

export interface SwipeHost {
  el(): HTMLElement | undefined;
  stack(): StackEntry[];
  edgeBackArmed: boolean;
  pop(): void;
}

export class SwipeBack {
  swipe = $state<{ id: string; offset: number; settle: 'commit' | 'cancel' | null } | null>(null);
  private start: { pointerId: number; x: number; width: number; points: Point[] } | null = null;

  constructor(private h: SwipeHost) {}

  down(e: PointerEvent) {
    const el = this.h.el();
    const stack = this.h.stack();
    if (!el || this.start) return;
    if (!swipeBackStarts({ dragActive: false, edgeBackArmed: this.h.edgeBackArmed, entries: stack.length + 1, clientX: e.clientX })) return;
    const top = stack[stack.length - 1];
    if (!top) return;
    el.setPointerCapture?.(e.pointerId);
    this.start = { pointerId: e.pointerId, x: e.clientX, width: el.clientWidth, points: [{ x: e.clientX, y: e.clientY, t: e.timeStamp }] };
    this.swipe = { id: top.id, offset: 0, settle: null };
  }

  move(e: PointerEvent) {
    const start = this.start;
    if (!start || e.pointerId !== start.pointerId || !this.swipe) return;
    start.points.push({ x: e.clientX, y: e.clientY, t: e.timeStamp });
    this.swipe.offset = swipeOffset(e.clientX - start.x, start.width);
  }

  up(e: PointerEvent) {
    const start = this.start;
    if (!start || e.pointerId !== start.pointerId || !this.swipe) return;
    start.points.push({ x: e.clientX, y: e.clientY, t: e.timeStamp });
    const g = classifyGesture(start.points);
    const width = start.width;
    this.start = null;
    if (swipeBackDecision(swipeOffset(g.dx, width), width, g.velocityX) === 'commit') {
      const id = this.swipe.id;
      this.swipe = { id, offset: width, settle: 'commit' };
      const stack = this.h.stack();
      if (stack[stack.length - 1]?.id === id) this.h.pop();
    } else this.settleCancel();
  }

  cancel(e: PointerEvent) {
    if (!this.start || e.pointerId !== this.start.pointerId) return;
    this.start = null;
    this.settleCancel();
  }

  private settleCancel() {
    if (!this.swipe) return;
    this.swipe = { id: this.swipe.id, offset: 0, settle: 'cancel' };
    const id = this.swipe.id;
    setTimeout(() => {
      if (this.swipe?.id === id && this.swipe.settle === 'cancel') this.swipe = null;
    }, 250);
  }
}
