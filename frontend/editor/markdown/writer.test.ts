import { describe, expect, it } from 'vitest';
import { docMarkdown, exportImageName, pageMarkdown, readmeMarkdown, slugify, trailMarkdown, type MdPage } from './index';
import type { NodeJSON } from '../schema/json';

const t = (text: string, ...marks: (string | { type: string; attrs?: Record<string, unknown> })[]): NodeJSON => ({
  type: 'text',
  text,
  ...(marks.length ? { marks: marks.map((m) => (typeof m === 'string' ? { type: m } : m)) } : {}),
});
const p = (...content: NodeJSON[]): NodeJSON => ({ type: 'paragraph', ...(content.length ? { content } : {}) });
const doc = (...content: NodeJSON[]) => ({ type: 'doc', content });
const item = (marker: string, checked: boolean, ...content: NodeJSON[]): NodeJSON => ({ type: 'listItem', attrs: { marker, checked }, content });
const list = (...items: NodeJSON[]): NodeJSON => ({ type: 'list', content: items });
const body = (...content: NodeJSON[]) => docMarkdown(doc(...content), 'plain');
const HASH = 'a1b2c3d4' + 'e'.repeat(56);

describe('inline text, marks and escapes', () => {
  it.each([
    ['markdown characters', [t('a*b_c`d\\e{f}[g]<h>')], 'a\\*b\\_c\\`d\\\\e\\{f\\}\\[g\\]\\<h\\>'],
    // GFM links addresses after reading escapes, so only something that is no text keeps one apart.
    ['web and e-mail addresses are split by the empty comment', [t('me@example.com http://example.com/x www.x.org')], 'me<!-- -->@example.com http<!-- -->://example.com/x www<!-- -->.x.org'],
    ['tilde and ampersand', [t('~x~ &amp;')], '\\~x\\~ \\&amp;'],
    ['block markers at a line start', [t('# h'), { type: 'hardBreak' }, t('+ p'), { type: 'hardBreak' }, t('- m'), { type: 'hardBreak' }, t('= s'), { type: 'hardBreak' }, t('| c')], '\\# h  \n\\+ p  \n\\- m  \n\\= s  \n\\| c'],
    ['a numbered start', [t('3. x'), { type: 'hardBreak' }, t('12) y')], '3\\. x  \n12\\) y'],
    ['markers inside a line stay', [t('a # b + c - d = e | f 3. g')], 'a # b + c - d = e | f 3. g'],
    ['bold, italic, strike, underline', [t('b', 'bold'), t(' '), t('i', 'italic'), t(' '), t('s', 'strike'), t(' '), t('u', 'underline')], '**b** *i* ~~s~~ <u>u</u>'],
    ['a link', [t('site', { type: 'link', attrs: { href: 'https://x.org/a(1)' } })], '[site](https://x.org/a\\(1\\))'],
    ['a link with a space', [t('s', { type: 'link', attrs: { href: 'https://x.org/a b' } })], '[s](<https://x.org/a b>)'],
    ['a link the page may not follow keeps its text', [t('run', { type: 'link', attrs: { href: 'javascript:alert(1)' } })], 'run'],
    ['marks shared by neighbours stay open', [t('a', 'bold'), t('b', 'bold', 'italic'), t('c', 'bold')], '**a*b*c**'],
    ['white space stays outside delimiters; a line starts with a character reference for it', [t(' lead ', 'bold'), t('x')], '&#32;**lead** x'],
    ['code is written raw', [t('my_var *x*', 'code')], '`my_var *x*`'],
    ['code holding backticks', [t('a `b` c', 'code')], '``a `b` c``'],
    ['code starting with a backtick', [t('`x', 'code')], '`` `x ``'],
    ['code wrapped in spaces', [t(' x ', 'code')], '`  x  `'],
    ['code drops other marks', [t('k', 'code', 'bold')], '**`k`**'],
    ['a hard break', [t('a'), { type: 'hardBreak' }, t('b')], 'a  \nb'],
    ['a break at a line start takes the backslash form', [{ type: 'hardBreak' }, t('a'), { type: 'hardBreak' }, { type: 'hardBreak' }, t('b')], '\\\na  \n\\\nb'],
    ['breaks and spaces that end the text are dropped', [t('a'), { type: 'hardBreak' }, t('  ')], 'a'],
    ['a marker after a leading space no longer starts the line', [t(' '), t('# x')], '&#32;# x'],
    ['neighbouring code texts are one span', [t('a', 'code'), t('b', 'code')], '`ab`'],
    ['a backtick in a link destination is encoded', [t('s', { type: 'link', attrs: { href: 'https://x.y/`a' } })], '[s](https://x.y/%60a)'],
    ['"!" before a link is escaped', [t('wow!'), t('site', { type: 'link', attrs: { href: 'https://x.y/' } })], 'wow\\![site](https://x.y/)'],
    ['a mark ends before a space it does not cover', [t('a', 'underline'), t(' '), t('b', 'underline')], '<u>a</u> <u>b</u>'],
    ['spaces before a hard break are dropped', [t('a  ', 'bold'), { type: 'hardBreak' }, t(' b')], '**a**  \n&#32;b'],
    ['page references', [{ type: 'pageRef', attrs: { targetId: 't1', labelSnapshot: 'Project x' } }, t(' '), { type: 'pageRef', attrs: { targetId: 't1' } }, t(' '), { type: 'pageRef' }], '[[Project x]] [[t1]] [[?]]'],
    ['pin references', [{ type: 'pinRef', attrs: { pinId: 'p9', labelSnapshot: null } }], '[[p9]]'],
    ['unknown inline nodes and marks', [t('x', 'glow'), { type: 'sparkle' }], 'x'],
  ])('%s', (_name, content, expected) => {
    expect(body(p(...content))).toBe(expected + '\n');
  });

  it('a heading escapes every "#" so none is read as its closing run', () => {
    expect(body({ type: 'heading', attrs: { level: 2 }, content: [t('issue #12 #')] })).toBe('## issue \\#12 \\#\n');
  });
});

