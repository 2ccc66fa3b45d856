// Touch rules of the block chrome: which touches the chrome ignores, the
// long press that starts a drag, and how finger travel becomes moves.

export const LONG_PRESS_MS = 700;
export const DRAG_UNIT_PX = 32;

// A touch that starts here is the chrome's own and never picks a block.
const IGNORED = '.block-handles, .block-type-chip, .touch-block-handle, .board-title-slot';
// Chrome for the tap rule: the above and the frame's floating controls.
const CHROME = `${IGNORED}, .block-state-chip, .block-action-sheet, .bubble-menu`;

export function isTouchIgnored(target: Element | null | undefined): boolean {
  return !!target?.closest?.(IGNORED);
}

export function isTouchChrome(target: Element | null | undefined): boolean {
  return !!target?.closest?.(CHROME);
}

/** Whole units of travel (down positive) and the travel left over. */
export function dragSteps(travel: number): { steps: number; rest: number } {
  const steps = Math.trunc(travel / DRAG_UNIT_PX);
  return { steps, rest: travel - steps * DRAG_UNIT_PX };
}

/**
 * Carries a drag to the finger at `y`: one `move` per whole unit travelled
 * since the last call, stopping at the first that cannot go; the travel
 * left over waits for the next. Marks the drag dragged once a move went.
 */
export function dragTo(drag: { travel: number; lastY: number; dragged: boolean }, y: number, move: (dir: 'up' | 'down') => boolean): void {
  const { steps, rest } = dragSteps(drag.travel + (y - drag.lastY));
  drag.lastY = y;
  drag.travel = rest;
  for (let i = 0; i < Math.abs(steps); i++) {
    if (!move(steps > 0 ? 'down' : 'up')) break;
    drag.dragged = true;
  }
}
