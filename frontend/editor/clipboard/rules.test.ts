import { describe, expect, it } from 'vitest';
import { isImageFile } from '../files/rules';
import { MARKDOWN_FAILED, PASTE_TOO_LARGE, htmlTooDeep, looksLikeMarkdown, pastePlan, utf8Length, type PasteSummary } from './rules';
import { blockWrapperHtml, cleanWrapperNode, escapeWrapperAttr, parseWrapperJSON } from './wrapper';
import { isAssetUrl } from './write';

const ASSET = 'http://127.0.0.1:9/asset/';
const H = 'a'.repeat(64);

function summary(p: Partial<PasteSummary>): PasteSummary {
  return {
    types: [],
    files: [],
    itemCount: 0,
    plain: '',
    html: '',
    markdown: '',
    inShell: true,
    desktopOs: true,
    lastCopyPlain: null,
    ...p,
  };
}
const kinds = (p: Partial<PasteSummary>) => pastePlan(summary(p), isImageFile).map((s) => s.kind);

describe('paste plan', () => {
  it.each<[string, Partial<PasteSummary>, string[]]>([
    ['copied block first', { types: ['text/html'], html: '<div data-quorvel-block="{}">x</div>', plain: 'x' }, ['wrapper', 'html', 'default']],
    ['own copy before an image', { types: ['text/plain', 'Files'], plain: 'a\n\nb', lastCopyPlain: 'a\n\nb', files: [{ name: 'x.png', type: 'image/png', size: 3 }] }, ['lastCopy', 'image']],
    ['own copy only when the text matches', { types: ['text/plain'], plain: 'a', lastCopyPlain: 'b' }, ['default']],
    ['image file', { types: ['Files'], files: [{ name: 'a.txt', type: 'text/plain', size: 1 }, { name: 'b', type: 'image/png', size: 1 }], itemCount: 2 }, ['image']],
    ['empty paste in the shell reads the image', {}, ['readImage']],
    ['empty paste outside the shell', { inShell: false }, ['default']],
    ['empty paste on a phone system', { desktopOs: false }, ['default']],
    ['markdown type', { types: ['text/markdown', 'text/plain', 'text/html'], markdown: '# a', plain: 'a', html: '<h1>a</h1>' }, ['markdown', 'markdownFailedNotice', 'html', 'default']],
    ['blank markdown is skipped', { types: ['text/markdown', 'text/plain'], markdown: '  ', plain: '- a\n- b' }, ['markdown', 'markdownFailedNotice', 'default']],
    ['plain that looks like markdown', { types: ['text/plain'], plain: '- a\n- b' }, ['markdown', 'markdownFailedNotice', 'default']],
    ['plain markdown with html beside it goes as html', { types: ['text/plain', 'text/html'], plain: '- a\n- b', html: '<ul><li>a</li></ul>' }, ['html', 'default']],
    ['one dash line is plain text', { types: ['text/plain'], plain: '- a' }, ['default']],
  ])('%s', (_n, p, expected) => {
    expect(kinds(p)).toEqual(expected);
  });

  it('names the markdown text it tries', () => {
    expect(pastePlan(summary({ types: ['text/plain'], plain: '1. a\n2. b' }), isImageFile)[0]).toEqual({ kind: 'markdown', text: '1. a\n2. b' });
    expect(MARKDOWN_FAILED).toBe("couldn't parse as markdown. pasted as plain text.");
  });
});

describe('html nested too deep for the browser parser', () => {
  it.each([
    ['<div>'.repeat(401) + 'x' + '</div>'.repeat(401), true],
    ['<div>'.repeat(400) + 'x' + '</div>'.repeat(400), false],
    ['<p>a</p>'.repeat(5000) + '<br><img src=x>'.repeat(1000), false],
  ])('%#', (html, deep) => {
    expect(htmlTooDeep(html)).toBe(deep);
  });
  it('pastes such html as its text', () => {
    const html = '<div>'.repeat(1000) + 'a &amp; b<script>x</script>' + '</div>'.repeat(1000);
    expect(pastePlan(summary({ types: ['text/html'], html }), isImageFile)).toEqual([{ kind: 'plainText', text: 'a & b' }]);
  });
});

describe('looks like markdown', () => {
  it.each([
    ['```\ncode\n```', true],
    ['  - [ ] task', true],
    ['* [X] done', true],
    ['- a\n- b', true],
    ['1. a\n2. b', true],
    ['- one line', false],
    ['# title\n**bold** text', true],
    ['# title only', false],
    ['> quote\n- item', true],
    ['plain words', false],
    ['** not bold**\n# h', false],
    ['a | b\n--|--\n1 | 2', true],
    ['| a |\n| --- |', true],
    ['# Plan\n| a | b |\n| - | - |', true],
    ['~~~\ncode\n~~~', true],
    ['14) first\n15) second', true],
    ['# Plan\n\nThe first step.', true],
    ['**Note:** see [the docs](https://x.y/)', true],
    ['a | b | c', false],
    ['--- \nnot a table', false],
    ['see [1](2) and more', false],
  ])('%j → %s', (text, yes) => {
    expect(looksLikeMarkdown(text)).toBe(yes);
  });
});

