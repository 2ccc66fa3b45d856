// Hostile pastes, in one table: what each keeps when it comes through the
// pure paths (the paste plan, a copied block's JSON or a Markdown paste's
// nodes cleaned against the page schema, and the link rule every href
// passes). The HTML reduction itself runs in chromium (the editor core's
// paste table), where there is a real parser.
import { describe, expect, it } from 'vitest';
import { editorSchema } from '../schema/extensions';
import { safeHref } from '../schema/links';
import { isImageFile } from '../files/rules';
import { PASTE_TOO_LARGE, pastePlan, type PasteSummary } from './rules';
import { cleanPastedNode, cleanWrapperNode } from './wrapper';
import { isAssetUrl } from './write';

const ASSET = 'http://127.0.0.1:9/asset/';
const H = 'c'.repeat(64);
const schema = editorSchema();
const opts = { isAssetUrl: (s: string) => isAssetUrl(s, ASSET), schema };

const text = (t: string, marks?: unknown[]) => ({ type: 'text', text: t, ...(marks ? { marks } : {}) });
const p = (...content: unknown[]) => ({ type: 'paragraph', content });
const link = (href: string) => ({ type: 'link', attrs: { href } });

function summary(x: Partial<PasteSummary>): PasteSummary {
  return { types: ['text/plain'], files: [], itemCount: 0, plain: '', html: '', markdown: '', inShell: true, desktopOs: true, lastCopyPlain: null, ...x };
}

type Row =
  | { via: 'href'; input: string; keeps: string | null }
  | { via: 'wrapper' | 'markdown'; input: unknown; keeps: unknown }
  | { via: 'plan'; input: Partial<PasteSummary>; keeps: unknown };

