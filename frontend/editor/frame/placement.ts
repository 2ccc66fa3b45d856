// Where the bubble menu and the floating selection pin button sit, in the
// frame's scrolled coordinates.

export const BUBBLE_FINE_WIDTH = 288;
export const FLIP_ZONE = 50;
export const FLIP_ROOM = 56;

export interface BubbleInput {
  // Selection start (viewport coordinates) and the selection's bottom.
  startX: number;
  startTop: number;
  selectionBottom: number;
  frame: { left: number; top: number; width: number };
  scrollTop: number;
  windowWidth: number;
  appHeight: number;
  coarse: boolean;
  // The menu's measured width, when it has been drawn.
  measuredWidth?: number | null;
}

export interface BubblePlace {
  top: number;
  left: number;
  flipped: boolean;
}

export function bubbleMenuWidth(i: Pick<BubbleInput, 'measuredWidth' | 'coarse' | 'frame' | 'windowWidth'>): number {
  if (i.measuredWidth && i.measuredWidth > 0) return i.measuredWidth;
  return i.coarse ? Math.min(i.frame.width, i.windowWidth - 16) : BUBBLE_FINE_WIDTH;
}

export function placeBubbleMenu(i: BubbleInput): BubblePlace {
  const width = bubbleMenuWidth(i);
  const left = Math.max(4, Math.min(i.startX - i.frame.left, i.frame.width - width - 4));
  const nearTop = i.startTop - i.frame.top < FLIP_ZONE;
  if (nearTop && i.selectionBottom + FLIP_ROOM <= i.appHeight) {
    return { top: i.selectionBottom - i.frame.top + i.scrollTop + (i.coarse ? 16 : 8), left, flipped: true };
  }
  return { top: Math.max(4, i.startTop - i.frame.top + i.scrollTop - (i.coarse ? 48 : 38)), left, flipped: false };
}

export interface RectLike {
  top: number;
  bottom: number;
  right: number;
}

export function placeSelectionPin(rect: RectLike, frame: { left: number; top: number }, scrollTop: number): { top: number; left: number } {
  const above = rect.top - frame.top - 32;
  const top = (above >= 0 ? above : rect.bottom - frame.top + 8) + scrollTop;
  return { top, left: Math.max(4, rect.right - frame.left - 28) };
}