describe('blocks', () => {
  it.each([
    ['heading levels', [{ type: 'heading', attrs: { level: 3 }, content: [t('x')] }, { type: 'heading', attrs: { level: 1 } }], '### x\n\n#'],
    ['a blockquote', [{ type: 'blockquote', content: [p(t('a')), p(t('b'))] }], '> a\n>\n> b'],
    ['bullet and task items', [list(item('bullet', false, p(t('a'))), item('task', true, p(t('b'))), item('task', false, p(t('c'))), item('plain', false, p(t('d'))))], '- a\n- [x] b\n- [ ] c\n- d'],
    ['an empty task item has the empty comment for text', [list(item('task', false, p()), item('bullet', false, p()), item('ordered', false, p()))], '- [ ] <!-- -->\n-\n1.'],
    ['ordered runs count from 1 and restart', [list(item('ordered', false, p(t('a'))), item('ordered', false, p(t('b'))), item('bullet', false, p(t('c'))), item('ordered', false, p(t('d'))))], '1. a\n2. b\n- c\n1. d'],
    ['item children indent by the marker, a task box being text', [list(item('task', false, p(t('a')), p(t('b')), list(item('bullet', false, p(t('c'))))), item('ordered', false, p(t('d')), p(t('e'))))], '- [ ] a\n\n  b\n\n  - c\n1. d\n\n   e'],
    ['a code block', [{ type: 'codeBlock', attrs: { language: ' js ' }, content: [t('x\n')] }], '```js\nx\n```'],
    ['an empty code block', [{ type: 'codeBlock' }], '```\n\n```'],
    ['a code block holding a fence', [{ type: 'codeBlock', content: [t('a\n````\nb')] }], '`````\na\n````\nb\n`````'],
    ['a rule', [{ type: 'horizontalRule' }], '---'],
    ['a day marker', [{ type: 'dayMarker', attrs: { date: '2026-03-02', whatMatters: ' *go* ' } }], '## 2026-03-02 — \\*go\\*'],
    ['headings that would read as sections or day markers are closed', [{ type: 'heading', attrs: { level: 3 }, content: [t('Given')] }, { type: 'heading', attrs: { level: 2 }, content: [t('2026-03-02 — plan')] }, { type: 'heading', attrs: { level: 3 }, content: [t('Given up')] }], '### Given #\n\n## 2026-03-02 — plan #\n\n### Given up'],
    ['a day marker focus escapes "#"', [{ type: 'dayMarker', attrs: { date: '2026-03-02', whatMatters: 'fix #1 #' } }], '## 2026-03-02 — fix \\#1 \\#'],
    ['a day marker without focus', [{ type: 'dayMarker', attrs: { date: '2026-03-02', whatMatters: '' } }], '## 2026-03-02'],
    ['a q&a block drops empty pairs', [{ type: 'qaBlock', content: [{ type: 'qaPair', content: [p(t('q')), p(t('a'))] }, { type: 'qaPair', content: [p(), p()] }] }], '**Q:** q\n\n**A:** a'],
    ['a table without a header row', [{ type: 'table', content: [{ type: 'tableRow', content: [{ type: 'tableCell', content: [p(t('a|b')), p(t('c'))] }] }] }], '|  |\n| --- |\n| a\\|b c |'],
    ['a line break in a cell is a space', [{ type: 'table', content: [{ type: 'tableRow', content: [{ type: 'tableCell', content: [p(t('a'), { type: 'hardBreak' }, t('b'))] }] }] }], '|  |\n| --- |\n| a b |'],
    ['a paragraph of spaces writes nothing', [p(t('   ')), p(t('x'))], 'x'],
    ['nodes that write nothing', [{ type: 'dateSeparator', attrs: { date: '2026-03-02' } }, { type: 'mystery', content: [p(t('x'))] }, p()], ''],
  ])('%s', (_name, content, expected) => {
    expect(body(...content)).toBe(expected + '\n');
  });

  it('code keeps its blank lines, text runs of them collapse, and the body ends with one newline', () => {
    expect(body({ type: 'codeBlock', content: [t('a\n\n\n\nb\n\n\n')] }, p(t('x\n\n\n\ny  ')))).toBe('```\na\n\n\n\nb\n\n\n```\n\nx\n\ny\n');
  });
});

