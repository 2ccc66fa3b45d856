import { describe, expect, it } from 'vitest';
import { placeCaretMenu, placePopover } from './placement';

const vp = { width: 800, height: 600 };

describe('popover placement', () => {
  it.each<[string, Parameters<typeof placePopover>, Partial<ReturnType<typeof placePopover>>]>([
    ['below its anchor when there is room', [{ top: 100, bottom: 120, left: 50, right: 150 }, { width: 200, height: 150 }, vp], { side: 'bottom', top: 126, left: 50, maxHeight: 466 }],
    ['above when the bottom is cramped and the top has more', [{ top: 520, bottom: 540, left: 50, right: 150 }, { width: 200, height: 300 }, vp], { side: 'top', top: 214, maxHeight: 506 }],
    ['stays below when the top has even less', [{ top: 40, bottom: 560, left: 50, right: 150 }, { width: 200, height: 300 }, vp], { side: 'bottom', maxHeight: 26 }],
    ['a small panel fits a small side', [{ top: 500, bottom: 520, left: 50, right: 150 }, { width: 200, height: 60 }, vp], { side: 'bottom', top: 526 }],
    ['end placement aligns right edges', [{ top: 100, bottom: 120, left: 500, right: 700 }, { width: 150, height: 100 }, vp, 'bottom-end'], { left: 550 }],
    ['clamped inside the viewport on the right', [{ top: 100, bottom: 120, left: 700, right: 780 }, { width: 200, height: 100 }, vp], { left: 592 }],
    ['clamped inside on the left', [{ top: 100, bottom: 120, left: 2, right: 40 }, { width: 200, height: 100 }, vp, 'bottom-end'], { left: 8 }],
    ['top placement kept when it has room', [{ top: 400, bottom: 420, left: 10, right: 40 }, { width: 100, height: 100 }, vp, 'top-start'], { side: 'top', top: 294 }],
  ])('%s', (_n, args, want) => expect(placePopover(...args)).toMatchObject(want));
});

describe('caret menu placement', () => {
  const caret = (top: number, left = 100) => ({ top, bottom: top + 20, left, right: left + 2 });
  it.each<[string, Parameters<typeof placeCaretMenu>, ReturnType<typeof placeCaretMenu>]>([
    ['below the caret when it fits', [caret(100), { width: 200, height: 300 }, vp], { top: 124, left: 100, maxHeight: 468 }],
    ['a 300 px menu with 200 below and 500 above opens above', [caret(508), { width: 200, height: 300 }, { width: 800, height: 740 }], { top: 204, left: 100, maxHeight: 496 }],
    ['neither fits: below when it has as much room', [caret(290), { width: 200, height: 500 }, { width: 800, height: 600 }], { top: 314, left: 100, maxHeight: 278 }],
    ['neither fits and above has more: from the band top', [caret(400), { width: 200, height: 500 }, vp], { top: 8, left: 100, maxHeight: 388 }],
    ['kept 8 px from the right edge', [caret(100, 700), { width: 200, height: 100 }, vp], { top: 124, left: 592, maxHeight: 468 }],
    ['insets shrink the band', [caret(100), { width: 200, height: 500 }, vp, { top: 40, bottom: 60 }], { top: 124, left: 100, maxHeight: 408 }],
  ])('%s', (_n, args, want) => expect(placeCaretMenu(...args)).toEqual(want));
});
