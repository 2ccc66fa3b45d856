// A collapsed image chip: a click opens the preview 250 ms later unless a
// double click comes first, which expands the image instead.
export const PREVIEW_DELAY_MS = 250;

type Timer = unknown;
export interface ClickTimers {
  set(fn: () => void, ms: number): Timer;
  clear(t: Timer): void;
}

const realTimers: ClickTimers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
};

export class ChipClicks {
  private pending: Timer | null = null;

  constructor(
    private preview: () => void,
    private expand: () => void,
    private timers: ClickTimers = realTimers,
  ) {}

  click(): void {
    this.cancel();
    this.pending = this.timers.set(() => {
      this.pending = null;
      this.preview();
    }, PREVIEW_DELAY_MS);
  }

  doubleClick(): void {
    this.cancel();
    this.expand();
  }

  cancel(): void {
    if (this.pending !== null) this.timers.clear(this.pending);
    this.pending = null;
  }
}