describe('block comments and titles by form', () => {
  const decision = { type: 'decisionBlock', attrs: { blockId: 'd1', blockStateAt: '2026-03-02T10:00:00.000Z' }, content: [p(t('c')), p(t('d')), p(t('e'))] };
  const qaOpen = { type: 'qaBlock', attrs: { blockId: 'q1' }, content: [{ type: 'qaPair', content: [p(t('why')), p()] }] };
  const qaDone = { type: 'qaBlock', attrs: { blockId: 'q2' }, content: [{ type: 'qaPair', content: [p(t('why')), p(t('so'))] }] };
  const page = (content: NodeJSON[], pins: string[] = []) =>
    pageMarkdown(
      { id: 'pg', date: '2026-03-02', page_number: 1, content_json: doc(...content), created_at: 'c', updated_at: 'u' },
      null,
      null,
      pins.map((id) => ({ id, source_page_id: 'pg' })),
      'page',
    ).replace(/^---\n[\s\S]*?\n---\n\n/, '');

  it.each([
    ['a decision without a state stands', [decision], [], '<!-- quorvel block id=d1 kind=decision state=standing at=2026-03-02T10:00:00.000Z -->'],
    ['an unanswered question is open', [qaOpen], [], '<!-- quorvel block id=q1 kind=qa state=open -->'],
    ['an answered one has no state', [qaDone], [], '<!-- quorvel block id=q2 kind=qa -->'],
    ['a known pin', [p(t('x'))].map((n) => ({ ...n, attrs: { blockId: 'b1', pinId: 'pin1' } })), ['pin1'], '<!-- quorvel block id=b1 pin=pin1 -->'],
    ['an unlisted pin gets no comment', [p(t('x'))].map((n) => ({ ...n, attrs: { blockId: 'b1', pinId: 'other' } })), ['pin1'], 'x'],
    ['values outside the charset are left out', [{ ...decision, attrs: { blockId: 'a b', blockStateAt: '2026-03-02T10:00:00+00:00' } }], [], '<!-- quorvel block kind=decision state=standing -->'],
    ['kinds of blocks', [{ type: 'codeBlock', attrs: { blockId: 'c1' } }, { type: 'table', attrs: { blockId: 't1' }, content: [{ type: 'tableRow', content: [{ type: 'tableHeader', content: [p(t('h'))] }] }] }], [], '<!-- quorvel block id=c1 kind=code -->'],
  ])('page form: %s', (_name, content, pins, firstLine) => {
    expect(page(content as NodeJSON[], pins).split('\n')[0]).toBe(firstLine);
  });

  it('a pinned list item writes its pin before its marker line and its title first in the item', () => {
    const l = { type: 'list', content: [{ type: 'listItem', attrs: { marker: 'bullet', pinId: 'pi', blockTitle: ' Item ' }, content: [p(t('a'))] }] };
    expect(page([l], ['pi'])).toBe('<!-- quorvel:pin:pi -->\n- **Item**\\\n  a\n');
  });

  // Other readers would read a title and the item's text on the next line as one line.
  it.each([
    ['before text the title ends in a line break', [p(t('a'))], '- **T**\\\n  a'],
    ['before a nested list it does not', [p(), { type: 'list', content: [item('bullet', false, p(t('b')))] }], '- **T**\n  - b'],
    ['an empty item stands on the empty comment', [p()], '- **T**\n  <!-- -->'],
  ])('an item title: %s', (_name, content, expected) => {
    const l = list({ type: 'listItem', attrs: { marker: 'bullet', checked: false, blockTitle: 'T' }, content });
    expect(body(l)).toBe(expected + '\n');
  });

  it.each([
    ['an empty task item is the box alone in a copy, with the empty comment elsewhere', [list(item('task', false, p()), item('task', true, p()))], '- [ ]\n- [x]', '- [ ] <!-- -->\n- [x] <!-- -->'],
    [
      'a file attachment is a link into files/ in a copy, and nothing elsewhere',
      [p(t('the report: '), { type: 'attachment', attrs: { kind: 'file', blob_hash: HASH, filename: 'report (final).pdf' } }, t(' and '), { type: 'attachment', attrs: { kind: 'file' } })],
      'the report: [report (final).pdf](../files/a1b2c3d4-report-final-.pdf) and [file](../files/blob-image)',
      'the report:  and',
    ],
  ])('%s', (_name, content, clipboard, plain) => {
    expect(docMarkdown(doc(...(content as NodeJSON[])), 'clipboard')).toBe(clipboard + '\n');
    expect(docMarkdown(doc(...(content as NodeJSON[])), 'plain')).toBe(plain + '\n');
  });

  it('page form fills derived ids; clipboard and plain forms write none', () => {
    const content = [qaOpen, decision].map((n) => ({ ...n, attrs: { ...n.attrs, blockId: null } }));
    expect(page(content)).toMatch(/^<!-- quorvel block id=d[0-9a-z]+ kind=qa state=open -->/);
    const clip = docMarkdown(doc(...content), 'clipboard');
    expect(clip).not.toContain('kind=qa');
    expect(clip).toContain('<!-- quorvel block kind=decision state=standing at=2026-03-02T10:00:00.000Z -->\n### Considered');
    expect(docMarkdown(doc(...content), 'plain')).not.toContain('<!--');
  });

  it('titles are written in every form', () => {
    const quote = { type: 'blockquote', attrs: { blockTitle: '  my_title  ' }, content: [p(t('q'))] };
    for (const form of ['page', 'clipboard', 'plain'] as const) expect(docMarkdown(doc(quote), form)).toBe('**my\\_title**\n> q\n');
    expect(body({ ...quote, attrs: { blockTitle: '   ' } })).toBe('> q\n');
  });

  it('a chart writes its source comment and diagram', () => {
    const chart = { type: 'chart', attrs: { kind: 'timeline', source: { title: 'a --> b', events: [{ date: '2026', label: 'x', kind: 'event' }] } } };
    expect(body(chart)).toBe(
      '<!-- quorvel:chart-source:{"kind":"timeline","source":{"title":"a --\\u003e b","events":[{"date":"2026","label":"x","kind":"event"}]}} -->\n' +
        '```mermaid\ntimeline\n  title a -- b\n  2026 : x\n```\n',
    );
    expect(body({ type: 'chart', attrs: {} })).toBe('<!-- quorvel:chart-source:{"kind":"flowchart","source":null} -->\n```mermaid\nflowchart\n  (empty)\n```\n');
  });

  it('recipe and decision sections', () => {
    expect(body({ type: 'recipeBlock', content: [p(t('g')), p(t('s')), p(t('r'))] })).toBe('### Given\ng\n\n### Steps\ns\n\n### Result\nr\n');
    expect(body({ type: 'decisionBlock', content: [p(t('c'))] })).toBe('### Considered\nc\n');
  });
});

