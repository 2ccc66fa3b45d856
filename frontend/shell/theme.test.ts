import { describe, expect, it } from 'vitest';
import { parseFontSize, parseMinutes, parseUiScale, resolveTone } from './theme';

describe('font size parsing', () => {
  it.each<[unknown, number]>([
    ['16', 16],
    ['10', 10],
    ['22', 22],
    ['40', 22],
    ['9', 10],
    ['-3', 10],
    ['abc', 16],
    ['', 16],
    [null, 16],
    [undefined, 16],
    ['18.7', 18],
    [19, 19],
  ])('%j -> %i', (v, want) => expect(parseFontSize(v)).toBe(want));
});

describe('interface scale parsing at boot', () => {
  it.each<[unknown, number | null]>([
    ['0.5', 0.5],
    ['2', 2],
    ['1.5', 1.5],
    ['0.875', 0.875],
    ['3', null],
    ['0.49', null],
    ['abc', null],
    ['', null],
    ['Infinity', null],
    [null, null],
  ])('%j -> %j', (v, want) => expect(parseUiScale(v)).toBe(want));
});

describe('integer settings', () => {
  it.each<[unknown, number]>([
    ['5', 5],
    ['15', 15],
    ['', 0],
    [null, 0],
    ['soon', 0],
  ])('%j -> %i', (v, want) => expect(parseMinutes(v)).toBe(want));
});

describe('tones', () => {
  it.each<[string, boolean, string]>([
    ['system', true, 'dark'],
    ['system', false, 'cream'],
    ['white', true, 'white'],
    ['dark', false, 'dark'],
    ['sepia', false, 'cream'],
  ])('%s (dark preferred: %s) -> %s', (choice, dark, want) => expect(resolveTone(choice, dark)).toBe(want));
});
