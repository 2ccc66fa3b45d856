import { describe, expect, it } from 'vitest';
import { readMarkdown } from './index';
import { readInline } from './reader';
import { editorSchema } from '../schema/extensions';
import { markdownPasteNodes, selectionMarkdown } from '../clipboard/markdown';
import { emptyDoc, type NodeJSON } from '../schema/json';

const t = (text: string, ...marks: (string | { type: string; attrs?: Record<string, unknown> })[]): NodeJSON => ({
  type: 'text',
  text,
  ...(marks.length ? { marks: marks.map((m) => (typeof m === 'string' ? { type: m } : m)) } : {}),
});
const p = (...content: NodeJSON[]): NodeJSON => ({ type: 'paragraph', ...(content.length ? { content } : {}) });
const pa = (attrs: Record<string, unknown>, ...content: NodeJSON[]): NodeJSON => ({ type: 'paragraph', attrs, ...(content.length ? { content } : {}) });
const li = (marker: string, checked: boolean, ...content: NodeJSON[]): NodeJSON => ({ type: 'listItem', attrs: { marker, checked }, content });
const read = (md: string) => readMarkdown(md).content;
const valid = (doc: NodeJSON) => {
  editorSchema().nodeFromJSON(doc).check();
  return true;
};

describe('inline reader', () => {
  it.each([
    ['plain text', 'hello', [t('hello')]],
    ['escaped punctuation is literal', '\\*a\\* \\_ \\# \\~ \\& \\| \\\\', [t('*a* _ # ~ & | \\')]],
    ['a backslash before anything else stays', 'C:\\dir \\é', [t('C:\\dir \\é')]],
    ['a soft break is a space', 'a\nb', [t('a b')]],
    ['two spaces and a newline break the line', 'a  \nb', [t('a'), { type: 'hardBreak' }, t('b')]],
    ['bold, italic, strike, underline', '**b** *i* ~~s~~ <u>u</u>', [t('b', 'bold'), t(' '), t('i', 'italic'), t(' '), t('s', 'strike'), t(' '), t('u', 'underline')]],
    ['nested emphasis', '***x*** **a *b***', [t('x', 'bold', 'italic'), t(' '), t('a ', 'bold'), t('b', 'bold', 'italic')]],
    ['neighbouring delimiters', '*a***b**', [t('a', 'italic'), t('b', 'bold')]],
    ['delimiters next to spaces are text', 'a * b ** c', [t('a * b ** c')]],
    ['an unclosed delimiter is text', '**open', [t('**open')]],
    ['a single tilde is text', '~a~', [t('~a~')]],
    ['code is taken raw', '`my_var *x*`', [t('my_var *x*', 'code')]],
    ['a longer run holds backticks', '`` a `b` c ``', [t('a `b` c', 'code')]],
    ['one space each side is dropped', '`  x  `', [t(' x ', 'code')]],
    ['an unclosed backtick is text', 'a ` b', [t('a ` b')]],
    ['a backslash inside code is literal', '`a\\` b', [t('a\\', 'code'), t(' b')]],
    ['a backslash before a line end breaks it', '\\\na\\\nb', [{ type: 'hardBreak' }, t('a'), { type: 'hardBreak' }, t('b')]],
    ['marks around code', '**`k`**', [t('k', 'code')]],
    ['a link', '[site](https://x.org/a\\(1\\))', [t('site', { type: 'link', attrs: { href: 'https://x.org/a(1)' } })]],
    ['a link in angle brackets', '[s](<https://x.org/a b>)', [t('s', { type: 'link', attrs: { href: 'https://x.org/a b' } })]],
    ['marks inside a link', '[**b** c](mailto:a@b.c)', [t('b', { type: 'link', attrs: { href: 'mailto:a@b.c' } }, 'bold'), t(' c', { type: 'link', attrs: { href: 'mailto:a@b.c' } })]],
    ['a link the page may not follow keeps its text', '[run](javascript:alert(1))', [t('run')]],
    ['brackets without a destination are text', '[a] b', [t('[a] b')]],
    ['a page reference', '[[Project x]]', [{ type: 'pageRef', attrs: { targetId: null, labelSnapshot: 'Project x' } }]],
    ['a mention label reads its escapes', '[[\\*a\\* \\]\\]b]]', [{ type: 'pageRef', attrs: { targetId: null, labelSnapshot: '*a* ]]b' } }]],
    ['punctuation inside a run with a letter outside is text, as CommonMark reads it', 'a**(x)**b', [t('a**(x)**b')]],
    ['a character reference outside lets the run act', 'pric&#101;**($5)**&#110;ow', [t('price'), t('($5)', 'bold'), t('now')]],
    ['underscores, not inside a word', '_a_ __b__ snake_case_x', [t('a', 'italic'), t(' '), t('b', 'bold'), t(' snake_case_x')]],
    ['an underscore run after a closing asterisk run', '**a*b***_c_', [t('a', 'bold'), t('b', 'bold', 'italic'), t('c', 'italic')]],
    ['character references', '&amp; &lt;b&gt; &#32;x &#x1F600; &#0; &bogus; `&amp;`', [t('& <b>  x \u{1F600} \ufffd &bogus; '), t('&amp;', 'code')]],
    ['the empty comment is nothing', 'a<!-- -->b', [t('ab')]],
    [
      'an image never names a local file',
      '![My \\[pic\\]](../images/a%20b.png)',
      [{ type: 'localImage', attrs: { src: '../images/a%20b.png', alt: 'My [pic]', localPath: null, display: 'block' } }],
    ],
  ])('%s', (_name, md, nodes) => {
    expect(readInline(md)).toStrictEqual(nodes);
  });
});

