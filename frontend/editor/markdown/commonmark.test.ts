// Our reader, as a paste reads Markdown, against reference readers over
// the published examples: CommonMark's own (npm commonmark-spec, read by
// commonmark.js) and GFM's tables, task items and strike (read by
// markdown-it as a GFM reader). Every example the editor can hold reads
// with the same structure, apart from the differences listed below with
// their reasons; a new difference fails, and so does a listed one that has
// gone (take it off the list).
import { describe, expect, it } from 'vitest';
import { commonmarkExamples, compare, commonmarkReference, gfmReference, type Example, type Outcome } from './differential.testkit';

// GFM's own examples of its extensions.
const GFM: Example[] = [
  [198, 'Tables', '| foo | bar |\n| --- | --- |\n| baz | bim |\n'],
  [199, 'Tables', '| abc | defghi |\n:-: | -----------:\nbar | baz\n'],
  [200, 'Tables', '| f\\|oo  |\n| ------ |\n| b `\\|` az |\n| b **\\|** im |\n'],
  [201, 'Tables', '| abc | def |\n| --- | --- |\n| bar | baz |\n> bar\n'],
  [202, 'Tables', '| abc | def |\n| --- | --- |\n| bar | baz |\nbar\n\nbar\n'],
  [203, 'Tables', '| abc | def |\n| --- |\n| bar |\n'],
  [204, 'Tables', '| abc | def |\n| --- | --- |\n| bar |\n| bar | baz | boo |\n'],
  [205, 'Tables', '| abc | def |\n| --- | --- |\n'],
  [279, 'Task list items', '- [ ] foo\n- [x] bar\n'],
  [280, 'Task list items', '- [x] foo\n  - [ ] bar\n  - [x] baz\n- [ ] bim\n'],
  [491, 'Strikethrough', '~~Hi~~ Hello, world!\n'],
  [492, 'Strikethrough', 'This ~~has a\n\nnew paragraph~~.\n'],
  [493, 'Strikethrough', 'This will ~~~not~~~ strike.\n'],
].map(([number, section, markdown]) => ({ number: number as number, section: section as string, markdown: markdown as string }));

interface Known {
  reason: string;
  numbers: number[];
  losesText?: boolean;
}

// CommonMark examples that read otherwise, by example number.
const KNOWN: Known[] = [
  {
    reason: 'named character references other than amp, lt, gt, quot, apos and nbsp stay as written (the full table is not worth its size)',
    numbers: [25, 34],
    losesText: true,
  },
  { reason: '"[[" … "]]" is a page reference', numbers: [559] },
];

const KNOWN_GFM: Known[] = [{ reason: 'the reference strikes inside runs of three tildes, where GFM (and our reader) leaves them text', numbers: [493] }];

function check(outcomes: Outcome[], known: Known[]) {
  const listed = new Map<number, Known>();
  for (const k of known) for (const n of k.numbers) listed.set(n, k);
  const inScope = outcomes.filter((o) => o.inScope);
  const show = (o: Outcome) => ({ number: o.example.number, section: o.example.section, markdown: o.example.markdown, lost: o.lost, ours: JSON.stringify(o.ours), reference: JSON.stringify(o.reference) });
  return {
    inScope,
    unlisted: inScope.filter((o) => !o.same && !listed.has(o.example.number)).map(show),
    gone: [...listed.keys()].filter((n) => inScope.find((o) => o.example.number === n)?.same !== false),
    losing: inScope.filter((o) => o.lost !== '' && listed.get(o.example.number)?.losesText !== true).map(show),
  };
}

describe.each([
  ['CommonMark', () => commonmarkExamples().map((e) => compare(e, commonmarkReference)), KNOWN],
  ['GFM', () => GFM.map((e) => compare(e, gfmReference)), KNOWN_GFM],
] as const)('%s examples', (_name, run, known) => {
  const result = check(run(), known);

  it('read as the reference reads them, apart from the listed differences', () => {
    expect(result.unlisted.slice(0, 5)).toEqual([]);
  });

  it('lose no text, apart from the listed ones', () => {
    expect(result.losing.slice(0, 5)).toEqual([]);
  });

  it('list only differences that are still there', () => {
    expect(result.gone).toEqual([]);
  });
});
