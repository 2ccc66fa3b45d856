import { describe, expect, it } from 'vitest';
import { editorSchema } from '../schema/extensions';
import { countLabel, findMatches, keepActive, mapRanges, matchesInText, pickActive, seedFromSelection, stepActive } from './matcher';

const doc = (content: unknown[]) => editorSchema().nodeFromJSON({ type: 'doc', content });
const para = (...content: unknown[]) => ({ type: 'paragraph', content });
const t = (text: string, marks?: string[]) => ({ type: 'text', text, ...(marks ? { marks: marks.map((type) => ({ type })) } : {}) });

describe('matching inside one text', () => {
  it.each([
    ['aaa', 'aa', [[0, 2]]],
    ['Banana', 'AN', [[1, 3], [3, 5]]],
    ['a.b a*b', '.', [[1, 2]]],
    ['(x) [y]', '[y]', [[4, 7]]],
    ['path a/b', 'a/b', [[5, 8]]],
    ['nothing here', 'zz', []],
    // Simple case folding keeps code-unit offsets: "İ" is one unit and
    // folds to nothing else, so text after it keeps its place.
    ['İstanbul ist', 'stan', [[1, 5]]],
    ['İİ i', 'İ', [[0, 1], [1, 2]]],
    ['İ x', 'i', []],
    ['STRAẞE straße', 'ßE', [[4, 6], [11, 13]]],
    ['strasse', 'ß', []],
    ['𐐀bc', '𐐨B', [[0, 3]]],
  ] as [string, string, [number, number][]][])('%j finds %j at %j', (text, query, want) => {
    expect(matchesInText(text, query)).toEqual(want);
  });
});

describe('matching across a document', () => {
  it('reports document positions and never spans a change of marks, a break or a block', () => {
    const d = doc([
      para(t('bold '), t('Bold', ['bold']), t(' bo'), t('ld', ['bold'])),
      para(t('ab'), { type: 'hardBreak' }, t('cd')),
      para(t('b', ['italic']), t('old')),
    ]);
    expect(findMatches(d, 'Bold')).toEqual([
      { from: 1, to: 5 },
      { from: 6, to: 10 },
    ]);
    expect(findMatches(d, 'bc')).toEqual([]);
    expect(findMatches(d, '')).toEqual([]);
  });

  it('keeps offsets right after a character that lower-cases longer', () => {
    const d = doc([para(t('İi cat'))]);
    const [m] = findMatches(d, 'cat');
    expect(d.textBetween(m!.from, m!.to)).toBe('cat');
  });
});

describe('the active match and replacements', () => {
  const ms = [
    { from: 1, to: 4 },
    { from: 5, to: 8 },
    { from: 9, to: 12 },
  ];
  const repl = [{ from: 5, to: 9 }];
  it.each([
    ['first may-be-active at or after', () => pickActive(ms, [], 5), 1],
    ['wraps to the first when none is after', () => pickActive(ms, [], 20), 0],
    ['skips a replacement', () => pickActive(ms, repl, 5), 2],
    ['none when only replacements remain', () => pickActive([{ from: 5, to: 8 }], repl), -1],
    ['step forward skips a replacement', () => stepActive(0, 1, ms, repl), 2],
    ['step back wraps past a replacement', () => stepActive(2, -1, ms, repl), 0],
    ['step from none goes to the first', () => stepActive(-1, 1, ms, []), 0],
    ['step with only replacements finds none', () => stepActive(-1, 1, [ms[1]!], repl), -1],
    ['kept index clamps to the last match', () => keepActive(5, ms, []), 2],
    ['kept index moves off a replacement', () => keepActive(1, ms, repl), 2],
    ['kept index with no matches', () => keepActive(1, [], []), -1],
  ])('%s', (_name, run, want) => {
    expect(run()).toBe(want);
  });

  it('maps kept ranges without letting them grow, dropping vanished ones', () => {
    // Text typed at either edge of a range stays outside it.
    const insertAt = (at: number, n: number) => (p: number, assoc: number) => (p > at || (p === at && assoc > 0) ? p + n : p);
    expect(mapRanges([{ from: 5, to: 9 }], insertAt(9, 2))).toEqual([{ from: 5, to: 9 }]);
    expect(mapRanges([{ from: 5, to: 9 }], insertAt(5, 2))).toEqual([{ from: 7, to: 11 }]);
    const collapse = () => 5;
    expect(mapRanges([{ from: 5, to: 9 }], collapse)).toEqual([]);
  });
});

describe('find count and seed', () => {
  it.each([
    ['', 0, -1, ''],
    ['x', 0, -1, 'no matches'],
    ['x', 3, 0, '1 of 3'],
    ['x', 3, 2, '3 of 3'],
    ['x', 1, -1, '1 match'],
    ['x', 2, -1, '2 matches'],
  ])('query %j total %i active %i reads %j', (q, total, active, want) => {
    expect(countLabel(q, total, active)).toBe(want);
  });

  it.each([
    ['  hello ', 'hello'],
    ['', null],
    ['   ', null],
    ['x'.repeat(59), 'x'.repeat(59)],
    ['x'.repeat(60), null],
  ])('selection %j seeds %j', (sel, want) => {
    expect(seedFromSelection(sel)).toBe(want);
  });
});