describe('block reader', () => {
  it.each([
    ['an empty text', '', emptyDoc().content],
    ['front matter only', '---\nquorvel: 1\n---\n', emptyDoc().content],
    ['front matter is cut with the blank lines after it', '---\na: 1\n---\n\n\nhi\n', [p(t('hi'))]],
    ['no closing front-matter line keeps it all', '---\na: b', [{ type: 'horizontalRule' }, p(t('a: b'))]],
    ['Windows line ends', 'a\r\n\r\nb\r\n', [p(t('a')), p(t('b'))]],
    ['a paragraph runs to a blank line or a block', 'a\nb\n# h', [p(t('a b')), { type: 'heading', attrs: { level: 1 }, content: [t('h')] }]],
    ['heading levels are capped at 3', '#### four\n\n#', [{ type: 'heading', attrs: { level: 3 }, content: [t('four')] }, { type: 'heading', attrs: { level: 1 } }]],
    ['a hashtag is not a heading', '#tag', [p(t('#tag'))]],
    [
      'a closed heading is only a heading',
      '### Given #\n\n## 2026-03-02 — x ##\n\n# a \\#',
      [
        { type: 'heading', attrs: { level: 3 }, content: [t('Given')] },
        { type: 'heading', attrs: { level: 2 }, content: [t('2026-03-02 — x')] },
        { type: 'heading', attrs: { level: 1 }, content: [t('a #')] },
      ],
    ],
    ['a rule', 'a\n\n---\n\nb', [p(t('a')), { type: 'horizontalRule' }, p(t('b'))]],
    ['a code block', '```js\nx\n\ny\n```', [{ type: 'codeBlock', attrs: { language: 'js' }, content: [t('x\n\ny\n')] }]],
    ['an unclosed code block runs to the end', '```\nx', [{ type: 'codeBlock', attrs: { language: null }, content: [t('x\n')] }]],
    ['a backtick after the fence run makes the line text', '```js``` and\n```a `` b```', [p(t('js', 'code'), t(' and '), t('a `` b', 'code'))]],
    ['a fence with an info string does not close one', '```\ncode\n```python\nmore\n```', [{ type: 'codeBlock', attrs: { language: null }, content: [t('code\n```python\nmore\n')] }]],
    ['a longer fence holds a shorter one', '````\n```\n````\nafter', [{ type: 'codeBlock', attrs: { language: null }, content: [t('```\n')] }, p(t('after'))]],
    ['a day marker', '## 2026-03-02 — \\*go\\*\n\n## 2026-03-03', [{ type: 'dayMarker', attrs: { date: '2026-03-02', whatMatters: '*go*' } }, { type: 'dayMarker', attrs: { date: '2026-03-03', whatMatters: '' } }]],
    ['a blockquote reads its lines again', '> a\n>\n> - b\n\nc', [{ type: 'blockquote', content: [p(t('a')), { type: 'list', content: [li('bullet', false, p(t('b')))] }] }, p(t('c'))]],
    [
      'list markers',
      '- a\n- b\n- [ ] c\n- [x] d\n- [X] e\n7. f\n- [ ]\n-',
      [
        {
          type: 'list',
          content: [li('bullet', false, p(t('a'))), li('bullet', false, p(t('b'))), li('task', false, p(t('c'))), li('task', true, p(t('d'))), li('task', true, p(t('e'))), li('ordered', false, p(t('f'))), li('task', false, p()), li('bullet', false, p())],
        },
      ],
    ],
    [
      'item lines indented by the marker (a task box is text), blank lines inside an item',
      '- [ ] a\n  more\n\n  b\n\n not deep enough\n\n1. c\n   d',
      [{ type: 'list', content: [li('task', false, p(t('a more')), p(t('b')))] }, p(t('not deep enough')), { type: 'list', content: [li('ordered', false, p(t('c d')))] }],
    ],
    [
      'the other markers make a list of their own; an item title first in its item',
      '* [x] a\n1) b\n- **T**\n  c\n- [ ] **U**\n  <!-- -->\n- **not a title**',
      [
        { type: 'list', content: [li('task', true, p(t('a'))), li('ordered', false, p(t('b')))] },
        {
          type: 'list',
          content: [
            { type: 'listItem', attrs: { marker: 'bullet', checked: false, blockTitle: 'T' }, content: [p(t('c'))] },
            { type: 'listItem', attrs: { marker: 'task', checked: false, blockTitle: 'U' }, content: [p()] },
            li('bullet', false, p(t('not a title', 'bold'))),
          ],
        },
      ],
    ],
    // As CommonMark reads it: ten digits make no list marker, so the lines are text.
    ['ten digits are no list number', '1234567890. x\n1234567891.', [p(t('1234567890. x 1234567891.'))]],
    ['nine digits are', '999999999. x', [{ type: 'list', attrs: { start: 999999999 }, content: [li('ordered', false, p(t('x')))] }]],
    ['a numbered list keeps a start other than 1', '14. x\n15. y\n\n1) z', [{ type: 'list', attrs: { start: 14 }, content: [li('ordered', false, p(t('x'))), li('ordered', false, p(t('y')))] }, { type: 'list', content: [li('ordered', false, p(t('z')))] }]],
    ['two lists a blank line apart stay two', '- a\n\n* b', [{ type: 'list', content: [li('bullet', false, p(t('a')))] }, { type: 'list', content: [li('bullet', false, p(t('b')))] }]],
    ['a list item starting with a nested list gets a paragraph first', '- \n  - x', [{ type: 'list', content: [li('bullet', false, p(), { type: 'list', content: [li('bullet', false, p(t('x')))] })] }]],
    [
      'a table',
      '| h1 | h\\|2 |\n| --- | :-: |\n| **a** | `x\\|y` |\n|  | c \\\\\\| d |',
      [
        {
          type: 'table',
          content: [
            { type: 'tableRow', content: [{ type: 'tableHeader', content: [p(t('h1'))] }, { type: 'tableHeader', content: [p(t('h|2'))] }] },
            { type: 'tableRow', content: [{ type: 'tableCell', content: [p(t('a', 'bold'))] }, { type: 'tableCell', content: [p(t('x|y', 'code'))] }] },
            { type: 'tableRow', content: [{ type: 'tableCell', content: [p()] }, { type: 'tableCell', content: [p(t('c \\| d'))] }] },
          ],
        },
      ],
    ],
    ['an empty header row stands for none', '|  |\n| --- |\n| a |', [{ type: 'table', content: [{ type: 'tableRow', content: [{ type: 'tableCell', content: [p(t('a'))] }] }] }]],
    ['a pipe line without a separator is a paragraph', '| a |\nb', [p(t('| a | b'))]],
    [
      'q&a pairs, an unanswered one included',
      '**Q:** why\nnot\n\n**A:** so\n\n**Q:** and?\n\n**Q:**\n**A:**',
      [
        {
          type: 'qaBlock',
          content: [
            { type: 'qaPair', content: [p(t('why not')), p(t('so'))] },
            { type: 'qaPair', content: [p(t('and?')), p()] },
            { type: 'qaPair', content: [p(), p()] },
          ],
        },
      ],
    ],
  ])('%s', (_name, md, content) => {
    expect(read(md)).toStrictEqual(content);
  });
});

