import { describe, expect, it } from 'vitest';
import { openBand, revealDelta } from './reveal';

describe('revealing a match', () => {
  // An area from 32 to 600 with a header to 64 and a bottom bar from 560.
  const band = { top: 64, bottom: 560 };
  it.each([
    ['inside the band: no scroll', { top: 200, bottom: 222 }, 0],
    ['just clear of the header by the margin: no scroll', { top: 72, bottom: 94 }, 0],
    ['under the header: its middle to the middle', { top: 40, bottom: 62 }, 51 - 312],
    ['above the view', { top: -190, bottom: -168 }, -179 - 312],
    ['under the bottom bar', { top: 550, bottom: 572 }, 561 - 312],
    ['below the view', { top: 900, bottom: 922 }, 911 - 312],
    ['taller than the band: its top to the band top', { top: 900, bottom: 1900 }, 900 - 64 - 8],
  ])('%s', (_name, match, want) => expect(revealDelta(match, band)).toBe(want));
});

describe('the open band', () => {
  const area = { top: 32, bottom: 600 };
  const column = { left: 100, right: 700 };
  const bar = (edge: string, top: number, bottom: number, left = 0, right = 800) => ({ edge, top, bottom, left, right });
  it.each([
    ['no bars: the whole area', [], { top: 32, bottom: 600 }],
    ['the lower of two top bars wins', [bar('top', 32, 60), bar('top', 32, 64)], { top: 64, bottom: 600 }],
    ['a bottom bar', [bar('bottom', 560, 600)], { top: 32, bottom: 560 }],
    ['a bar beside the column covers nothing', [bar('top', 32, 200, 720, 800)], { top: 32, bottom: 600 }],
    ['an empty bar covers nothing', [bar('bottom', 300, 300)], { top: 32, bottom: 600 }],
    ['a bar other than top or bottom is left out', [bar('side', 32, 400)], { top: 32, bottom: 600 }],
    ['bars that meet leave an empty band at the top bar', [bar('top', 32, 400), bar('bottom', 300, 600)], { top: 400, bottom: 400 }],
  ])('%s', (_name, bars, want) => expect(openBand(area, bars, column)).toEqual(want));
});
