import { describe, expect, it } from 'vitest';
import { placeSlashMenu } from './place';

const caretAt = (top: number) => ({ top, bottom: top + 20, left: 100, right: 101 });
const VIEW = { width: 1200, height: 800 };

describe('slash menu placement', () => {
  it.each<[string, number, number, { top: number; maxHeight: number }]>([
    // caret top, menu height -> top, max height (room below = 800 - 8 - (top + 20 + 4))
    ['fits below: below, whole', 100, 300, { top: 124, maxHeight: 668 }],
    ['taller than the room below but a useful room: still below, scrolling', 450, 600, { top: 474, maxHeight: 318 }],
    ['exactly the useful room below: below', 608, 600, { top: 632, maxHeight: 160 }],
    ['less than a useful room below: above where it fits', 640, 400, { top: 236, maxHeight: 556 }],
    ['a short menu that fits below stays below near the bottom', 700, 60, { top: 724, maxHeight: 68 }],
  ])('%s', (_n, top, height, want) => {
    const at = placeSlashMenu(caretAt(top), { width: 240, height }, VIEW);
    expect({ top: at.top, maxHeight: at.maxHeight }).toEqual(want);
  });
});
