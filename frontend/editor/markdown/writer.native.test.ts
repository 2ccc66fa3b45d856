// The page's Markdown writer against the native one (the page archive's),
// byte for byte: over the shared table of documents, the archive's own
// cases and a few hundred seeded random documents over the schema, in every
// form; and the native word count against the editor's.
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { beforeAll, describe, expect, it } from 'vitest';
import { docMarkdown, type MarkdownForm } from './index';
import { editorSchema } from '../schema/extensions';
import { readStoredDoc } from '../schema/load';
import type { NodeJSON } from '../schema/json';

const CLI = process.env.QUORVEL_MD_WRITER_CLI ?? '';
const FIXTURES = fileURLToPath(new URL('../../../tests/fixtures/markdown/', import.meta.url));
const FORMS: MarkdownForm[] = ['page', 'clipboard', 'plain'];

interface Case {
  name: string;
  doc: unknown;
}

function table(file: string): Case[] {
  const path = FIXTURES + file;
  return existsSync(path) ? (JSON.parse(readFileSync(path, 'utf8')) as Case[]) : [];
}

interface Native {
  page: string[];
  clipboard: string[];
  plain: string[];
  words: number[];
  text: string[];
}

function native(docs: unknown[]): Native {
  const r = spawnSync(CLI, [], { input: JSON.stringify(docs), maxBuffer: 1 << 28 });
  if (r.status !== 0) throw new Error(`markdown_writer_cli failed: ${r.stderr}`);
  return JSON.parse(r.stdout.toString('utf8')) as Native;
}

// ---- random documents over the schema ----------------------------------------

