import { describe, expect, it } from 'vitest';
import { parse as parseYaml } from 'yaml';
import { posix } from 'node:path';
import { pageMarkdown } from '../../editor/markdown';
import { collectImages, folderLayout, siblingNames, type ExportData, type ExportLineage, type ExportPage, type ExportPin, type ImageSource } from './layout';

const trail = (id: string, name: string, extra: Partial<ExportLineage> = {}): ExportLineage => ({
  id,
  name,
  mode: 'discrete',
  parent_id: null,
  created_at: '2024-01-01T00:00:00.000000Z',
  ...extra,
});

let serial = 0;
const page = (date: string, lineage: string | null, extra: Partial<ExportPage> = {}): ExportPage => {
  serial++;
  return {
    id: `page-${serial}`,
    date,
    page_number: 1,
    lineage_id: lineage,
    what_matters_now: null,
    content_json: null,
    created_at: `2024-06-01T00:00:${String(serial % 60).padStart(2, '0')}.000000Z`,
    updated_at: '2024-06-02T00:00:00.000000Z',
    ...extra,
  };
};

const data = (lineages: ExportLineage[], pages: ExportPage[], pins: ExportPin[] = []): ExportData => ({
  lineages,
  pages,
  pins,
  skipped_orphan_pin_count: 0,
});

const doc = (...content: unknown[]) => JSON.stringify({ type: 'doc', content });
const para = (...content: unknown[]) => ({ type: 'paragraph', content });
const blobImage = (hash: string, filename: string) => ({ type: 'attachment', attrs: { kind: 'image', blob_hash: hash, filename } });
const HASH_B = 'ffff0000'.padEnd(64, 'a');
const HASH_C = '11112222'.padEnd(64, 'b');
const localImage = (localPath: string | null) => ({ type: 'localImage', attrs: { localPath, src: 'x' } });

// Path, then the progress it carries ("" when none).
const tree = (d: ExportData) => folderLayout(d).files.map((f) => (f.progress === undefined ? f.path : `${f.path} @${f.progress}`));
const frontMatter = (text: string) => parseYaml(text.split('\n---\n')[0]!.replace(/^---\n/, '')) as Record<string, unknown>;
const fileAt = (d: ExportData, path: string) => {
  const f = folderLayout(d).files.find((x) => x.path === path);
  if (!f) throw new Error(`no file ${path}`);
  return f.text;
};

