// The writer's page files for a fixture set that covers every node kind:
// compared with the golden files, read back by independent readers (YAML
// for the front matter, CommonMark and markdown-it for the body), and read
// by our reader and written again unchanged.
import { describe, expect, it } from 'vitest';
import { readFileSync, writeFileSync, existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { parse as parseYaml } from 'yaml';
import * as commonmark from 'commonmark';
import MarkdownIt from 'markdown-it';
import { docMarkdown, pageMarkdown, readMarkdown, trailMarkdown } from './index';
import { GOLDEN, type GoldenCase } from './golden/fixtures';

const dir = fileURLToPath(new URL('./golden/', import.meta.url));
const write = (g: GoldenCase, content: unknown = g.page.content_json) =>
  pageMarkdown({ ...g.page, content_json: content }, g.trail, g.displayPath, g.pins, 'page', g.depth);

function split(file: string): { yaml: string; body: string } {
  const m = /^---\n([\s\S]*?)\n---\n\n([\s\S]*)$/.exec(file);
  if (!m) throw new Error('no front matter');
  return { yaml: m[1]!, body: m[2]! };
}

const byName = (name: string) => GOLDEN.find((g) => g.name === name)!;
const file = (name: string) => write(byName(name));

describe('golden page files', () => {
  it.each(GOLDEN.map((g) => [g.name, g] as const))('%s matches its golden file', (name, g) => {
    const path = `${dir}${name}.md`;
    const text = write(g);
    // UPDATE_GOLDEN=1 rewrites the golden files after a deliberate change.
    if (process.env.UPDATE_GOLDEN === '1') writeFileSync(path, text);
    expect(existsSync(path)).toBe(true);
    expect(text).toBe(readFileSync(path, 'utf8'));
  });

  it.each(GOLDEN.map((g) => [g.name, g] as const))('%s: writer → reader → writer is a fixed point', (_n, g) => {
    const first = write(g);
    expect(write(g, readMarkdown(first))).toBe(first);
  });
});

describe('a YAML reader reads the front matter as written', () => {
  const times = { created_at: '2026-03-02T08:15:00.000+00:00', updated_at: '2026-03-02T09:00:00.000+00:00' };
  it.each([
    ['bare', { quorvel: 1, format: 2, page_id: 'p-bare', date: '2026-03-01', page_number: 1, ...times }],
    [
      'text',
      {
        quorvel: 1,
        format: 2,
        page_id: 'p-text',
        lineage_id: 'a1b2c3d4-0000-4000-8000-000000000001',
        lineage_path: 'Work / Life',
        date: '2026-03-02',
        page_number: 2,
        focus: 'fix bug #12',
        ...times,
      },
    ],
    [
      'blocks',
      {
        quorvel: 1,
        format: 2,
        page_id: 'p-blocks',
        lineage_id: 'a1b2c3d4-0000-4000-8000-000000000001',
        lineage_path: 'Work / Life',
        date: '2026-03-02',
        page_number: 3,
        focus: 'True',
        ...times,
        pins: [
          { id: 'pin-list', object_type: 'notes', auto_insert: false, scope: 'global', position: 0, content: '  indented note\nsecond line\n' },
          { id: 'pin-para', object_type: 'paragraph', title: 'key: thought', auto_insert: true, scope: 'trail', position: 1, content: 'a pinned paragraph\n' },
          { id: 'pin-item', object_type: 'listItem', title: 'yes', auto_insert: false, scope: 'global', position: 2 },
        ],
      },
    ],
    [
      'kinds',
      {
        quorvel: 1,
        format: 2,
        page_id: 'p-kinds',
        lineage_id: 'a1b2c3d4-0000-4000-8000-000000000002',
        lineage_path: 'Work / Life › Launch: "v2"',
        date: '2026-03-03',
        page_number: 1,
        focus: 'ship: the "release"\nthen rest',
        ...times,
      },
    ],
  ])('%s', (name, expected) => {
    expect(parseYaml(split(file(name)).yaml)).toStrictEqual(expected);
  });
});

// ---- CommonMark's reading of the bodies ---------------------------------------

interface Seen {
  headings: [number, string][];
  paragraphs: string[];
  lists: [string, number][];
  code: [string, string][];
  quotes: number;
  images: [string, string][];
  html: string[];
  rules: number;
}

function textOf(node: commonmark.Node): string {
  let out = '';
  const w = node.walker();
  let e: commonmark.NodeWalkingStep | null;
  while ((e = w.next())) {
    if (!e.entering) continue;
    const n = e.node;
    if (n.type === 'text' || n.type === 'code' || n.type === 'html_inline') out += n.literal ?? '';
    else if (n.type === 'softbreak') out += ' ';
    else if (n.type === 'linebreak') out += '\n';
  }
  return out;
}

function commonmarkRead(body: string): Seen {
  const seen: Seen = { headings: [], paragraphs: [], lists: [], code: [], quotes: 0, images: [], html: [], rules: 0 };
  const w = new commonmark.Parser().parse(body).walker();
  let e: commonmark.NodeWalkingStep | null;
  while ((e = w.next())) {
    if (!e.entering) continue;
    const n = e.node;
    if (n.type === 'heading') seen.headings.push([n.level, textOf(n)]);
    else if (n.type === 'paragraph' && n.parent?.type === 'document') seen.paragraphs.push(textOf(n));
    else if (n.type === 'list') {
      let count = 0;
      for (let c = n.firstChild; c; c = c.next) count++;
      seen.lists.push([n.listType, count]);
    } else if (n.type === 'code_block') seen.code.push([n.info ?? '', n.literal ?? '']);
    else if (n.type === 'block_quote') seen.quotes++;
    else if (n.type === 'image') seen.images.push([n.destination ?? '', textOf(n)]);
    else if (n.type === 'html_block') seen.html.push((n.literal ?? '').trim());
    else if (n.type === 'thematic_break') seen.rules++;
  }
  return seen;
}

describe('CommonMark reads the bodies', () => {
  it('text: headings, marks and escaped text come out literally', () => {
    const seen = commonmarkRead(split(file('text')).body);
    expect(seen.headings).toEqual([
      [1, 'Plan # for today'],
      [2, 'Second'],
      [3, 'Third'],
      [3, 'Given'],
    ]);
    expect(seen.lists).toEqual([]);
    expect(seen.rules).toBe(1);
    expect(seen.paragraphs).toEqual([
      'plain, bold and both then ~~gone~~, <u>under</u> and a link',
      'code my_var `x` and ` end',
      '# not a heading\n- not a list\n1. not ordered\n+ = | ~ & * _ [x] <b> {c} \\ done',
      '2026. was a year',
      '= underline',
      'see [[Project x]] and [[a pin]]',
      'after the rule',
    ]);
    const ast = new commonmark.Parser().parse(split(file('text')).body);
    const marks: [string, string][] = [];
    const w = ast.walker();
    let e: commonmark.NodeWalkingStep | null;
    while ((e = w.next())) {
      const n = e.node;
      if (!e.entering) continue;
      if (n.type === 'strong' || n.type === 'emph' || n.type === 'code') marks.push([n.type, n.type === 'code' ? n.literal! : textOf(n)]);
      if (n.type === 'link') marks.push(['link', n.destination!]);
    }
    expect(marks).toEqual([
      ['emph', 'today'],
      ['strong', 'bold'],
      ['strong', 'both'],
      ['emph', 'both'],
      ['link', 'https://example.com/a_(b)'],
      ['code', 'my_var `x`'],
      ['code', '`'],
    ]);
  });

  it('blocks: lists, quotes and fences', () => {
    const seen = commonmarkRead(split(file('blocks')).body);
    expect(seen.quotes).toBe(1);
    // Two lists in a row stay two (the second takes the other bullet).
    expect(seen.lists).toEqual([
      ['bullet', 2],
      ['ordered', 2],
      ['bullet', 3],
      ['ordered', 2],
      ['bullet', 1],
      ['ordered', 1],
      ['bullet', 2],
    ]);
    expect(seen.code).toEqual([['ts', 'const a = 1;\n```\nstill code\n']]);
    expect(seen.html).toContain('<!-- quorvel block id=pp0000000001 pin=pin-para -->');
  });

  it('kinds: day markers, sections, the diagram fence and image targets', () => {
    const seen = commonmarkRead(split(file('kinds')).body);
    expect(seen.headings.map((h) => h.join(' '))).toEqual([
      '2 2026-03-03 — morning *focus*',
      '3 Given',
      '3 Steps',
      '3 Result',
      '3 Considered',
      '3 Chose',
      '3 Because',
      '3 Considered',
      '3 Chose',
      '3 Because',
    ]);
    expect(seen.code.map(([info]) => info)).toEqual(['mermaid', 'mermaid']);
    expect(seen.code[0]![1]).toBe('flowchart LR\n  a["start -- end"]\n  b("done")\n  a --> b\n');
    expect(seen.images).toEqual([
      ['../../images/a1b2c3d4-My-Photo-1-.png', 'My Photo (1).png'],
      ['../../images/old%20shot.png', 'old [shot]'],
    ]);
    const chart = seen.html.find((h) => h.startsWith('<!-- quorvel:chart-source:'))!;
    const json = JSON.parse(chart.slice('<!-- quorvel:chart-source:'.length, -' -->'.length)) as { source: { nodes: { label: string }[] } };
    expect(json.source.nodes[0]!.label).toBe('start --> end');
  });
});

describe('markdown-it reads pipe tables and strike', () => {
  const md = new MarkdownIt();
  const cells = (body: string) => {
    const out: string[][] = [];
    let inRow = false;
    for (const t of md.parse(body, {})) {
      if (t.type === 'tr_open') {
        out.push([]);
        inRow = true;
      } else if (t.type === 'tr_close') inRow = false;
      else if (t.type === 'inline' && inRow) out[out.length - 1]!.push(md.renderInline(t.content).trim());
    }
    return out;
  };

  it('cells keep their pipes and marks', () => {
    expect(cells(split(file('blocks')).body)).toEqual([
      ['name', 'value'],
      ['a | b', '<strong>2</strong>'],
      ['', '<code>`x|y`</code>'],
      ['', ''],
      ['no', 'header'],
    ]);
  });

  it('strike reads as strike', () => {
    expect(md.renderInline('plain ~~gone~~ \\~\\~kept\\~\\~')).toBe('plain <s>gone</s> ~~kept~~');
    expect(md.render(split(file('text')).body)).toContain('<s>gone</s>');
  });
});

describe('odd texts come back unchanged', () => {
  const frontOf = (file: string) => parseYaml(split(file).yaml) as Record<string, unknown>;
  const page = { id: 'p1', date: '2026-03-02', page_number: 1, created_at: 'c', updated_at: 'u' };
  it.each([
    ['quotes', `she said "no" and 'yes'`],
    ['a newline', 'line one\nline two'],
    ['an html comment end', 'a --> b <!-- c'],
    ['control characters', 'bell\u0007 esc\u001b del\u007f'],
    ['emoji', '🚀 ship 👩‍💻'],
    ['markdown syntax', '# *not* [a](link) `code` | cell'],
    ['yaml syntax', '- key: value # note'],
  ])('%s', (_name, text) => {
    const trail = { id: 't1', name: text, created_at: null };
    expect(frontOf(trailMarkdown(trail, null)).name).toBe(text);
    const pin = { id: 'pin1', source_page_id: 'p1', title: text, content: text };
    const file = pageMarkdown({ ...page, what_matters_now: text, content_json: { type: 'doc', content: [] } }, trail, text, [pin], 'page');
    const front = frontOf(file);
    expect(front.focus).toBe(text);
    expect(front.lineage_path).toBe(text);
    expect((front.pins as { title: string; content: string }[])[0]).toMatchObject({ title: text, content: text + '\n' });

    const source = { direction: 'TB', nodes: [{ id: 'a', label: text, shape: 'rect' }], edges: [] };
    const single = text.replace(/\n/g, ' ');
    const content = {
      type: 'doc',
      content: [
        { type: 'chart', attrs: { kind: 'flowchart', source, blockTitle: single } },
        { type: 'paragraph', content: [{ type: 'text', text: single }] },
        { type: 'dayMarker', attrs: { date: '2026-03-02', whatMatters: single } },
      ],
    };
    const [chart, para, marker] = readMarkdown(docMarkdown(content, 'clipboard')).content!;
    expect(chart!.attrs).toMatchObject({ source, blockTitle: single });
    expect(para!.content).toStrictEqual([{ type: 'text', text: single }]);
    expect(marker!.attrs).toStrictEqual({ date: '2026-03-02', whatMatters: single });
  });
});
