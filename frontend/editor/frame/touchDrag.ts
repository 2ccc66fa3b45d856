// The touch on the page: a tap reveals and marks a block, a long press
// picks it up, and the finger's travel moves it unit by unit.
import { blockAtY, caretBlock, caretInto } from './blockOps';
import { LONG_PRESS_MS, dragTo, isTouchChrome, isTouchIgnored } from './touch';
import { touchEnd } from './rules';
import type { HandlesController } from './handles';
import type { FrameHost } from './host';

export class TouchController {
  private followed: { el: EventTarget; off: () => void } | null = null;

  constructor(
    private h: FrameHost,
    private handles: HandlesController,
  ) {}

  // A dragged block is drawn anew, and the browser keeps sending the touch
  // to the element it started on even once that left the page, where no
  // event reaches the frame: the rest of the touch is heard there.
  private follow(target: EventTarget | null): void {
    this.followed?.off();
    this.followed = null;
    if (!target) return;
    const opts = { passive: false } as AddEventListenerOptions;
    const end = (e: Event) => {
      this.followed?.off();
      this.followed = null;
      if (e.type === 'touchcancel') this.onCancel();
      else this.onEnd(e as TouchEvent);
    };
    const move = (e: Event) => this.onMove(e as TouchEvent);
    target.addEventListener('touchmove', move, opts);
    target.addEventListener('touchend', end);
    target.addEventListener('touchcancel', end);
    this.followed = {
      el: target,
      off: () => {
        target.removeEventListener('touchmove', move, opts);
        target.removeEventListener('touchend', end);
        target.removeEventListener('touchcancel', end);
      },
    };
  }

  onStart(e: TouchEvent): void {
    const st = this.h.st;
    const ed = this.h.editor();
    const touch = e.touches[0];
    if (!touch || e.touches.length > 1 || !ed) return;
    this.handles.planner.touched();
    this.follow(e.target);
    const target = e.target as Element | null;
    const chrome = isTouchChrome(target);
    st.lastTouchChrome = chrome;
    if (isTouchIgnored(target)) {
      st.press = null;
      return;
    }
    const b = blockAtY(ed, touch.clientY);
    const press = { timer: null as unknown, x: touch.clientX, y: touch.clientY, block: b, chrome, moved: false };
    st.press = press;
    if (!b) return;
    this.handles.reveal(b);
    press.timer = st.later(() => this.startDrag(), LONG_PRESS_MS);
  }

  private startDrag(): void {
    const st = this.h.st;
    const ed = this.h.editor();
    const p = st.press;
    if (!p || !p.block || !ed) return;
    p.timer = null;
    caretInto(ed, p.block.pos);
    this.handles.mark('dragging', p.block.pos);
    st.drag = { travel: 0, lastY: p.y, dragged: false };
  }

  private onMove(e: TouchEvent): void {
    const st = this.h.st;
    const touch = e.touches[0];
    if (!touch) return;
    const drag = st.drag;
    const ed = this.h.editor();
    if (drag && ed) {
      e.preventDefault();
      // The editor's commands are built on the state of the moment: read
      // them anew for every move.
      dragTo(drag, touch.clientY, (d) => (ed.commands as unknown as { moveUnit(d: 'up' | 'down'): boolean }).moveUnit(d));
      if (drag.dragged) this.followDragged();
      return;
    }
    const press = st.press;
    if (press && (touch.clientX !== press.x || touch.clientY !== press.y)) {
      press.moved = true;
      st.cancel(press.timer);
      press.timer = null;
    }
  }

  // The moved block is the caret's block.
  private followDragged(): void {
    const ed = this.h.editor();
    if (!this.h.st.drag || !ed) return;
    const b = caretBlock(ed);
    if (!b) return;
    this.handles.mark('dragging', b.pos);
    this.handles.reveal(b);
  }

  private onEnd(e: TouchEvent): void {
    const st = this.h.st;
    const p = st.endPress();
    const upOnChrome = () => {
      const t = e.changedTouches[0];
      return isTouchChrome(t ? document.elementFromPoint(t.clientX, t.clientY) : null);
    };
    const outcome = touchEnd(p && { moved: p.moved, onBlock: !!p.block && !!this.h.editor(), chrome: p.chrome }, !!st.drag, upOnChrome);
    if (outcome === 'drop') {
      this.handles.mark('dragging', null);
      st.drag = null;
    } else if (outcome === 'mark' && p?.block) this.handles.mark('touch', p.block.pos);
  }

  private onCancel(): void {
    const st = this.h.st;
    st.endPress();
    if (st.drag) this.handles.mark('dragging', null);
    st.drag = null;
  }

  destroy(): void {
    this.followed?.off();
  }
}