describe('folder layout', () => {
  const work = trail('aaaaaa11-0000', 'Work / Life');
  const cases: { name: string; data: ExportData; files: string[]; pageCount: number }[] = [
    {
      name: 'discrete pages of one date on a root trail, with the counter in parentheses',
      data: data([work], [page('2024-05-01', work.id), page('2024-05-01', work.id, { page_number: 2 }), page('2024-04-30', work.id)]),
      files: ['work-life/_trail.md', 'work-life/2024-04-30.md', 'work-life/2024-05-01.md', 'work-life/2024-05-01 (2).md @3'],
      pageCount: 3,
    },
    {
      name: 'a root trail named like a reserved folder takes its id prefix, ignoring case',
      data: data([trail('b1c2d3e4-x', 'images'), trail('f0e1d2c3-y', 'UNTRAILED')], [page('2024-05-01', 'b1c2d3e4-x'), page('2024-05-02', null)]),
      files: ['images__b1c2d3/_trail.md', 'images__b1c2d3/2024-05-01.md @1', 'untrailed__f0e1d2/_trail.md @1', 'untrailed/2024-05-02.md @2'],
      pageCount: 2,
    },
    {
      name: 'slug clashes take the id prefix, and a clash of prefixes then "-2"',
      data: data([trail('abcdef-1', 'Work Life'), trail('abcdef-2', 'work-life'), trail('123456-3', 'Plans')], []),
      files: ['work-life__abcdef/_trail.md @0', 'work-life__abcdef-2/_trail.md @0', 'plans/_trail.md @0'],
      pageCount: 0,
    },
    {
      name: 'a name with no slug uses the id prefix, which clashes with a slug ignoring case',
      data: data([trail('ABCDEF-1', '!!!'), trail('abcdef-2', 'abcdef')], []),
      files: ['ABCDEF__ABCDEF/_trail.md @0', 'abcdef__abcdef-2/_trail.md @0'],
      pageCount: 0,
    },
    {
      name: 'the same name under different parents does not clash; subtrails nest',
      data: data(
        [work, trail('home-1', 'Home'), trail('sub-1', 'Notes', { parent_id: work.id }), trail('sub-2', 'Notes', { parent_id: 'home-1' })],
        [page('2024-05-03', 'sub-1'), page('2024-05-04', 'sub-2')],
      ),
      files: ['work-life/_trail.md @0', 'home/_trail.md @0', 'work-life/notes/_trail.md', 'work-life/notes/2024-05-03.md @1', 'home/notes/_trail.md', 'home/notes/2024-05-04.md @2'],
      pageCount: 2,
    },
    {
      name: 'a trail whose parent is missing has no folder: it, its subtrails and their pages are skipped',
      data: data(
        [work, trail('orph-1', 'Lost', { parent_id: 'gone' }), trail('orph-2', 'Below', { parent_id: 'orph-1' })],
        [page('2024-05-01', 'orph-1'), page('2024-05-02', 'orph-2'), page('2024-05-03', work.id)],
      ),
      files: ['work-life/_trail.md', 'work-life/2024-05-03.md @1'],
      pageCount: 1,
    },
    {
      name: 'trails that are each other\'s parent are never reached',
      data: data([trail('loop-1', 'A', { parent_id: 'loop-2' }), trail('loop-2', 'B', { parent_id: 'loop-1' })], [page('2024-05-01', 'loop-1')]),
      files: [],
      pageCount: 0,
    },
    {
      name: 'a page whose trail is not in the list is not written',
      data: data([work], [page('2024-05-01', 'no-such-trail'), page('2024-05-01', null), page('2024-05-01', null, { page_number: 2 })]),
      files: ['work-life/_trail.md @0', 'untrailed/2024-05-01.md @1', 'untrailed/2024-05-01 (2).md @2'],
      pageCount: 2,
    },
  ];
  it.each(cases)('$name', ({ data: d, files, pageCount }) => {
    expect(tree(d)).toEqual(files);
    expect(folderLayout(d).pageCount).toBe(pageCount);
  });

  it('a continuous trail writes its canonical page as _doc.md and every other page beside it', () => {
    const flow = trail('cont-1', 'Flow', { mode: 'continuous' });
    // The canonical page is the one created first, not the earliest date.
    const canonical = page('2024-03-10', flow.id, { created_at: '2024-01-01T00:00:00.000000Z' });
    const moved = [
      page('2024-03-01', flow.id, { created_at: '2024-02-01T00:00:00.000000Z' }),
      page('2024-03-10', flow.id, { page_number: 2, created_at: '2024-02-02T00:00:00.000000Z' }),
      page('2024-03-10', flow.id, { page_number: 3, created_at: '2024-02-03T00:00:00.000000Z' }),
    ];
    const d = data([flow], [moved[0]!, canonical, moved[1]!, moved[2]!]);
    expect(tree(d)).toEqual(['flow/_trail.md', 'flow/_doc.md', 'flow/2024-03-01.md', 'flow/2024-03-10.md', 'flow/2024-03-10 (2).md @4']);
    expect(folderLayout(d).pageCount).toBe(4);
    expect(frontMatter(fileAt(d, 'flow/_doc.md')).page_id).toBe(canonical.id);
    expect(frontMatter(fileAt(d, 'flow/2024-03-10 (2).md')).page_id).toBe(moved[2]!.id);
  });

  it('a page file knows its trail, its path of names and its own pins in position order', () => {
    const sub = trail('sub-1', 'Notes', { parent_id: work.id });
    const p = page('2024-05-03', sub.id, { what_matters_now: 'ship it' });
    const other = page('2024-05-04', sub.id);
    const pin = (id: string, position: number, source: string): ExportPin => ({
      id, lineage_id: null, source_page_id: source, object_type: 'notes', title: id, content: 'text', position, auto_insert: false,
    });
    const d = data([work, sub], [p, other], [pin('pin-late', 5, p.id), pin('pin-other', 1, other.id), pin('pin-early', 2, p.id)]);
    const fm = frontMatter(fileAt(d, 'work-life/notes/2024-05-03.md'));
    expect(fm.lineage_id).toBe(sub.id);
    expect(fm.lineage_path).toBe('Work / Life › Notes');
    expect(fm.focus).toBe('ship it');
    expect((fm.pins as { id: string }[]).map((x) => x.id)).toEqual(['pin-early', 'pin-late']);
    const untrailed = frontMatter(fileAt(data([], [page('2024-05-05', null)]), 'untrailed/2024-05-05.md'));
    expect(untrailed.lineage_id).toBeUndefined();
    expect(untrailed.pins).toBeUndefined();
  });

  it('image links climb one folder per level to the export root', () => {
    const sub = trail('sub-1', 'Notes', { parent_id: work.id });
    const content = doc(para(blobImage('a1b2c3d4'.padEnd(64, 'e'), 'My Photo (1).png')));
    const d = data([work, sub], [page('2024-05-01', work.id, { content_json: content }), page('2024-05-02', sub.id, { content_json: content }), page('2024-05-03', null, { content_json: content })]);
    const links = (path: string) => [...fileAt(d, path).matchAll(/\]\(([^)]*)\)/g)].map((m) => m[1]);
    expect(links('work-life/2024-05-01.md')).toEqual(['../images/a1b2c3d4-My-Photo-1-.png']);
    expect(links('work-life/notes/2024-05-02.md')).toEqual(['../../images/a1b2c3d4-My-Photo-1-.png']);
    expect(links('untrailed/2024-05-03.md')).toEqual(['../images/a1b2c3d4-My-Photo-1-.png']);
  });

  it('images come from every written page at any depth, first source per name, in order seen', () => {
    const nested = doc(
      { type: 'bulletList', content: [{ type: 'listItem', content: [para(localImage('/data/images/one.png'))] }] },
      para(blobImage(HASH_B, 'b.png'), localImage(null), { type: 'attachment', attrs: { kind: 'file', blob_hash: 'eeee', filename: 'x.pdf' } }),
    );
    const again = doc(para(localImage('/elsewhere/one.png'), blobImage(HASH_C, ''), { type: 'attachment', attrs: { kind: 'image', blob_hash: null } }));
    const d = data([trail('orph', 'Lost', { parent_id: 'gone' })], [
      page('2024-05-01', null, { content_json: nested }),
      page('2024-05-02', null, { content_json: again }),
      page('2024-05-03', 'orph', { content_json: doc(para(localImage('/data/images/hidden.png'))) }),
    ]);
    expect([...folderLayout(d).images]).toEqual([
      ['one.png', { kind: 'path', path: '/data/images/one.png' }],
      ['ffff0000-b.png', { kind: 'blob', blobHash: HASH_B }],
      ['11112222-image', { kind: 'blob', blobHash: HASH_C }],
    ]);
  });

  it('content that is not a document adds no image and still writes its page', () => {
    const images = new Map<string, ImageSource>();
    for (const c of ['not json', '42', null, { type: 'localImage', attrs: { localPath: '/a/solo.png' } }, JSON.stringify(localImage('/a/str.png'))]) collectImages(c, images);
    expect([...images.keys()]).toEqual(['solo.png', 'str.png']);
    expect(tree(data([], [page('2024-05-01', null, { content_json: 'not json' })]))).toEqual(['untrailed/2024-05-01.md @1']);
  });
});