// Markdown as people paste it, read as CommonMark and GFM read it.
describe('pasted markdown', () => {
  const th = (text: string) => ({ type: 'tableHeader', content: [text ? p(t(text)) : p()] });
  const td = (text: string) => ({ type: 'tableCell', content: [text ? p(t(text)) : p()] });
  const tr = (...cells: NodeJSON[]) => ({ type: 'tableRow', content: cells });
  const ab12 = [{ type: 'table', content: [tr(th('a'), th('b')), tr(td('1'), td('2'))] }];
  const code = (text: string, language: string | null = null) => ({ type: 'codeBlock', attrs: { language }, content: [t(text)] });
  const list = (...items: NodeJSON[]) => ({ type: 'list', content: items });
  const link = { type: 'link', attrs: { href: 'https://x.y/' } };
  it.each([
    ['a table without outer pipes', 'a | b\n--|--\n1 | 2', ab12],
    ['a compact table', '|a|b|\n|-|-|\n|1|2|', ab12],
    ['ragged rows are padded or cut to the header', '| a | b |\n| --- | --- |\n| 1 |\n| 1 | 2 | 3 |', [{ type: 'table', content: [tr(th('a'), th('b')), tr(td('1'), td('')), tr(td('1'), td('2'))] }]],
    ['a table row runs on without pipes, to a blank line', '| a | b |\n| - | - |\n| 1 | 2 |\nx\n\ny', [{ type: 'table', content: [tr(th('a'), th('b')), tr(td('1'), td('2')), tr(td('x'), td(''))] }, p(t('y'))]],
    ['header and delimiter cells must agree', '| a | b |\n| --- |\n| c |', [p(t('| a | b | | --- | | c |'))]],
    ['plus bullets', '+ a\n+ b', [list(li('bullet', false, p(t('a'))), li('bullet', false, p(t('b'))))]],
    ['nesting by four spaces', '- a\n    - b\n        - c\n1) d\n    1) e', [
      list(li('bullet', false, p(t('a')), list(li('bullet', false, p(t('b')), list(li('bullet', false, p(t('c')))))))),
      { type: 'list', content: [li('ordered', false, p(t('d')), list(li('ordered', false, p(t('e')))))] },
    ]],
    ['a loose list keeps its items and their second paragraphs', '1) a\n\n   b\n\n2) c\n\n- d\n\n  e\n- f', [
      { type: 'list', content: [li('ordered', false, p(t('a')), p(t('b'))), li('ordered', false, p(t('c')))] },
      list(li('bullet', false, p(t('d')), p(t('e'))), li('bullet', false, p(t('f')))),
    ]],
    ['a line that goes on with an item\'s text', '- a\nb\n- c', [list(li('bullet', false, p(t('a b'))), li('bullet', false, p(t('c'))))]],
    ['a tilde fence holds a backtick fence line', '~~~\nx\n```\ny\n~~~', [code('x\n```\ny\n')]],
    ['an indented fence loses its indent from its lines', '  ```\n  x\n    y\n  ```', [code('x\n  y\n')]],
    ['indented code', 'para\n    not code\n\n    code\n\n      more\n\nafter', [p(t('para not code')), code('code\n\n  more\n'), p(t('after'))]],
    ['a fence inside a list item keeps its lines as code text', '- a\n\n  ```js\n  x\n\n  y\n  ```\n- b', [
      list(li('bullet', false, p(t('a')), p(t('x', 'code'), { type: 'hardBreak' }, { type: 'hardBreak' }, t('y', 'code'))), li('bullet', false, p(t('b')))),
    ]],
    ['linked code keeps its link', '[`code`](https://x.y/) and [a `b`](https://x.y/)', [p(t('code', link), t(' and '), t('a b', link))]],
    ['a link with a title', '[a](https://x.y/ "the title")', [p(t('a', link))]],
    ['addresses in angle brackets', '<https://x.y/> <me@x.y> <javascript:x>', [p(t('https://x.y/', link), t(' '), t('me@x.y', { type: 'link', attrs: { href: 'mailto:me@x.y' } }), t(' javascript:x'))]],
    ['a definition inside a quote, for a reference before it', '[a]\n\n> [a]: https://x.y/', [p(t('a', link)), { type: 'blockquote', content: [p()] }]],
    ['reference links and definitions over lines', '[a][r] [R] [b][]\n\n[r]:\n  https://x.y/\n  "title"\n[b]: <https://x.y/>', [p(t('a', link), t(' '), t('R', link), t(' '), t('b', link))]],
    [
      'a link into the folder export\'s files is the file attachment',
      'the report: [report \\(final\\).pdf](../../files/a1b2c3d4-report-final-.pdf) [x](../files/a/b)',
      [p(t('the report: '), { type: 'attachment', attrs: { kind: 'file', blob_hash: null, filename: 'report (final).pdf' } }, t(' x'))],
    ],
    ['a link text pairs its delimiters on its own, and holds no link', '*[a*](/x) [b [c](https://x.y/)](https://x.y/)', [p(t('*a* [b '), t('c', link), t('](https://x.y/)'))]],
    ['setext headings', 'Big\n===\n\nSmall\nline\n---', [{ type: 'heading', attrs: { level: 1 }, content: [t('Big')] }, { type: 'heading', attrs: { level: 2 }, content: [t('Small line')] }]],
    ['rules of other characters, and headings after spaces', '***\n - - -\n___\n  ## h ##', [{ type: 'horizontalRule' }, { type: 'horizontalRule' }, { type: 'horizontalRule' }, { type: 'heading', attrs: { level: 2 }, content: [t('h')] }]],
    ['a quote goes on with lines of its paragraph', '> a\nb\n\nc', [{ type: 'blockquote', content: [p(t('a b'))] }, p(t('c'))]],
    ['a bold line before text is the paragraph\'s, not a title', '**Note**\nthe text', [p(t('Note', 'bold'), t(' the text'))]],
  ])('%s', (_name, md, content) => {
    expect(read(md)).toStrictEqual(content);
  });
});

