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