describe('images', () => {
  const image = (attrs: Record<string, unknown>) => ({ type: 'attachment', attrs: { kind: 'image', ...attrs } });
  it.each([
    ['a photo with spaces and parentheses', HASH, 'My Photo (1).png', 'a1b2c3d4-My-Photo-1-.png'],
    ['no hash', null, 'x.png', 'blob-x.png'],
    ['a hash that is not one', '../../etc/passwd', 'x.png', 'blob-x.png'],
    ['no filename', HASH, null, 'a1b2c3d4-image'],
    ['leading dots and dashes', HASH, '..-.hidden file', 'a1b2c3d4-hidden-file'],
    ['nothing left', HASH, '((()))', 'a1b2c3d4-image'],
    ['path separators', HASH, '../up/there.png', 'a1b2c3d4-up-there.png'],
  ])('export name: %s', (_name, hash, filename, expected) => {
    expect(exportImageName(hash, filename)).toBe(expected);
  });

  it.each([
    ['a root trail folder', 1, image({ blob_hash: HASH, filename: 'My Photo (1).png' }), '![My Photo (1).png](../images/a1b2c3d4-My-Photo-1-.png)'],
    ['a subtrail folder', 2, image({ blob_hash: HASH, filename: 'My Photo (1).png' }), '![My Photo (1).png](../../images/a1b2c3d4-My-Photo-1-.png)'],
    ['a local image by its path', 1, { type: 'localImage', attrs: { localPath: '/d/images/a (b).png', src: 'x', alt: '*alt*' } }, '![\\*alt\\*](../images/a%20%28b%29.png)'],
    ['a local image by its src', 3, { type: 'localImage', attrs: { src: 'https://h/x/my%20pic.png?v=1' } }, '![](../../../images/my%20pic.png)'],
    ['a local image with neither', 1, { type: 'localImage', attrs: {} }, '![](../images/image)'],
    ['a file attachment writes nothing', 1, { type: 'attachment', attrs: { kind: 'file', blob_hash: HASH, filename: 'a.pdf' } }, ''],
  ])('%s', (_name, depth, node, expected) => {
    expect(docMarkdown(doc(p(node as NodeJSON)), 'page', depth)).toBe(expected + '\n');
  });

  it('clipboard text links images one folder up whatever the depth', () => {
    expect(docMarkdown(doc(p(image({ blob_hash: HASH, filename: 'a.png' }))), 'clipboard', 4)).toBe('![a.png](../images/a1b2c3d4-a.png)\n');
  });
});