function mulberry32(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Texts that each touch a rule: markers at a line start, escapes, runs of
// backticks and tildes, blank lines, white space of every kind, wide letters.
const PIECES = [
  'plain', 'a b', '# a line', '3. third', '12) x', '- item', '+ p', '= s', '| c', '> q', '*', '_', '`', '```',
  '````', '~~', '~', '&amp;', '<b>', '[x]', '{c}', '\\', '!', '-->', '#', ' ', '  ', '\t', '\n', '\n\n\n', ' lead',
  'trail ', '\u00a0', '\u2028', '\u3000', 'é', '日付', '😀', 'a = 1\n\n\nb = 2', ':', '"q"', '(', ')', '%', '%%',
  '2026-03-02', '## 2026-03-02 — x', 'Given', '### Given', '1.', 'a\r\nb', '    indented', 'www.x.org', 'a@b.c',
  'http://x.y', 'price', '($5)', '€', '“q”', 'a_b',
];
const HREFS = ['https://x.org/a(1)', 'https://x.org/a b', 'https://x.y/`a', 'javascript:alert(1)', 'mailto:a@b.c', 'quorvel://page/1', ' https://t.co ', 'HTTP://UP.ORG', 'ftp://no'];
const MARKS = ['bold', 'italic', 'strike', 'code', 'underline', 'link'];

function generator(seed: number) {
  const rnd = mulberry32(seed);
  const int = (n: number) => Math.floor(rnd() * n);
  const pick = <T,>(xs: readonly T[]): T => xs[int(xs.length)]!;
  const chance = (p: number) => rnd() < p;
  const text = () => {
    let s = '';
    for (let i = 0, n = 1 + int(3); i < n; i++) s += pick(PIECES);
    return s;
  };
  // Some documents hold a mark this version does not know.
  const glow = chance(0.1);
  const mark = (): Record<string, unknown> => {
    const type = glow && chance(0.2) ? 'glow' : pick(MARKS);
    return type === 'link' ? { type, attrs: { href: pick(HREFS), target: chance(0.5) ? '_blank' : null } } : { type };
  };
  const inline = (): NodeJSON[] => {
    const out: NodeJSON[] = [];
    for (let i = 0, n = int(6); i < n; i++) {
      const r = rnd();
      if (r < 0.7) {
        // Mostly a set the schema holds: each mark once, code alone.
        const marks: Record<string, unknown>[] = [];
        for (let k = 0, m = int(3); k < m; k++) {
          const next = mark();
          if (chance(0.8) && marks.some((x) => x.type === next.type || x.type === 'code' || next.type === 'code')) continue;
          marks.push(next);
        }
        out.push({ type: 'text', text: text(), ...(marks.length ? { marks } : {}) } as NodeJSON);
      } else if (r < 0.8) out.push({ type: 'hardBreak' });
      else if (r < 0.85) out.push({ type: 'pageRef', attrs: { targetId: chance(0.7) ? 't1' : null, labelSnapshot: chance(0.6) ? text() : null } });
      else if (r < 0.9) out.push({ type: 'pinRef', attrs: { pinId: chance(0.7) ? 'p1' : null, labelSnapshot: chance(0.5) ? text() : null } });
      else if (r < 0.95) out.push(attachment());
      else out.push({ type: 'localImage', attrs: { src: pick(['asset://x/images/a%20b.png?x=1', '/p/q/r.jpg#f', 'bad%E0%A4', '']), localPath: chance(0.5) ? 'images/x (1).png' : null, alt: chance(0.5) ? text() : null } });
    }
    return out;
  };
  const attachment = (): NodeJSON => ({
    type: 'attachment',
    attrs: {
      kind: chance(0.6) ? 'image' : 'file',
      blob_hash: chance(0.6) ? 'a1b2c3d4' + 'e'.repeat(56) : 'nothex',
      filename: chance(0.8) ? pick(['photo.png', 'My Photo (2).JPG', '..hidden', 'résumé.pdf', '---']) : null,
      blockId: chance(0.5) ? 'b' + int(100) : null,
    },
  });
  const blockAttrs = () => ({
    ...(chance(0.4) ? { blockId: chance(0.8) ? 'id' + int(1000) : 'bad id' } : {}),
    ...(chance(0.2) ? { blockTitle: chance(0.8) ? text() : '   ' } : {}),
    ...(chance(0.1) ? { pinId: 'pin1' } : {}),
  });
  const para = (): NodeJSON => ({ type: 'paragraph', attrs: blockAttrs(), content: inline() });
  const source = (kind: string): unknown => {
    if (chance(0.15)) return pick([null, 'text', 3, []]);
    if (kind === 'flowchart')
      return {
        direction: pick(['LR', 'TB', 'x']),
        nodes: [{ id: 'a', label: text(), shape: pick(['rect', 'rounded', 'diamond', 'circle', 'odd']) }, { id: 'b-é', label: 7.5 }],
        edges: [{ from: 'a', to: 'b-é', label: chance(0.5) ? text() : '' }],
      };
    if (kind === 'mindmap') return { central: chance(0.7) ? text() : '', branches: [{ id: 'b1', label: text(), children: [{ id: 'c', label: 'x(y)', children: [] }] }] };
    return { title: chance(0.5) ? text() : '', events: [{ date: text(), label: text(), kind: pick(['event', 'milestone']) }, { date: '', label: '' }] };
  };
  const block = (depth: number, kind?: number): NodeJSON => {
    const leaf = depth > 3;
    const r = kind ?? int(leaf ? 3 : 16);
    switch (r) {
      case 0:
        return para();
      case 1:
        return { type: 'heading', attrs: { level: pick([1, 2, 3, 4, 0, 2.5]), ...blockAttrs() }, content: inline() };
      case 2:
        return { type: 'codeBlock', attrs: { language: pick([null, 'js', ' ts ', 'a`b', '']), ...blockAttrs() }, content: chance(0.8) ? [{ type: 'text', text: text() }] : [] };
      case 3:
        return { type: 'blockquote', attrs: blockAttrs(), content: blocks(depth + 1, 1 + int(3)) };
      case 4:
      case 5: {
        const marker = pick(['bullet', 'task', 'ordered', 'plain']);
        const items = [];
        for (let i = 0, n = 1 + int(4); i < n; i++)
          items.push({ type: 'listItem', attrs: { marker: chance(0.8) ? marker : pick(['ordered', 'task']), checked: chance(0.5), ...(chance(0.2) ? { blockTitle: text() } : {}) }, content: chance(0.3) ? blocks(depth + 1, 1 + int(2)) : [para(), ...itemBlocks(depth + 1)] });
        const start = chance(0.2) ? { start: pick([0, 3, 2.5, -1, 1e12, '4']) } : {};
        return { type: 'list', attrs: { ...blockAttrs(), ...start }, content: items };
      }
      case 6: {
        const headed = chance(0.5);
        const rows = [];
        for (let i = 0, n = 1 + int(3); i < n; i++) {
          const cells = [];
          for (let k = 0; k < 2; k++) cells.push({ type: headed && i === 0 ? 'tableHeader' : 'tableCell', content: [para(), ...(chance(0.2) ? [block(depth + 1)] : [])] });
          rows.push({ type: 'tableRow', content: cells });
        }
        return { type: 'table', attrs: blockAttrs(), content: rows };
      }
      case 7:
      case 8: {
        const type = chance(0.5) ? 'recipeBlock' : 'decisionBlock';
        // Mostly the shape the schema holds: a paragraph at each end (recipe) or the last two (decision).
        const content = chance(0.3) ? blocks(depth + 1, 3) : type === 'recipeBlock' ? [para(), block(depth + 1), para()] : [block(depth + 1), para(), para()];
        return { type, attrs: { ...blockAttrs(), blockState: pick(['standing', 'superseded', null]), blockStateAt: pick(['2026-03-02T10:00:00Z', 'bad at', null]) }, content };
      }
      case 9: {
        const pairs = [];
        for (let i = 0, n = 1 + int(3); i < n; i++) pairs.push({ type: 'qaPair', content: [para(), chance(0.7) ? para() : { type: 'paragraph' }] });
        return { type: 'qaBlock', attrs: blockAttrs(), content: pairs };
      }
      case 10: {
        const kind = pick(['flowchart', 'mindmap', 'timeline']);
        return { type: 'chart', attrs: { kind, source: source(kind), ...blockAttrs() } };
      }
      case 11:
        return { type: 'dayMarker', attrs: { date: pick(['2026-03-02', '']), whatMatters: chance(0.6) ? text() : '' } };
      case 12:
        return { type: 'horizontalRule' };
      case 13:
        return attachment();
      case 14:
        return { type: 'dateSeparator', attrs: { date: '2026-03-02' } };
      default: {
        // The older list forms a stored document may still hold.
        const type = pick(['bulletList', 'orderedList', 'taskList']);
        const item = type === 'taskList' ? 'taskItem' : 'listItem';
        return { type, attrs: { start: 3 }, content: [{ type: item, attrs: { checked: chance(0.5) }, content: [para()] }, { type: item, content: [para()] }] };
      }
    }
  };
  const blocks = (depth: number, n: number): NodeJSON[] => Array.from({ length: n }, () => block(depth));
  // What an item holds after its first paragraph.
  const itemBlocks = (depth: number): NodeJSON[] =>
    Array.from({ length: int(3) }, () => (depth > 3 || chance(0.6) ? para() : block(depth, pick([3, 4, 9]))));
  return (): NodeJSON => ({ type: 'doc', content: blocks(0, 1 + int(6)) });
}

// The editor's own count: text, a space at every block, day markers left out.
function editorWords(doc: unknown): number | null {
  const reading = readStoredDoc(doc, null);
  if (reading.readOnly) return null;
  const node = editorSchema().nodeFromJSON(reading.doc);
  const parts: string[] = [];
  node.descendants((n) => {
    if (n.type.name === 'dayMarker') return false;
    if (n.isText) parts.push(n.text ?? '');
    else if (n.isBlock) parts.push(' ');
    return true;
  });
  return parts.join('').split(/\s+/).filter(Boolean).length;
}

// Where two texts part, with a little of each around it.
function parting(name: string, page: string, nat: string) {
  let at = 0;
  while (at < page.length && page[at] === nat[at]) at++;
  const from = Math.max(0, at - 40);
  return { name, at, page: page.slice(from, at + 40), native: nat.slice(from, at + 40) };
}

describe.skipIf(!CLI)('the native Markdown writer writes what the page writes', () => {
  const shared = table('documents.json');
  const own = table('archive_documents.json');
  const next = generator(20261216);
  const random: Case[] = Array.from({ length: 400 }, (_, i) => ({ name: `random ${i}`, doc: next() }));
  const cases = [...shared, ...own, ...random];
  let out: Native;
  beforeAll(() => {
    out = native(cases.map((c) => c.doc));
  }, 60_000);

  it.each(FORMS)('%s form, every document byte for byte', (form) => {
    const differing = cases
      .map((c, i) => ({ name: c.name, page: docMarkdown(c.doc, form), native: out[form][i] }))
      .filter((r) => r.page !== r.native)
      .map((r) => parting(r.name, r.page, r.native ?? ''));
    expect(differing.length === 0 ? [] : [differing.length, ...differing.slice(0, 3)]).toEqual([]);
  }, 60_000);

  it('the word count is the editor’s', () => {
    const differing = cases
      .map((c, i) => ({ name: c.name, editor: editorWords(c.doc), native: out.words[i] }))
      .filter((r) => r.editor !== null && r.editor !== r.native);
    expect(differing.slice(0, 3)).toEqual([]);
  }, 60_000);
});
