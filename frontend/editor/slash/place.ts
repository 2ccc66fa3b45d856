// Where the slash menu goes: the caret-menu rule of the shell, except that a
// menu taller than the room below the caret still opens below it, scrolling,
// when that room is a useful one; only a caret near the window's bottom
// sends it above. The menu then never jumps sides as the query shortens it.
import { MENU_GAP, MENU_MARGIN, placeCaretMenu } from '../../shell/placement';
import { placeMenuAtCaret } from '../../shell/caretMenu';

export const MENU_MIN_BELOW = 160;

export function placeSlashMenu(
  caret: { top: number; bottom: number; left: number; right: number },
  menu: { width: number; height: number },
  viewport: { width: number; height: number },
  insets: { top?: number; bottom?: number } = {},
): { top: number; left: number; maxHeight: number } {
  const roomBelow = viewport.height - (insets.bottom ?? 0) - MENU_MARGIN - (caret.bottom + MENU_GAP);
  const below = menu.height > roomBelow && roomBelow >= Math.min(menu.height, MENU_MIN_BELOW);
  return placeCaretMenu(caret, below ? { width: menu.width, height: roomBelow } : menu, viewport, insets);
}

/** Measures the menu unseen and unconstrained, then places it at the caret. */
export function placeSlashMenuAt(el: HTMLElement, rect: DOMRect | null | undefined): void {
  placeMenuAtCaret(el, rect, placeSlashMenu);
}