describe('page files', () => {
  const page: MdPage = { id: 'p1', date: '2026-03-02', page_number: 1, content_json: doc(p(t('hi'))), created_at: 'c1', updated_at: 'u1' };

  it('a page without trail, focus or pins has the bare front matter', () => {
    expect(pageMarkdown({ ...page, what_matters_now: '' }, null, null, [], 'page')).toBe(
      '---\nquorvel: 1\nformat: 2\npage_id: p1\ndate: 2026-03-02\npage_number: 1\ncreated_at: c1\nupdated_at: u1\n---\n\nhi\n',
    );
  });

  it.each([
    ['an object', doc(p(t('x'))), 'x\n'],
    ['the JSON of a doc', JSON.stringify(doc(p(t('x')))), 'x\n'],
    ['the JSON of one node', JSON.stringify(p(t('x'))), 'x\n'],
    ['broken JSON', '{"type":', '\n'],
    ['a number', 42, '\n'],
    ['null', null, '\n'],
    ['an older task list', doc({ type: 'taskList', content: [{ type: 'taskItem', attrs: { checked: true }, content: [p(t('x'))] }] }), '- [x] x\n'],
  ])('content given as %s', (_name, content, expected) => {
    expect(pageMarkdown({ ...page, content_json: content }, null, null, [], 'page').replace(/^---\n[\s\S]*?\n---\n\n/, '')).toBe(expected);
  });

  it('trail, path, focus and pins in the front matter', () => {
    const trail = { id: 'tr1', name: 'Work', parent_id: null };
    const text = pageMarkdown({ ...page, what_matters_now: 'one' }, trail, 'Home › Work', [
      { id: 'b', source_page_id: 'p1', position: 2, content: '{"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"json *doc*"}]}]}' },
      { id: 'a', source_page_id: 'p1', position: 1, lineage_id: 'tr1', object_type: 'list', title: 'T', auto_insert: true, content: 'raw text  \n' },
      { id: 'other', source_page_id: 'p2', position: 0 },
      { id: 'c', source_page_id: 'p1', position: 3, content: '[1, 2]' },
      { id: 'd', source_page_id: 'p1', position: 4, content: { type: 'doc', content: [] } },
    ], 'page');
    expect(text.slice(0, text.indexOf('\n---\n'))).toBe(
      [
        '---',
        'quorvel: 1',
        'format: 2',
        'page_id: p1',
        'lineage_id: tr1',
        'lineage_path: Home › Work',
        'date: 2026-03-02',
        'page_number: 1',
        'focus: one',
        'created_at: c1',
        'updated_at: u1',
        'pins:',
        '- id: a',
        '  object_type: list',
        '  title: T',
        '  auto_insert: true',
        '  scope: trail',
        '  position: 1',
        '  content: |',
        '    raw text',
        '- id: b',
        '  object_type: notes',
        '  auto_insert: false',
        '  scope: global',
        '  position: 2',
        '  content: |',
        '    json \\*doc\\*',
        '- id: c',
        '  object_type: notes',
        '  auto_insert: false',
        '  scope: global',
        '  position: 3',
        '  content: |',
        '    [1, 2]',
        '- id: d',
        '  object_type: notes',
        '  auto_insert: false',
        '  scope: global',
        '  position: 4',
      ].join('\n'),
    );
  });
});