describe('folder names keep every script', () => {
  it.each([
    { name: '日本語', folder: '日本語' },
    { name: 'Café', folder: 'café' },
    { name: 'Мой дневник', folder: 'мой-дневник' },
    // Windows keeps these for devices, and "files" holds the attachments.
    { name: 'CON', folder: 'con__c0ffee' },
    { name: 'nul', folder: 'nul__c0ffee' },
    { name: 'Files', folder: 'files__c0ffee' },
  ])('a root trail named "$name" is written to "$folder"', ({ name, folder }) => {
    expect(tree(data([trail('c0ffee-1', name)], [page('2024-05-01', 'c0ffee-1')]))).toEqual([`${folder}/_trail.md`, `${folder}/2024-05-01.md @1`]);
  });

  it('names that differ only in case or composition clash', () => {
    expect(siblingNames([trail('111111', 'Été'), trail('222222', 'E\u0301TE\u0301')], [])).toEqual(['été__111111', 'été__222222']);
  });
});

describe('file attachments', () => {
  const HASH_F = 'abcdef01'.padEnd(64, 'f');
  const HASH_G = '22223333'.padEnd(64, 'c');
  const fileAttachment = (hash: string | null, filename: string) => ({ type: 'attachment', attrs: { kind: 'file', blob_hash: hash, filename, display: 'block' } });
  const work = trail('aaaaaa11-0000', 'Work');
  const sub = trail('sub-1', '報告', { parent_id: work.id });
  // Where a page's Markdown link lands, relative to the export root.
  const linked = (pagePath: string, text: string) =>
    [...text.matchAll(/\[([^\]]*)\]\(([^)]*)\)/g)].map((m) => [m[1], posix.normalize(posix.join(posix.dirname(pagePath), decodeURIComponent(m[2]!)))]);

  it('are linked from every page by a relative path to their copy in files/', () => {
    const content = doc(
      para({ type: 'text', text: 'see ' }, fileAttachment(HASH_F, '報告 (v2).pdf'), { type: 'text', text: ' today' }),
      fileAttachment(HASH_G, 'a|b*.txt'),
      { type: 'heading', attrs: { level: 2 }, content: [fileAttachment(HASH_F, '報告 (v2).pdf')] },
    );
    const d = data([work, sub], [page('2024-05-01', work.id, { content_json: content }), page('2024-05-02', sub.id, { content_json: content })]);
    const layout = folderLayout(d);
    expect([...layout.attachments]).toEqual([
      ['abcdef01-報告 (v2).pdf', { kind: 'blob', blobHash: HASH_F }],
      ['22223333-a-b-.txt', { kind: 'blob', blobHash: HASH_G }],
    ]);
    const want = [
      ['報告 (v2).pdf', 'files/abcdef01-報告 (v2).pdf'],
      ['a\\|b\\*.txt', 'files/22223333-a-b-.txt'],
      ['報告 (v2).pdf', 'files/abcdef01-報告 (v2).pdf'],
    ];
    for (const path of ['work/2024-05-01.md', 'work/報告/2024-05-02.md']) {
      const text = fileAt(d, path);
      expect(linked(path, text), path).toEqual(want);
      expect(text).toContain('see [報告 (v2).pdf](');
      expect(text).toContain(') today');
      expect(text).toMatch(/\n## \[報告/);
    }
    // Images stay apart from them.
    expect([...layout.images]).toEqual([]);
  });

  it('a file with no blob hash is not linked, and text that looks like a placeholder stays as typed', () => {
    const typed = 'qvfilelink0x0y';
    const content = doc(para({ type: 'text', text: typed }, fileAttachment(HASH_F, 'x.pdf'), fileAttachment(null, 'gone.pdf'), fileAttachment('eeee', 'bad.pdf')));
    const d = data([work], [page('2024-05-01', work.id, { content_json: content })]);
    const text = fileAt(d, 'work/2024-05-01.md');
    expect(text).toContain(`${typed}[x.pdf](../files/abcdef01-x.pdf)`);
    expect(text).not.toContain('gone.pdf');
    expect(text).not.toContain('bad.pdf');
    expect([...folderLayout(d).attachments.keys()]).toEqual(['abcdef01-x.pdf']);
  });

  it('a page without file attachments is written as the writer writes it', () => {
    const content = doc(para({ type: 'text', text: 'plain' }), { type: 'attachment', attrs: { kind: 'image', blob_hash: HASH_F, filename: 'p.png' } });
    const p = page('2024-05-01', work.id, { content_json: content });
    expect(fileAt(data([work], [p]), 'work/2024-05-01.md')).toBe(pageMarkdown(p, work, 'Work', [], 'page', 1));
  });
});

describe('sibling names', () => {
  it.each([
    { names: ['a', 'A', 'a!'], ids: ['111111', '222222', '333333'], reserved: [], out: ['a__111111', 'a__222222', 'a__333333'] },
    { names: ['b', 'b', 'b'], ids: ['111111aa', '111111bb', '111111cc'], reserved: [], out: ['b__111111', 'b__111111-2', 'b__111111-3'] },
    { names: ['Images', 'images'], ids: ['111111', '222222'], reserved: ['untrailed', 'images'], out: ['images__111111', 'images__222222'] },
    // Below the root nothing is reserved.
    { names: ['images', 'untrailed'], ids: ['111111', '222222'], reserved: [], out: ['images', 'untrailed'] },
  ])('$names among $reserved', ({ names, ids, reserved, out }) => {
    expect(siblingNames(names.map((n, i) => trail(ids[i]!, n)), reserved)).toEqual(out);
  });
});
