// The shared table of documents and the Markdown the writer gives for them
// (tests/fixtures/markdown/documents.json; the native archive writer runs
// the same table). Each row: the writer's output is exactly the row's
// Markdown, and three readers give back the document: ours, CommonMark
// (commonmark.js) and a GFM reader (markdown-it with tables, strike and
// autolinks). What plain Markdown cannot hold is compared in the form it
// takes there: a block title is a bold line directly before its block
// (or first in its list item), a mention is the text "[[label]]".
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { docMarkdown, pageMarkdown, readMarkdown } from './index';
import type { NodeJSON } from '../schema/json';
import { canonDoc, cmRead, gfmRead, hasStrike, hasTable } from './readback.testkit';

interface Row {
  name: string;
  doc: NodeJSON;
  markdown: string;
}

const ROWS = JSON.parse(readFileSync(fileURLToPath(new URL('../../../tests/fixtures/markdown/documents.json', import.meta.url)), 'utf8')) as Row[];

describe('documents written as Markdown', () => {
  it.each(ROWS.map((r) => [r.name, r] as const))('%s: the writer', (_name, row) => {
    expect(docMarkdown(row.doc, 'page')).toBe(row.markdown);
  });

  it.each(ROWS.map((r) => [r.name, r] as const))('%s: our reader reads the document back', (_name, row) => {
    expect(canonDoc(readMarkdown(row.markdown), false)).toStrictEqual(canonDoc(row.doc, false));
  });

  it.each(ROWS.map((r) => [r.name, r] as const))('%s: CommonMark reads the document back', (_name, row) => {
    // commonmark.js has neither tables nor strike.
    if (hasTable(row.doc) || hasStrike(row.doc)) return;
    expect(cmRead(row.markdown)).toStrictEqual(canonDoc(row.doc, true));
  });

  it.each(ROWS.map((r) => [r.name, r] as const))('%s: a GFM reader reads the document back', (_name, row) => {
    expect(gfmRead(row.markdown)).toStrictEqual(canonDoc(row.doc, true));
  });
});

// Paragraphs of random marked texts, mentions and line breaks: the faults
// above were found this way (a fixed seed keeps the rows the same).
describe('random paragraphs read back', () => {
  const CHARS = ['a', 'w', ' ', '\t', '.', ':', '/', '@', '<', '>', '#', '-', '1', '`', '&', '[', ']', '*', '_', '~', '!', 'é', '\\', '+', '(', ')', '"'];
  const MARKS = [[], ['bold'], ['italic'], ['bold', 'italic'], ['code'], ['link'], ['bold', 'link'], ['underline'], ['strike'], ['italic', 'strike']];
  let seed = 20261216;
  const rnd = (n: number) => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed % n;
  };
  const cases: NodeJSON[][] = [];
  while (cases.length < 1500) {
    const content: NodeJSON[] = [];
    for (let j = 1 + rnd(5); j > 0; j--) {
      let text = '';
      for (let c = 1 + rnd(3); c > 0; c--) text += CHARS[rnd(CHARS.length)];
      if (rnd(6) === 0) content.push(rnd(2) ? { type: 'hardBreak' } : { type: 'pageRef', attrs: { targetId: 'x', labelSnapshot: text } });
      else {
        const marks = MARKS[rnd(MARKS.length)]!.map((m) => (m === 'link' ? { type: 'link', attrs: { href: 'https://x.y/' } } : { type: m }));
        // The writer keeps white space at a mark's ends outside its delimiters.
        const own = marks.length && marks[0]!.type !== 'code' ? text.trim() : text;
        if (own !== '') content.push({ type: 'text', text: own, ...(marks.length ? { marks } : {}) });
      }
    }
    // White space that ends a line reads as nothing, so the writer leaves it out.
    const last = content[content.length - 1]!;
    if (last.type !== 'text' || /\s$/.test(last.text!)) continue;
    const blankBeside = (i: number) => content[i - 1]?.type !== 'text' || /\s$/.test(content[i - 1]!.text!) || /^\s/.test(content[i + 1]?.text ?? '');
    if (content.some((c, i) => c.type === 'hardBreak' && blankBeside(i))) continue;
    cases.push(content);
  }

  // 1,500 paragraphs through three readers: a loaded machine needs more than the default time.
  it('in our reader, CommonMark and GFM', () => {
    const wrong: string[] = [];
    for (const content of cases) {
      const doc = { type: 'doc', content: [{ type: 'paragraph', content }] } as NodeJSON;
      const md = docMarkdown(doc, 'page');
      const want = canonDoc(doc, true);
      const strike = hasStrike(doc);
      const got = [canonDoc(readMarkdown(md), true), gfmRead(md), ...(strike ? [] : [cmRead(md)])];
      if (got.some((g) => JSON.stringify(g) !== JSON.stringify(want))) wrong.push(JSON.stringify(md));
    }
    expect(wrong).toStrictEqual([]);
  }, 60_000);
});