describe('size limit', () => {
  it('counts UTF-8 bytes', () => {
    expect(utf8Length('aé€😀')).toBe(1 + 2 + 3 + 4);
  });
  it.each([
    ['plain', { plain: 'x'.repeat(4 * 1024 * 1024 + 1) }],
    ['html', { html: '<p>' + 'x'.repeat(4 * 1024 * 1024) + '</p>' }],
    ['markdown', { markdown: '# ' + '€'.repeat(1500000) }],
  ])('refuses %s over 4 MiB before anything else', (_n, p) => {
    expect(pastePlan(summary({ types: ['text/plain'], lastCopyPlain: (p as { plain?: string }).plain ?? null, ...p }), isImageFile)).toEqual([
      { kind: 'refuse', message: PASTE_TOO_LARGE },
    ]);
  });
  it('takes exactly 4 MiB', () => {
    expect(kinds({ types: ['text/plain'], plain: 'x'.repeat(4 * 1024 * 1024) })).toEqual(['default']);
  });
});

describe('block wrapper', () => {
  const clean = (v: unknown) => cleanWrapperNode(v, { isAssetUrl: (s) => isAssetUrl(s, ASSET) });

  it('round-trips through its attribute escapes', () => {
    const node = { type: 'paragraph', content: [{ type: 'text', text: 'a "b" <c> & d' }] };
    const html = blockWrapperHtml(node, '<p>x</p>');
    const attr = /data-quorvel-block="([^"]*)"/.exec(html)![1]!;
    expect(attr).toBe(escapeWrapperAttr(JSON.stringify(node)));
    const decoded = attr.replace(/&quot;/g, '"').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');
    expect(parseWrapperJSON(decoded)).toEqual(node);
    expect(parseWrapperJSON('{broken')).toBeNull();
  });

  it('strips pin and block ids, keeping a pinRef target', () => {
    const got = clean({
      type: 'decisionBlock',
      attrs: { blockId: 'abc', pinId: 'p1', blockState: 'standing' },
      content: [
        { type: 'paragraph', attrs: { blockId: 'x', pinId: 'p2' }, content: [{ type: 'pinRef', attrs: { pinId: 'p9', labelSnapshot: 'l' } }] },
      ],
    });
    expect(got).toEqual({
      type: 'decisionBlock',
      attrs: { blockState: 'standing' },
      content: [{ type: 'paragraph', content: [{ type: 'pinRef', attrs: { pinId: 'p9', labelSnapshot: 'l' } }] }],
    });
  });

  // Hostile wrappers: what survives.
  it.each<[string, unknown, unknown]>([
    ['not a wrapper type', { type: 'doc', content: [] }, null],
    ['unknown type', { type: 'script' }, null],
    ['attachment with a climbing hash', { type: 'attachment', attrs: { kind: 'file', blob_hash: '../../x', filename: 'x' } }, null],
    ['attachment with an upper-case hash', { type: 'attachment', attrs: { blob_hash: H.toUpperCase() } }, null],
    ['attachment with a good hash', { type: 'attachment', attrs: { kind: 'image', blob_hash: H, filename: 'a.png', localPath: '/etc/passwd' } }, { type: 'attachment', attrs: { kind: 'image', blob_hash: H, filename: 'a.png', localPath: '/etc/passwd' } }],
    [
      'local image at a private path',
      { type: 'localImage', attrs: { src: 'file:///home/u/.ssh/id_rsa', localPath: '/home/u/.ssh/id_rsa', alt: 'key' } },
      { type: 'paragraph', content: [{ type: 'text', text: 'key' }] },
    ],
    [
      'local image from the asset URL keeps no path',
      { type: 'localImage', attrs: { src: ASSET + 'images%2Fa.png', localPath: '/home/u/.ssh/id_rsa', alt: 'a' } },
      { type: 'localImage', attrs: { src: ASSET + 'images%2Fa.png', localPath: null, alt: 'a' } },
    ],
    ['local image climbing out of the asset folders', { type: 'localImage', attrs: { src: ASSET + '..%2F..%2Fetc%2Fpasswd', alt: '' } }, null],
    [
      'remote and data images inside a paragraph leave their alt',
      {
        type: 'paragraph',
        content: [
          { type: 'localImage', attrs: { src: 'https://track.example/p.gif', alt: 'pixel' } },
          { type: 'localImage', attrs: { src: 'data:image/png;base64,AAAA', alt: '' } },
        ],
      },
      { type: 'paragraph', content: [{ type: 'text', text: 'pixel' }] },
    ],
    [
      'javascript, data and vbscript links lose the mark, keep the text',
      {
        type: 'paragraph',
        content: [
          { type: 'text', text: 'a', marks: [{ type: 'link', attrs: { href: 'javascript:alert(1)' } }] },
          { type: 'text', text: 'b', marks: [{ type: 'link', attrs: { href: 'data:text/html,<script>x</script>' } }, { type: 'bold' }] },
          { type: 'text', text: 'c', marks: [{ type: 'link', attrs: { href: ' VBScript:msgbox' } }] },
          { type: 'text', text: 'd', marks: [{ type: 'link', attrs: { href: 'https://ok.example/', onclick: 'x', title: 't' } }, { type: 'evil' }] },
        ],
      },
      {
        type: 'paragraph',
        content: [
          { type: 'text', text: 'a' },
          { type: 'text', text: 'b', marks: [{ type: 'bold' }] },
          { type: 'text', text: 'c' },
          { type: 'text', text: 'd', marks: [{ type: 'link', attrs: { href: 'https://ok.example/', title: 't' } }] },
        ],
      },
    ],
  ])('%s', (_n, input, expected) => {
    expect(clean(input)).toEqual(expected);
  });

  it('refuses a wrapper nested deeper than anything the page writes', () => {
    let node: Record<string, unknown> = { type: 'paragraph', content: [{ type: 'text', text: 'x' }] };
    for (let i = 0; i < 100000; i++) node = { type: 'blockquote', content: [node] };
    expect(clean(node)).toBeNull();
  });
});