describe('trail file and README', () => {
  it('a root trail', () => {
    expect(trailMarkdown({ id: 't1', name: '# Work: *now*', created_at: '2026-01-01T00:00:00+00:00' }, null)).toBe(
      '---\nquorvel: 1\nkind: trail\nlineage_id: t1\nmode: discrete\nname: "# Work: *now*"\ncreated_at: 2026-01-01T00:00:00+00:00\n---\n\n# \\# Work: \\*now\\*\n',
    );
  });

  it('a subtrail names its parent', () => {
    expect(trailMarkdown({ id: 't2', name: 'Sub', mode: 'continuous', parent_id: 't1', created_at: null }, { id: 't1', name: 'Work' })).toBe(
      '---\nquorvel: 1\nkind: trail\nlineage_id: t2\nparent_id: t1\nmode: continuous\nname: Sub\n---\n\n# Sub\n',
    );
  });

  it.each([
    ['with a version', 3, '1.0', 'image_count: 3\nquorvel_version: "1.0"'],
    ['without one', 'IMAGE_COUNT_PACKED', null, 'image_count: IMAGE_COUNT_PACKED'],
  ])('README %s', (_name, imageCount, version, tail) => {
    expect(readmeMarkdown({ exportedAt: '2026-03-02T10:11:12.345Z', pageCount: 12, trailCount: 2, imageCount, version })).toBe(
      `---\nquorvel: 1\nkind: export\nexported_at: 2026-03-02T10:11:12.345Z\npage_count: 12\ntrail_count: 2\n${tail}\n---\n\n# quorvel export — 12 pages across 2 trails — 2026-03-02\n`,
    );
  });

  it.each([
    [1, 1, '1 page across 1 trail'],
    [1, 0, '1 page across 0 trails'],
    [2, 1, '2 pages across 1 trail'],
  ])('the README title counts %i page(s) across %i trail(s)', (pageCount, trailCount, want) => {
    const md = readmeMarkdown({ exportedAt: '2026-03-02T10:11:12.345Z', pageCount, trailCount, imageCount: 0 });
    expect(md.split('\n').find((l) => l.startsWith('# '))).toBe(`# quorvel export — ${want} — 2026-03-02`);
  });
});

describe('folder slugs', () => {
  it.each([
    ['Work / Life', 'work-life'],
    ['  --Déjà vu--  ', 'd-j-vu'],
    ['日本', ''],
    ['a--b', 'a--b'],
    ['x'.repeat(70), 'x'.repeat(60)],
  ])('%s', (name, slug) => {
    expect(slugify(name)).toBe(slug);
  });
});
