// Where an anchored popover and a caret menu go: pure geometry.

export interface Box {
  top: number;
  bottom: number;
  left: number;
  right: number;
}

export const POPOVER_MARGIN = 8;
export const POPOVER_GAP = 6;
export const POPOVER_MIN_HEIGHT = 160;

export type Placement = 'bottom-start' | 'bottom-end' | 'top-start' | 'top-end';

export function placePopover(
  anchor: Box,
  panel: { width: number; height: number },
  viewport: { width: number; height: number },
  placement: Placement = 'bottom-start',
): { top: number; left: number; maxHeight: number; side: 'top' | 'bottom' } {
  const above = anchor.top - POPOVER_GAP - POPOVER_MARGIN;
  const below = viewport.height - (anchor.bottom + POPOVER_GAP) - POPOVER_MARGIN;
  let side: 'top' | 'bottom' = placement.startsWith('top') ? 'top' : 'bottom';
  const need = Math.min(POPOVER_MIN_HEIGHT, panel.height);
  const chosen = side === 'top' ? above : below;
  const other = side === 'top' ? below : above;
  if (chosen < need && other > chosen) side = side === 'top' ? 'bottom' : 'top';
  const maxHeight = Math.max(0, side === 'top' ? above : below);
  let top = side === 'top' ? anchor.top - POPOVER_GAP - Math.min(panel.height, maxHeight) : anchor.bottom + POPOVER_GAP;
  let left = placement.endsWith('-end') ? anchor.right - panel.width : anchor.left;
  left = Math.min(Math.max(left, POPOVER_MARGIN), viewport.width - panel.width - POPOVER_MARGIN);
  top = Math.max(top, POPOVER_MARGIN);
  return { top, left, maxHeight, side };
}

export const MENU_GAP = 4;
export const MENU_MARGIN = 8;

export function placeCaretMenu(
  caret: Box,
  menu: { width: number; height: number },
  viewport: { width: number; height: number },
  insets: { top?: number; bottom?: number } = {},
): { top: number; left: number; maxHeight: number } {
  const bandTop = (insets.top ?? 0) + MENU_MARGIN;
  const bandBottom = viewport.height - (insets.bottom ?? 0) - MENU_MARGIN;
  const roomBelow = bandBottom - (caret.bottom + MENU_GAP);
  const roomAbove = caret.top - MENU_GAP - bandTop;
  let top: number;
  let maxHeight: number;
  if (menu.height <= roomBelow) {
    top = caret.bottom + MENU_GAP;
    maxHeight = roomBelow;
  } else if (menu.height <= roomAbove) {
    top = caret.top - MENU_GAP - menu.height;
    maxHeight = roomAbove;
  } else if (roomBelow >= roomAbove) {
    top = caret.bottom + MENU_GAP;
    maxHeight = roomBelow;
  } else {
    top = bandTop;
    maxHeight = roomAbove;
  }
  top = Math.max(top, bandTop);
  maxHeight = Math.max(0, Math.min(maxHeight, bandBottom - top));
  let left = Math.min(caret.left, viewport.width - MENU_MARGIN - menu.width);
  left = Math.max(left, MENU_MARGIN);
  return { top, left, maxHeight };
}
