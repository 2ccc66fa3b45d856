// Touch gesture rules as plain state machines over coordinates and times;
// the components feed them pointer and touch events and act on the answers.

export const EDGE_ZONE = 24;
export const EDGE_SWIPE_THRESHOLD = 80;
export const EDGE_SWIPE_START = 6;
export const EDGE_CANCEL_SLACK = 12;
export const PULL_MIN_VERTICAL = 60;
export const PULL_MAX_HORIZONTAL = 30;
export const PULL_MAX_MS = 600;
export const DRAWER_THRESHOLD = 60;
export const RECENT_GESTURE_MS = 400;
export const SHEET_DISMISS_SHARE = 0.3;
export const SHEET_DISMISS_SPEED = 0.5;

// Marks when a drawer swipe took effect, so an edge swipe right after it is dropped.
export class GestureClock {
  private last = -Infinity;
  mark(now: number): void {
    this.last = now;
  }
  recent(now: number): boolean {
    return now - this.last < RECENT_GESTURE_MS;
  }
}
export const gestureClock = new GestureClock();

export type Edge = 'left' | 'right';

export interface EdgeDown {
  x: number;
  y: number;
  viewportWidth: number;
  pointerType: string; // "mouse", "touch", "pen"
  button: number;
  excluded: boolean; // inside the action bar or a no-edge-swipe element
}

export type EdgeResult =
  | { kind: 'none' }
  | { kind: 'progress'; edge: Edge; dragPx: number; threshold: number; capture: boolean }
  | { kind: 'cancel' }
  | { kind: 'complete'; edge: Edge; dragPx: number; call: 'onLeft' | 'onRight' }
  | { kind: 'dropped'; edge: Edge };

export class EdgeSwipe {
  private edge: Edge | null = null;
  private startX = 0;
  private startY = 0;
  private dragPx = 0;
  private captured = false;

  constructor(
    private enabled: (edge: Edge) => boolean,
    private clock: GestureClock = gestureClock,
  ) {}

  setEnabled(enabled: (edge: Edge) => boolean): void {
    this.enabled = enabled;
  }

  get active(): boolean {
    return this.edge !== null;
  }

  down(d: EdgeDown): boolean {
    this.reset();
    if (d.pointerType === 'mouse' && d.button !== 0) return false;
    if (d.excluded) return false;
    let edge: Edge | null = null;
    if (d.x <= EDGE_ZONE) edge = 'left';
    else if (d.x >= d.viewportWidth - EDGE_ZONE) edge = 'right';
    if (!edge || !this.enabled(edge)) return false;
    this.edge = edge;
    this.startX = d.x;
    this.startY = d.y;
    return true;
  }

  move(x: number, y: number): EdgeResult {
    if (!this.edge) return { kind: 'none' };
    const dx = x - this.startX;
    const dy = Math.abs(y - this.startY);
    if (dy - Math.abs(dx) > EDGE_CANCEL_SLACK) {
      this.reset();
      return { kind: 'cancel' };
    }
    this.dragPx = Math.max(0, this.edge === 'left' ? dx : -dx);
    if (this.dragPx < EDGE_SWIPE_START) return { kind: 'none' };
    const capture = !this.captured;
    this.captured = true;
    return { kind: 'progress', edge: this.edge, dragPx: this.dragPx, threshold: EDGE_SWIPE_THRESHOLD, capture };
  }

  up(now: number): EdgeResult {
    const edge = this.edge;
    const dragPx = this.dragPx;
    this.reset();
    if (!edge || dragPx < EDGE_SWIPE_THRESHOLD) return { kind: 'none' };
    if (this.clock.recent(now)) return { kind: 'dropped', edge };
    return { kind: 'complete', edge, dragPx, call: edge === 'left' ? 'onRight' : 'onLeft' };
  }

  cancel(): void {
    this.reset();
  }

  private reset(): void {
    this.edge = null;
    this.dragPx = 0;
    this.captured = false;
  }
}

export interface PullStart {
  x: number;
  y: number;
  viewportWidth: number;
  inIgnored: boolean;
  overlayOpen: boolean;
  typing: boolean;
  scrollAtBottom: boolean;
}

// Whether a touch start may become a pull.
export function pullAllowed(s: PullStart): boolean {
  if (s.x <= EDGE_ZONE || s.x >= s.viewportWidth - EDGE_ZONE) return false;
  if (s.inIgnored) return false;
  return !s.overlayOpen && !s.typing && s.scrollAtBottom;
}

// A scroll element counts as at its bottom when it cannot scroll (a range
// of at most 1 px) or sits at its end.
export function atScrollBottom(el: { scrollTop: number; scrollHeight: number; clientHeight: number } | null): boolean {
  if (!el) return true;
  const range = el.scrollHeight - el.clientHeight;
  if (range <= 1) return true;
  return el.scrollTop >= range - 1;
}

export function pullResult(dx: number, dy: number, ms: number): 'up' | 'down' | null {
  if (ms > PULL_MAX_MS) return null;
  if (Math.abs(dx) > PULL_MAX_HORIZONTAL) return null;
  if (Math.abs(dy) < PULL_MIN_VERTICAL) return null;
  return dy < 0 ? 'up' : 'down';
}

// A drawer swipe: from the left edge zone of a closed drawer rightwards, or
// leftwards on an open one.
export function drawerSwipe(startX: number, x: number, isOpen: boolean): 'open' | 'close' | null {
  const dx = x - startX;
  if (!isOpen && startX <= EDGE_ZONE && dx > DRAWER_THRESHOLD) return 'open';
  if (isOpen && -dx > DRAWER_THRESHOLD) return 'close';
  return null;
}

// Whether a released sheet drag closes the sheet.
export function sheetDismisses(travelPx: number, sheetHeight: number | null, ms: number): boolean {
  const height = sheetHeight && sheetHeight > 0 ? sheetHeight : 400;
  if (travelPx > height * SHEET_DISMISS_SHARE) return true;
  return ms > 0 && travelPx / ms > SHEET_DISMISS_SPEED;
}