describe('block lines and pending attributes', () => {
  it.each([
    ['a block comment sets id, pin and state; kind is ignored', '<!-- quorvel block id=b1 kind=table pin=p1 -->\npara', [pa({ pinId: 'p1', blockId: 'b1' }, t('para'))]],
    ['the short pin comment', '<!-- quorvel:pin:p2 -->\npara', [pa({ pinId: 'p2' }, t('para'))]],
    ['attributes go to the next block only', '<!-- quorvel block id=b1 -->\na\n\nb', [pa({ blockId: 'b1' }, t('a')), p(t('b'))]],
    ['a day marker drops them', '<!-- quorvel block id=b1 -->\n## 2026-03-02\n\na', [{ type: 'dayMarker', attrs: { date: '2026-03-02', whatMatters: '' } }, p(t('a'))]],
    ['a rule drops them', '<!-- quorvel block id=b1 -->\n---\n\na', [{ type: 'horizontalRule' }, p(t('a'))]],
    ['a title before a block', '**My\\_title**\n> q', [{ type: 'blockquote', attrs: { blockTitle: 'My_title' }, content: [p(t('q'))] }]],
    ['a bold line before a blank line is a paragraph', '**bold**\n\nx', [p(t('bold', 'bold')), p(t('x'))]],
    [
      'a title before a list whose first item is empty or numbered from 14',
      '**A**\n-\n\n**B**\n14) x',
      [{ type: 'list', attrs: { blockTitle: 'A' }, content: [li('bullet', false, p())] }, { type: 'list', attrs: { start: 14, blockTitle: 'B' }, content: [li('ordered', false, p(t('x')))] }],
    ],
    ['a comment with a stray field is text', '<!-- quorvel block id=a b -->', [p(t('<!-- quorvel block id=a b -->'))]],
    [
      'a list takes its own comment; the pin comment after it is the first item\'s',
      '<!-- quorvel block id=L pin=pl -->\n<!-- quorvel:pin:pi -->\n**Item**\n- a\n<!-- quorvel:pin:pj -->\n- b',
      [
        {
          type: 'list',
          attrs: { pinId: 'pl', blockId: 'L' },
          content: [
            { type: 'listItem', attrs: { marker: 'bullet', checked: false, pinId: 'pi', blockTitle: 'Item' }, content: [p(t('a'))] },
            { type: 'listItem', attrs: { marker: 'bullet', checked: false, pinId: 'pj' }, content: [p(t('b'))] },
          ],
        },
      ],
    ],
  ])('%s', (_name, md, content) => {
    expect(read(md)).toStrictEqual(content);
  });

  it.each([
    ['a decision without a state stands', '', 'standing', undefined],
    ['a superseded decision', ' state=superseded at=2026-03-02T10:00:00.000Z', 'superseded', '2026-03-02T10:00:00.000Z'],
    ['an unknown state stands', ' state=maybe', 'standing', undefined],
  ])('%s', (_name, fields, state, at) => {
    const [node] = read(`<!-- quorvel block id=d1 kind=decision${fields} -->\n### Considered\nc\n\n### Chose\nd\n\n### Because\ne`)!;
    expect(node!.attrs).toStrictEqual({ blockId: 'd1', blockState: state, ...(at ? { blockStateAt: at } : {}) });
    expect(node!.content).toStrictEqual([p(t('c')), p(t('d')), p(t('e'))]);
  });

  it.each([
    ['an escaped arrow', '{"kind":"mindmap","source":{"central":"a --\\u003e b","branches":[]}}', { kind: 'mindmap', source: { central: 'a --> b', branches: [] } }],
    ['a missing kind and source', '{}', { kind: 'flowchart', source: null }],
    ['an unknown kind', '{"kind":"pie","source":{"x":1}}', { kind: 'flowchart', source: { x: 1 } }],
  ])('chart source: %s', (_name, json, attrs) => {
    const md = `<!-- quorvel block id=c1 kind=chart -->\n**Flow**\n<!-- quorvel:chart-source:${json} -->\n\`\`\`mermaid\nmindmap\n  x\n\`\`\`\n\nafter`;
    expect(read(md)).toStrictEqual([{ type: 'chart', attrs: { ...attrs, blockTitle: 'Flow', blockId: 'c1' } }, p(t('after'))]);
  });

  it('a chart source that does not parse leaves a code block', () => {
    expect(read('<!-- quorvel:chart-source:{oops -->\n```mermaid\nx\n```')).toStrictEqual([{ type: 'codeBlock', attrs: { language: 'mermaid' }, content: [t('x\n')] }]);
  });
});