// The page form writes the pin comments of the page's own pins; an item's
// must neither split its list for other readers nor move to another item.
describe('pinned list items', () => {
  const item = (marker: string, text: string, pinId: string, extra: Record<string, unknown> = {}): NodeJSON => ({
    type: 'listItem',
    attrs: { marker, checked: false, pinId, ...extra },
    content: [{ type: 'paragraph', ...(text ? { content: [{ type: 'text', text }] } : {}) }],
  });
  const nested = item('bullet', 'v', 'p8');
  nested.content!.push({ type: 'list', content: [item('bullet', 'w', 'p9'), item('bullet', 'x', 'p10')] });
  const doc: NodeJSON = {
    type: 'doc',
    content: [
      { type: 'list', attrs: { start: 14 }, content: [item('ordered', 'a', 'p1'), item('ordered', 'b', 'p2'), item('ordered', 'c', 'p3', { blockTitle: 'Title' }), item('ordered', '', 'p4')] },
      { type: 'list', content: [item('task', 't', 'p5'), item('task', 'u', 'p6', { checked: true }), item('task', '', 'p7'), nested] },
    ],
  };
  const pinIds = (n: NodeJSON): string[] => [...(typeof n.attrs?.pinId === 'string' ? [n.attrs.pinId] : []), ...(n.content ?? []).flatMap(pinIds)];
  const file = pageMarkdown(
    { id: 'pg', date: '2026-03-02', page_number: 1, content_json: doc, created_at: 'c', updated_at: 'u' },
    null,
    null,
    pinIds(doc).map((id) => ({ id, source_page_id: 'pg' })),
    'page',
  );
  const md = file.slice(file.indexOf('\n---\n') + 5).replace(/^\n+/, '');

  it('a later item has its pin comment as its first line', () => {
    expect(md).toBe(
      [
        '<!-- quorvel:pin:p1 -->',
        '14. a',
        '15. <!-- quorvel:pin:p2 -->',
        '    b',
        '16. <!-- quorvel:pin:p3 -->',
        '    **Title**\\',
        '    c',
        '17. <!-- quorvel:pin:p4 -->',
        '',
        '<!-- quorvel:pin:p5 -->',
        '* [ ] t',
        '* [x] <!-- quorvel:pin:p6 -->',
        '  u',
        '* [ ] <!-- quorvel:pin:p7 -->',
        '* <!-- quorvel:pin:p8 -->',
        '  v',
        '',
        '  <!-- quorvel:pin:p9 -->',
        '  - w',
        '  - <!-- quorvel:pin:p10 -->',
        '    x',
        '',
      ].join('\n'),
    );
  });

  it('every reader reads the two lists back; ours gives each item its pin', () => {
    expect(cmRead(md)).toStrictEqual(canonDoc(doc, true));
    expect(gfmRead(md)).toStrictEqual(canonDoc(doc, true));
    const back = readMarkdown(md);
    expect(canonDoc(back, false)).toStrictEqual(canonDoc(doc, false));
    expect(pinIds(back)).toEqual(pinIds(doc));
  });
});
