// When the block handles follow the pointer: a block found under it is
// revealed after a pause (shorter when moving between blocks), the handles
// clear a little after the pointer leaves every block, and a touch shortly
// before suppresses a reveal (the emulated mouse events of a tap).

export const REVEAL_MS = 450;
export const SWITCH_MS = 260;
export const CLEAR_MS = 320;
export const TOUCH_QUIET_MS = 800;

export interface PlannerClock {
  now(): number;
  set(fn: () => void, ms: number): unknown;
  clear(t: unknown): void;
}

const realClock: PlannerClock = {
  now: () => Date.now(),
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
};

export interface PlannerHooks<T> {
  reveal(target: T): void;
  clear(): void;
}

export class HoverPlanner<T> {
  private shown: T | null = null;
  private pending: { target: T | null; timer: unknown } | null = null;
  private lastTouch = -Infinity;

  constructor(
    private hooks: PlannerHooks<T>,
    private clock: PlannerClock = realClock,
  ) {}

  revealed(): T | null {
    return this.shown;
  }

  pendingTarget(): T | null | undefined {
    return this.pending ? this.pending.target : undefined;
  }

  // The chrome records every touch pointer-down here.
  touched(at = this.clock.now()): void {
    this.lastTouch = at;
  }

  // The pointer is over `found` (null: no block).
  found(found: T | null): void {
    if (found === null) {
      if (this.shown === null) return this.cancel();
      return this.plan(null, CLEAR_MS);
    }
    if (found === this.shown) return this.cancel();
    this.plan(found, this.shown === null ? REVEAL_MS : SWITCH_MS);
  }

  // The pointer left the frame.
  left(): void {
    this.cancel();
    if (this.shown !== null) this.plan(null, CLEAR_MS);
  }

  // Shown or hidden from outside (touch, caret sync, delete): no plan stays.
  set(target: T | null): void {
    this.cancel();
    this.shown = target;
  }

  cancel(): void {
    if (this.pending) this.clock.clear(this.pending.timer);
    this.pending = null;
  }

  destroy(): void {
    this.cancel();
  }

  private plan(target: T | null, ms: number): void {
    if (this.pending && this.pending.target === target) return;
    this.cancel();
    const timer = this.clock.set(() => {
      this.pending = null;
      if (target === null) {
        this.shown = null;
        this.hooks.clear();
        return;
      }
      if (this.clock.now() - this.lastTouch <= TOUCH_QUIET_MS) return;
      this.shown = target;
      this.hooks.reveal(target);
    }, ms);
    this.pending = { target, timer };
  }
}