describe('recipe and decision sections', () => {
  it.each([
    [
      'the last section is one block; the lines after it are the next blocks',
      '### Given\ng\n\n### Steps\n1. a\n2. b\n\n### Result\nr\n\nnext',
      [{ type: 'recipeBlock', content: [p(t('g')), { type: 'list', content: [li('ordered', false, p(t('a'))), li('ordered', false, p(t('b')))] }, p(t('r'))] }, p(t('next'))],
    ],
    [
      'a section holding a recipe of its own',
      '### Given\ng\n\n### Steps\n### Given\nx\n\n### Steps\ny\n\n### Result\nz\n\n### Result\nr',
      [{ type: 'recipeBlock', content: [p(t('g')), { type: 'recipeBlock', content: [p(t('x')), p(t('y')), p(t('z'))] }, p(t('r'))] }],
    ],
    ['an empty last section does not take the next block', '### Given\ng\n\n### Steps\ns\n\n### Result\n\nnext', [{ type: 'recipeBlock', content: [p(t('g')), p(t('s')), p()] }, p(t('next'))]],
    ['reading stops at a missing header', '### Given\ng\n\nnext', [{ type: 'recipeBlock', content: [p(t('g')), p(), p()] }, p(t('next'))]],
    [
      'a section block with its own comment',
      '### Considered\n<!-- quorvel block id=k1 kind=code -->\n```\nx\n```\n\n### Chose\n\n### Because\nb',
      [{ type: 'decisionBlock', attrs: { blockState: 'standing' }, content: [{ type: 'codeBlock', attrs: { language: null, blockId: 'k1' }, content: [t('x\n')] }, p(), p(t('b'))] }],
    ],
  ])('%s', (_name, md, content) => {
    expect(read(md)).toStrictEqual(content);
  });
});

