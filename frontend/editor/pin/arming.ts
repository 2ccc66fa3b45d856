// The same pin button unpins: a first press on an already pinned block arms
// the toggle for that pin for 3 s; a second press on the same pin within
// that time unpins.
export const ARM_MS = 3000;

type Timer = unknown;
export interface ArmTimers {
  set(fn: () => void, ms: number): Timer;
  clear(t: Timer): void;
}

export class UnpinArming {
  private armed: string | null = null;
  private timer: Timer | null = null;

  constructor(
    private timers: ArmTimers = {
      set: (fn, ms) => setTimeout(fn, ms),
      clear: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
    },
  ) {}

  // 'arm' on a first press, 'unpin' on the second press within the time.
  press(pinId: string): 'arm' | 'unpin' {
    if (this.armed === pinId) {
      this.disarm();
      return 'unpin';
    }
    this.disarm();
    this.armed = pinId;
    this.timer = this.timers.set(() => {
      this.armed = null;
      this.timer = null;
    }, ARM_MS);
    return 'arm';
  }

  armedFor(): string | null {
    return this.armed;
  }

  disarm(): void {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
    this.armed = null;
  }
}