const rows: [string, Row][] = [
  // links: only http, https, mailto and quorvel, however the scheme is spelt
  ['javascript link', { via: 'href', input: 'javascript:alert(1)', keeps: null }],
  ['javascript link in capitals', { via: 'href', input: 'JavaScript:alert(1)', keeps: null }],
  ['javascript link split by a tab and a newline', { via: 'href', input: 'java\tscr\nipt:alert(1)', keeps: null }],
  ['javascript link behind a NUL and blanks', { via: 'href', input: ' \u0000javascript:alert(1)', keeps: null }],
  ['vbscript link', { via: 'href', input: 'vbscript:msgbox', keeps: null }],
  ['data link', { via: 'href', input: 'data:text/html,<script>alert(1)</script>', keeps: null }],
  ['file link', { via: 'href', input: 'file:///home/u/.ssh/id_rsa', keeps: null }],
  ['scheme-relative link', { via: 'href', input: '//track.example/x', keeps: null }],
  ['entity-spelt scheme (never decoded here)', { via: 'href', input: 'javascript&#58;alert(1)', keeps: null }],
  ['https link', { via: 'href', input: ' HTTPS://ok.example/a ', keeps: 'HTTPS://ok.example/a' }],
  ['mailto link', { via: 'href', input: 'mailto:a@b.example', keeps: 'mailto:a@b.example' }],
  ['own page link', { via: 'href', input: 'quorvel://page/p1', keeps: 'quorvel://page/p1' }],
  // copied blocks: built through the schema, types checked
  ['script node', { via: 'wrapper', input: { type: 'script', content: [text('x')] }, keeps: null }],
  ['a whole document', { via: 'wrapper', input: { type: 'doc', content: [p(text('x'))] }, keeps: null }],
  [
    'event and style attributes on a paragraph',
    { via: 'wrapper', input: { type: 'paragraph', attrs: { onclick: 'alert(1)', style: 'position:fixed', textAlign: 'left' }, content: [text('t')] }, keeps: p(text('t')) },
  ],
  [
    'bad links keep their text, a good one keeps only href and title',
    {
      via: 'wrapper',
      input: p(text('a', [link('javascript:x')]), text('b', [{ type: 'link', attrs: { href: 'https://ok.example/', onclick: 'x', target: '_top', title: 't' } }, { type: 'script' }])),
      keeps: p(text('a'), text('b', [{ type: 'link', attrs: { href: 'https://ok.example/', title: 't' } }])),
    },
  ],
  [
    'remote, data and file images leave their alt',
    {
      via: 'wrapper',
      input: p(
        { type: 'localImage', attrs: { src: 'https://track.example/p.gif', alt: 'pixel' } },
        { type: 'localImage', attrs: { src: 'data:image/svg+xml,<svg onload=alert(1)>', alt: '' } },
        { type: 'localImage', attrs: { src: 'file:///home/u/.ssh/id_rsa', localPath: '/home/u/.ssh/id_rsa', alt: ' key ' } },
      ),
      keeps: p(text('pixel'), text('key')),
    },
  ],
  [
    'an image of this app keeps no path',
    {
      via: 'wrapper',
      input: { type: 'localImage', attrs: { src: ASSET + 'images%2Fa.png', localPath: '/home/u/.ssh/id_rsa', alt: 'a' } },
      keeps: { type: 'localImage', attrs: { src: ASSET + 'images%2Fa.png', localPath: null, alt: 'a' } },
    },
  ],
  ['an asset URL climbing out of its folders', { via: 'wrapper', input: { type: 'localImage', attrs: { src: ASSET + '..%2F..%2Fetc%2Fpasswd', alt: '' } }, keeps: null }],
  ['attachment hash climbing folders', { via: 'wrapper', input: { type: 'attachment', attrs: { kind: 'file', blob_hash: '../../x', filename: 'x' } }, keeps: null }],
  ['attachment hash in capitals', { via: 'wrapper', input: { type: 'attachment', attrs: { kind: 'file', blob_hash: H.toUpperCase() } }, keeps: null }],
  [
    'attachment keeps no path and no wrongly typed attribute',
    {
      via: 'wrapper',
      input: { type: 'attachment', attrs: { kind: 'exe', blob_hash: H, filename: 'a.pdf', localPath: '/etc/passwd', size_bytes: '9e9', sync: 'yes', pinId: 'p1', blockId: 'b1' } },
      keeps: { type: 'attachment', attrs: { kind: 'file', blob_hash: H, filename: 'a.pdf' } },
    },
  ],
  // a Markdown paste's nodes pass the same cleaning
  ['markdown link to javascript', { via: 'markdown', input: p(text('m', [link('javascript:x')])), keeps: p(text('m')) }],
  [
    "markdown link into an export's files: the file by its name, no hash",
    { via: 'markdown', input: p({ type: 'attachment', attrs: { kind: 'file', blob_hash: null, filename: 'a.pdf' } }), keeps: p({ type: 'attachment', attrs: { kind: 'file', blob_hash: null, filename: 'a.pdf' } }) },
  ],
  ['an image attachment without a hash', { via: 'markdown', input: p({ type: 'attachment', attrs: { kind: 'image', filename: 'a.png' } }), keeps: { type: 'paragraph' } }],
  ['markdown image from the web', { via: 'markdown', input: p({ type: 'localImage', attrs: { src: 'https://track.example/p.gif', alt: 'px' } }), keeps: p(text('px')) }],
  // the plan: sizes and depths that would hold the page
  ['5 MiB of text', { via: 'plan', input: { plain: 'x'.repeat(5 * 1024 * 1024) }, keeps: [{ kind: 'refuse', message: PASTE_TOO_LARGE }] }],
  ['5 MiB of html', { via: 'plan', input: { types: ['text/html'], html: '<b>' + 'x'.repeat(5 * 1024 * 1024) + '</b>' }, keeps: [{ kind: 'refuse', message: PASTE_TOO_LARGE }] }],
  [
    'html deeper than the parser takes, with a script inside',
    { via: 'plan', input: { types: ['text/html'], html: '<div>'.repeat(100000) + 'ok<script>alert(1)</script><img src=x onerror=alert(2)>' + '</div>'.repeat(100000) }, keeps: [{ kind: 'plainText', text: 'ok' }] },
  ],
];

describe('hostile pastes', () => {
  it.each(rows)('%s', (_name, row) => {
    let got: unknown;
    if (row.via === 'href') got = safeHref(row.input);
    else if (row.via === 'wrapper') got = cleanWrapperNode(row.input, opts);
    else if (row.via === 'markdown') got = cleanPastedNode(row.input, opts);
    else got = pastePlan(summary(row.input as Partial<PasteSummary>), isImageFile);
    expect(got).toEqual(row.keeps);
  });
});
