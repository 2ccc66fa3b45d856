// Gesture rules of the phone layout as plain functions over recorded
// points: what a finished pointer gesture was, who owns it, and whether a
// swipe back commits.

export const EDGE_PX = 24;
export const MOVED_PX = 10;
export const LONG_PRESS_MS = 350;
export const SPEED_WINDOW_MS = 100;
export const SWIPE_COMMIT_SPEED = 0.5;

export interface Point {
  x: number;
  y: number;
  t: number;
}

export type GestureKind = 'tap' | 'long-press' | 'drag-right' | 'drag-left' | 'drag-down' | 'drag-up';
export type Region = 'canvas' | 'header-dots' | 'gutter-handle' | 'element';

export interface Gesture {
  kind: GestureKind;
  dx: number;
  dy: number;
  velocityX: number;
  velocityY: number;
  atLeftEdge: boolean;
}

export function classifyGesture(points: readonly Point[]): Gesture {
  const first = points[0];
  const last = points[points.length - 1];
  if (!first || !last) return { kind: 'tap', dx: 0, dy: 0, velocityX: 0, velocityY: 0, atLeftEdge: false };
  const dx = last.x - first.x;
  const dy = last.y - first.y;
  const atLeftEdge = first.x <= EDGE_PX;
  if (Math.max(Math.abs(dx), Math.abs(dy)) < MOVED_PX) {
    const kind = last.t - first.t >= LONG_PRESS_MS ? 'long-press' : 'tap';
    return { kind, dx, dy, velocityX: 0, velocityY: 0, atLeftEdge };
  }
  const kind: GestureKind =
    Math.abs(dx) > Math.abs(dy) ? (dx >= 0 ? 'drag-right' : 'drag-left') : dy >= 0 ? 'drag-down' : 'drag-up';
  // The speed is read from the last 100 ms only (at least the last two
  // points), so a slow start does not hide a flick at the end.
  let from = points.length - 1;
  while (from > 0 && (points.length - from < 2 || points[from - 1]!.t >= last.t - SPEED_WINDOW_MS)) from -= 1;
  const start = points[from]!;
  const ms = last.t - start.t;
  const velocityX = ms > 0 ? (last.x - start.x) / ms : 0;
  const velocityY = ms > 0 ? (last.y - start.y) / ms : 0;
  return { kind, dx, dy, velocityX, velocityY, atLeftEdge };
}

// The region of a press: the nearest `data-shell-region` up the tree.
export function regionOf(el: Element | null): Region {
  const value = el?.closest?.('[data-shell-region]')?.getAttribute('data-shell-region');
  return value === 'canvas' || value === 'header-dots' || value === 'gutter-handle' ? value : 'element';
}

export type Owner =
  | 'drag'
  | 'page-switch'
  | 'back'
  | 'system'
  | 'memory'
  | 'page'
  | 'scroll'
  | 'block-actions'
  | 'block-lift'
  | 'element';

export interface OwnerFacts {
  dragActive: boolean;
  region: Region;
  gesture: Pick<Gesture, 'kind' | 'atLeftEdge'>;
  edgeBackArmed: boolean;
  atScrollTop: boolean;
  atScrollBottom: boolean;
  space: 'page' | 'memory' | 'settings';
  editing: boolean;
}

export function gestureOwner(f: OwnerFacts): Owner {
  const k = f.gesture.kind;
  if (f.dragActive) return 'drag';
  if (f.region === 'header-dots' && (k === 'drag-left' || k === 'drag-right' || k === 'tap')) return 'page-switch';
  if (f.gesture.atLeftEdge && k === 'drag-right') return f.edgeBackArmed ? 'back' : 'system';
  if (f.region === 'canvas') {
    if (k === 'drag-up' && f.atScrollBottom && !f.editing) return 'memory';
    if (k === 'drag-down' && f.atScrollTop && f.space === 'memory' && !f.editing) return 'page';
    if (k === 'drag-up' || k === 'drag-down') return 'scroll';
  }
  if (f.region === 'gutter-handle') {
    if (k === 'tap') return 'block-actions';
    if (k === 'long-press') return 'block-lift';
  }
  return 'element';
}

// Whether a press on the stack starts a swipe back. `entries` counts the
// root screen too, so 1 means nothing is pushed.
export function swipeBackStarts(f: { dragActive: boolean; edgeBackArmed: boolean; entries: number; clientX: number }): boolean {
  return !f.dragActive && f.edgeBackArmed && f.entries >= 2 && f.clientX <= EDGE_PX;
}

// The translation of the swiped screen while the finger moves.
export function swipeOffset(dx: number, width: number): number {
  return Math.min(Math.max(dx, 0), Math.max(width, 0));
}

export function swipeBackDecision(dx: number, width: number, velocityX: number): 'commit' | 'cancel' {
  if (!(width > 0)) return 'cancel';
  if (velocityX > SWIPE_COMMIT_SPEED) return 'commit';
  if (velocityX < -SWIPE_COMMIT_SPEED) return 'cancel';
  // 40 % of the width, compared in whole numbers so 0.4 × width rounds nowhere
  return dx * 10 >= width * 4 ? 'commit' : 'cancel';
}
