import { describe, expect, it } from 'vitest';
import { effectiveHeight, keyboardEstimate } from './keyboard';

describe('keyboard estimate', () => {
  it.each<[string, number, number, boolean, { baseline: number; keyboard: number; open: boolean }]>([
    ['a first sample sets the baseline', 0, 800, false, { baseline: 800, keyboard: 0, open: false }],
    ['a big shrink with a focused field is a keyboard', 800, 450, true, { baseline: 800, keyboard: 350, open: true }],
    ['however much it shrank, no focused field means closed', 800, 300, false, { baseline: 800, keyboard: 500, open: false }],
    ['a small shrink without focus heals the baseline', 800, 700, false, { baseline: 700, keyboard: 0, open: false }],
    ['a small shrink with focus keeps it', 800, 700, true, { baseline: 800, keyboard: 100, open: false }],
    ['exactly 150 px is not open', 800, 650, true, { baseline: 800, keyboard: 150, open: false }],
    ['151 px is', 800, 649, true, { baseline: 800, keyboard: 151, open: true }],
    ['a taller viewport raises the baseline', 800, 900, true, { baseline: 900, keyboard: 0, open: false }],
  ])('%s', (_n, prev, h, focused, want) => expect(keyboardEstimate(prev, h, focused)).toEqual(want));

  it('takes the visual viewport, its scale and a taller client height', () => {
    expect(effectiveHeight({ visualHeight: 400, visualScale: 2, innerHeight: 900, clientHeight: 500 })).toBe(800);
    expect(effectiveHeight({ visualHeight: null, visualScale: null, innerHeight: 700, clientHeight: 600 })).toBe(700);
    expect(effectiveHeight({ visualHeight: 600, visualScale: 1, innerHeight: 700, clientHeight: 699 })).toBe(699);
    expect(effectiveHeight({ visualHeight: 600, visualScale: 1, innerHeight: 800, clientHeight: 700 })).toBe(600);
  });
});
