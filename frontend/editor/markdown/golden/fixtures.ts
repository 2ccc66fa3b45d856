// Page documents covering every node kind, with the front-matter data of
// their page files. The golden files beside this one are what the writer
// makes of them.
import type { NodeJSON } from '../../schema/json';
import type { MdPage, MdPin, MdTrail } from '../index';

const t = (text: string, ...marks: (string | { type: string; attrs?: Record<string, unknown> })[]): NodeJSON => ({
  type: 'text',
  text,
  ...(marks.length ? { marks: marks.map((m) => (typeof m === 'string' ? { type: m } : m)) } : {}),
});
const p = (...content: NodeJSON[]): NodeJSON => ({ type: 'paragraph', ...(content.length ? { content } : {}) });
const pa = (attrs: Record<string, unknown>, ...content: NodeJSON[]): NodeJSON => ({ type: 'paragraph', attrs, ...(content.length ? { content } : {}) });
const item = (marker: string, checked: boolean, ...content: NodeJSON[]): NodeJSON => ({ type: 'listItem', attrs: { marker, checked }, content });
const list = (attrs: Record<string, unknown>, ...items: NodeJSON[]): NodeJSON => ({ type: 'list', attrs, content: items });
const cell = (type: 'tableHeader' | 'tableCell', ...content: NodeJSON[]): NodeJSON => ({ type, content: [p(...content)] });
const row = (...cells: NodeJSON[]): NodeJSON => ({ type: 'tableRow', content: cells });
const link = (href: string) => ({ type: 'link', attrs: { href } });

export interface GoldenCase {
  name: string;
  page: MdPage;
  trail: MdTrail | null;
  displayPath: string | null;
  pins: MdPin[];
  depth: number;
}

const times = { created_at: '2026-03-02T08:15:00.000+00:00', updated_at: '2026-03-02T09:00:00.000+00:00' };
const work: MdTrail = { id: 'a1b2c3d4-0000-4000-8000-000000000001', name: 'Work / Life', mode: 'discrete', parent_id: null, created_at: '2026-01-01T00:00:00+00:00' };
const sub: MdTrail = { id: 'a1b2c3d4-0000-4000-8000-000000000002', name: 'Launch: "v2"', mode: 'continuous', parent_id: work.id, created_at: '2026-01-02T00:00:00+00:00' };

const HASH = 'a1b2c3d4' + '0'.repeat(56);

