// The overlay back stack: every open overlay (modal, sheet, memory, a
// settings section) is one browser history entry, so the system's back
// closes the top one. Closing in code takes the history steps back in one
// jump on the next turn and ignores the popstate that jump causes.

export interface HistoryLike {
  pushState(state: unknown, unused: string): void;
  replaceState(state: unknown, unused: string): void;
  go(delta: number): void;
}

export interface OverlaySummary {
  depth: number;
  top: string | null;
  hideBar: boolean;
  has(tag: string): boolean;
}

interface Entry {
  id: number;
  tag: string;
  onClose: () => void;
  hideBar: boolean;
  closed: boolean;
}

export class OverlayStack {
  private entries: Entry[] = [];
  private nextId = 1;
  private pendingBack = 0;
  private ignorePops = 0;
  private jumpScheduled = false;
  // A jump is under way: its popstate has not come yet, so a push now would
  // land on the entry the jump is leaving. Opens wait for the popstate.
  private awaitingPop = false;
  private queued: { id: number; state: unknown }[] = [];
  private listeners = new Set<(s: OverlaySummary) => void>();

  constructor(
    private readonly history: HistoryLike,
    private readonly defer: (fn: () => void) => void = (fn) => setTimeout(fn, 0),
  ) {}

  open(tag: string, onClose: () => void, options: { hideBar?: boolean } = {}): number {
    const id = this.nextId++;
    this.entries.push({ id, tag, onClose, hideBar: options.hideBar ?? true, closed: false });
    const state = { quorvel: tag, navId: id };
    if (this.pendingBack > 0) {
      this.pendingBack -= 1;
      this.history.replaceState(state, '');
    } else if (this.awaitingPop) {
      this.queued.push({ id, state });
    } else {
      this.history.pushState(state, '');
    }
    this.tell();
    return id;
  }

  // The browser went back one step.
  onPopState(): void {
    if (this.ignorePops > 0) {
      this.ignorePops -= 1;
      if (this.ignorePops === 0) {
        this.awaitingPop = false;
        for (const q of this.queued.splice(0)) this.history.pushState(q.state, '');
      }
      return;
    }
    const entry = this.entries.pop();
    if (entry && !entry.closed) {
      entry.closed = true;
      try {
        entry.onClose();
      } catch {
        // a failing close still leaves the stack consistent
      }
    }
    this.tell();
  }

  close(id: number): void {
    const entry = this.entries.find((e) => e.id === id);
    if (!entry || entry.closed) return;
    entry.closed = true;
    let dropped = 0;
    while (this.entries.length > 0 && this.entries[this.entries.length - 1]!.closed) {
      const gone = this.entries.pop()!;
      // one whose push still waits takes no step back
      const waiting = this.queued.findIndex((q) => q.id === gone.id);
      if (waiting >= 0) this.queued.splice(waiting, 1);
      else dropped += 1;
    }
    if (dropped > 0) {
      this.pendingBack += dropped;
      this.scheduleJump();
    }
    this.tell();
  }

  closeWhere(predicate: (tag: string, hidesBar: boolean) => boolean): void {
    for (const entry of [...this.entries].reverse()) {
      if (entry.closed || !predicate(entry.tag, entry.hideBar)) continue;
      try {
        entry.onClose();
      } catch {
        // ignored: the entry goes all the same
      }
      this.close(entry.id);
    }
  }

  // Whether the entry is the last one still open (the one Escape and back close).
  isTop(id: number): boolean {
    const open = this.entries.filter((e) => !e.closed);
    return open.length > 0 && open[open.length - 1]!.id === id;
  }

  summary(): OverlaySummary {
    const open = this.entries.filter((e) => !e.closed);
    const tags = new Set(open.map((e) => e.tag));
    return {
      depth: open.length,
      top: open.length ? open[open.length - 1]!.tag : null,
      hideBar: open.some((e) => e.hideBar),
      has: (tag) => tags.has(tag),
    };
  }

  subscribe(listener: (s: OverlaySummary) => void): () => void {
    this.listeners.add(listener);
    listener(this.summary());
    return () => this.listeners.delete(listener);
  }

  private scheduleJump(): void {
    if (this.jumpScheduled) return;
    this.jumpScheduled = true;
    this.defer(() => {
      this.jumpScheduled = false;
      const steps = this.pendingBack;
      if (steps <= 0) return;
      this.pendingBack = 0;
      this.ignorePops += 1;
      this.awaitingPop = true;
      this.history.go(-steps);
    });
  }

  private tell(): void {
    const s = this.summary();
    for (const l of this.listeners) l(s);
  }
}

let shared: OverlayStack | null = null;
let installed = false;

export function overlays(): OverlayStack {
  shared ??= new OverlayStack(window.history);
  return shared;
}

export const openOverlay = (tag: string, onClose: () => void, options?: { hideBar?: boolean }) =>
  overlays().open(tag, onClose, options);
export const closeOverlay = (id: number) => overlays().close(id);
export const closeOverlaysWhere = (predicate: (tag: string, hidesBar: boolean) => boolean) => overlays().closeWhere(predicate);
export const subscribeOverlays = (listener: (s: OverlaySummary) => void) => overlays().subscribe(listener);
export const isTopOverlay = (id: number) => overlays().isTop(id);
export const goBack = () => window.history.back();

export function installBackListener(): void {
  if (installed) return;
  installed = true;
  window.addEventListener('popstate', () => overlays().onPopState());
}