describe('odd input', () => {
  const deep = '> '.repeat(5000) + 'x';
  it.each([
    ['a deep blockquote', deep],
    ['many brackets', '['.repeat(20000) + 'x' + ']'.repeat(3)],
    ['many delimiters', 'a* '.repeat(5000)],
    ['unclosed destinations', '[a]('.repeat(5000) + '![b](<'.repeat(5000)],
    ['many backticks', '`` ` '.repeat(5000)],
    ['a deep list', Array.from({ length: 300 }, (_v, i) => ' '.repeat(2 * i) + '- x').join('\n')],
    ['control characters', '\u0000\u0007 <!-- --> [[ ]] ![]('],
    // Each of these once took quadratic time over the run of spaces.
    ['long runs of spaces in headings, definitions, tables and paragraph ends', ['# a', '## a', '[a]: b', 'a |', '-|-', 'a'].map((l) => l + ' '.repeat(100000) + '#x').join('\n')],
    ['markers nested on one line', '- > '.repeat(20000) + 'x\ny'],
  ])('%s gives a valid document', (_name, md) => {
    expect(valid(readMarkdown(md))).toBe(true);
  });

  it('what is not text gives the empty document', () => {
    expect(readMarkdown(undefined as unknown as string)).toStrictEqual(emptyDoc());
  });

  it('everything the block reader makes fits the editor schema', () => {
    const md = [
      '# h', '> q', '- [x] t\n  ```\n  code in an item\n  ```', '| a |\n| --- |\n| b |', '### Given\n# not a paragraph\n\n### Steps\ns\n\n### Result\n> r',
      '### Considered\nc', '**Q:** q', '<!-- quorvel:chart-source:{} -->\n```mermaid\nx\n```', '## 2026-01-01 — m', '**`code` bold** and [l](https://a.b) [f.pdf](../files/x-f.pdf)', '- a\n  ~~~\n  code\n  ~~~',
    ].join('\n\n');
    expect(valid(readMarkdown(md))).toBe(true);
  });
});