export const GOLDEN: GoldenCase[] = [
  {
    name: 'bare',
    page: { id: 'p-bare', date: '2026-03-01', page_number: 1, content_json: { type: 'doc', content: [p()] }, ...times },
    trail: null,
    displayPath: null,
    pins: [],
    depth: 1,
  },
  {
    name: 'text',
    page: {
      id: 'p-text',
      date: '2026-03-02',
      page_number: 2,
      what_matters_now: 'fix bug #12',
      content_json: {
        type: 'doc',
        content: [
          { type: 'heading', attrs: { level: 1 }, content: [t('Plan # for '), t('today', 'italic')] },
          { type: 'heading', attrs: { level: 2 }, content: [t('Second')] },
          { type: 'heading', attrs: { level: 3 }, content: [t('Third')] },
          { type: 'heading', attrs: { level: 3 }, content: [t('Given')] },
          p(t('plain, '), t('bold', 'bold'), t(' and '), t('both', 'bold', 'italic'), t(' then '), t('gone', 'strike'), t(', '), t('under', 'underline'), t(' and '), t('a link', link('https://example.com/a_(b)'))),
          p(t('code '), t('my_var `x`', 'code'), t(' and '), t('`', 'code'), t(' end')),
          p(t('# not a heading'), { type: 'hardBreak' }, t('- not a list'), { type: 'hardBreak' }, t('1. not ordered'), { type: 'hardBreak' }, t('+ = | ~ & * _ [x] <b> {c} \\ done')),
          p(t('2026. was a year')),
          p(t('= underline')),
          p(t('see '), { type: 'pageRef', attrs: { targetId: 'p-bare', labelSnapshot: 'Project x' } }, t(' and '), { type: 'pinRef', attrs: { pinId: 'pin-1', labelSnapshot: 'a pin' } }),
          { type: 'horizontalRule' },
          p(t('after the rule')),
        ],
      },
      ...times,
    },
    trail: work,
    displayPath: 'Work / Life',
    pins: [],
    depth: 1,
  },
  {
    name: 'blocks',
    page: {
      id: 'p-blocks',
      date: '2026-03-02',
      page_number: 3,
      what_matters_now: 'True',
      content_json: {
        type: 'doc',
        content: [
          { type: 'blockquote', attrs: { blockId: 'bq0000000001', blockTitle: 'Quoted' }, content: [p(t('first')), p(t('second'))] },
          list(
            { blockId: 'ls0000000001' },
            item('bullet', false, p(t('one'))),
            item('bullet', false, p(t('two')), list({}, item('ordered', false, p(t('inner a'))), item('ordered', false, p(t('inner b'))))),
          ),
          list({ blockId: 'ls0000000002' }, item('task', true, p(t('done'))), item('task', false, p(t('open'))), item('task', false, p())),
          list({ blockId: 'ls0000000003' }, item('ordered', false, p(t('a'))), item('ordered', false, p(t('b'))), item('bullet', false, p(t('c'))), item('ordered', false, p(t('d')))),
          list({ blockId: 'ls0000000004', pinId: 'pin-list' }, { ...item('bullet', false, p(t('pinned item'))), attrs: { marker: 'bullet', checked: false, pinId: 'pin-item' } }, item('bullet', false, p(t('plain item')))),
          { type: 'codeBlock', attrs: { blockId: 'cb0000000001', language: ' ts ', blockTitle: 'Snippet' }, content: [t('const a = 1;\n```\nstill code')] },
          {
            type: 'table',
            attrs: { blockId: 'tb0000000001' },
            content: [row(cell('tableHeader', t('name')), cell('tableHeader', t('value'))), row(cell('tableCell', t('a | b')), cell('tableCell', t('2', 'bold'))), row(cell('tableCell'), cell('tableCell', t('`x|y`', 'code')))],
          },
          { type: 'table', attrs: { blockId: 'tb0000000002' }, content: [row(cell('tableCell', t('no')), cell('tableCell', t('header')))] },
          pa({ blockId: 'pp0000000001', pinId: 'pin-para' }, t('a pinned paragraph')),
          pa({ blockId: 'pp0000000002', pinId: 'pin-elsewhere' }, t('pin not listed')),
        ],
      },
      ...times,
    },
    trail: work,
    displayPath: 'Work / Life',
    pins: [
      { id: 'pin-para', source_page_id: 'p-blocks', object_type: 'paragraph', title: 'key: thought', position: 1, auto_insert: 1, lineage_id: work.id, content: { type: 'doc', content: [p(t('a pinned paragraph'))] } },
      { id: 'pin-list', source_page_id: 'p-blocks', object_type: null, title: null, position: 0, auto_insert: false, content: '  indented note\nsecond line  ' },
      { id: 'pin-item', source_page_id: 'p-blocks', object_type: 'listItem', title: 'yes', position: 2, auto_insert: null, content: '' },
    ],
    depth: 1,
  },
  {
    name: 'kinds',
    page: {
      id: 'p-kinds',
      date: '2026-03-03',
      page_number: 1,
      what_matters_now: 'ship: the "release"\nthen rest',
      content_json: JSON.stringify({
        type: 'doc',
        content: [
          { type: 'dayMarker', attrs: { date: '2026-03-03', whatMatters: ' morning *focus* ' } },
          { type: 'dateSeparator', attrs: { date: '2026-03-03', pageId: 'x' } },
          { type: 'recipeBlock', attrs: { blockId: 'rc0000000001' }, content: [p(t('flour')), list({}, item('ordered', false, p(t('mix'))), item('ordered', false, p(t('bake')))), p(t('bread'))] },
          { type: 'decisionBlock', attrs: { blockId: 'dc0000000001', blockTitle: 'Stack' }, content: [p(t('two options')), p(t('the first')), p(t('it is simpler'))] },
          { type: 'decisionBlock', attrs: { blockId: 'dc0000000002', blockState: 'superseded', blockStateAt: '2026-03-03T10:00:00.000Z' }, content: [p(t('old')), p(), p()] },
          { type: 'qaBlock', attrs: { blockId: 'qa0000000001' }, content: [{ type: 'qaPair', content: [p(t('why?')), p(t('because'))] }, { type: 'qaPair', content: [p(t('and then?')), p()] }] },
          {
            type: 'chart',
            attrs: { blockId: 'ch0000000001', kind: 'flowchart', blockTitle: 'Flow', source: { direction: 'LR', nodes: [{ id: 'a', label: 'start --> end', shape: 'rect' }, { id: 'b', label: 'done', shape: 'rounded' }], edges: [{ from: 'a', to: 'b', label: '' }] } },
          },
          { type: 'chart', attrs: { blockId: 'ch0000000002', kind: 'mindmap', source: null } },
          p(t('image '), { type: 'attachment', attrs: { kind: 'image', blob_hash: HASH, filename: 'My Photo (1).png' } }, t(' and file '), { type: 'attachment', attrs: { kind: 'file', blob_hash: HASH, filename: 'notes.pdf' } }),
          p({ type: 'localImage', attrs: { src: 'asset://localhost/images/old%20shot.png', alt: 'old [shot]', localPath: '/data/images/old shot.png' } }),
          { type: 'unknownThing', content: [t('dropped')] },
        ],
      }),
      ...times,
    },
    trail: sub,
    displayPath: 'Work / Life › Launch: "v2"',
    pins: [],
    depth: 2,
  },
];