describe('the clipboard codec', () => {
  it('copies a selection as Markdown without front matter and pastes it back', () => {
    const doc = { type: 'doc', content: [pa({ blockId: 'x1', pinId: 'p1' }, t('my_var', 'code'), t(' and '), t('b', 'bold'))] };
    const md = selectionMarkdown(doc);
    expect(md).toBe('`my_var` and **b**');
    expect(markdownPasteNodes(md)).toStrictEqual([p(t('my_var', 'code'), t(' and '), t('b', 'bold'))]);
  });

  it('a copied file attachment, empty task, item title and address paste back', () => {
    const file = { type: 'attachment', attrs: { kind: 'file', blob_hash: 'a1b2c3d4' + 'e'.repeat(56), filename: 'report (final).pdf' } };
    const doc = {
      type: 'doc',
      content: [
        p(t('the report: '), file),
        { type: 'list', content: [li('task', false, p()), { type: 'listItem', attrs: { marker: 'bullet', checked: false, blockTitle: 'Second title' }, content: [p(t('second me@example.com'))] }] },
      ],
    };
    const md = selectionMarkdown(doc);
    expect(md).toBe('the report: [report (final).pdf](../files/a1b2c3d4-report-final-.pdf)\n\n- [ ]\n- **Second title**\\\n  second me<!-- -->@example.com');
    expect(markdownPasteNodes(md)).toStrictEqual([
      p(t('the report: '), { type: 'attachment', attrs: { kind: 'file', blob_hash: null, filename: 'report (final).pdf' } }),
      { type: 'list', content: [li('task', false, p()), { type: 'listItem', attrs: { marker: 'bullet', checked: false, blockTitle: 'Second title' }, content: [p(t('second me@example.com'))] }] },
    ]);
  });
});
