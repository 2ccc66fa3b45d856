import { describe, expect, it } from 'vitest';
import { parse as parseYaml } from 'yaml';
import { installFakeWindow } from '../../shell/testing';
import { exportToFolder } from './driver';
import { IMAGE_COUNT_PLACEHOLDER, shareArchive } from './archive';
import type { ExportData } from './layout';

const HASH_OK = 'a'.repeat(64);
const HASH_GONE = 'b'.repeat(64);
const HASH_FAILS = 'c'.repeat(64);

// Two trails, three pages; four images of which one has no local file, one
// fails its lookup and one is not copied by the native side.
const journal = (): ExportData => ({
  lineages: [
    { id: 'work-id', name: 'Work', mode: 'discrete', parent_id: null, created_at: '2024-01-01T00:00:00Z' },
    { id: 'empty-id', name: 'Empty', mode: 'discrete', parent_id: null, created_at: '2024-01-01T00:00:00Z' },
  ],
  pages: [
    { id: 'p1', date: '2024-05-01', page_number: 1, lineage_id: 'work-id', content_json: JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [
      { type: 'attachment', attrs: { kind: 'image', blob_hash: HASH_OK, filename: 'ok.png' } },
      { type: 'attachment', attrs: { kind: 'image', blob_hash: HASH_GONE, filename: 'gone.png' } },
    ] }] }), created_at: '2024-05-01T08:00:00Z', updated_at: '2024-05-01T08:00:00Z' },
    { id: 'p2', date: '2024-05-02', page_number: 1, lineage_id: 'work-id', content_json: JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [
      { type: 'localImage', attrs: { localPath: '/data/images/local.png' } },
      { type: 'localImage', attrs: { localPath: '/data/images/stale.png' } },
      { type: 'attachment', attrs: { kind: 'image', blob_hash: HASH_FAILS, filename: 'f.png' } },
    ] }] }), created_at: '2024-05-02T08:00:00Z', updated_at: '2024-05-02T08:00:00Z' },
    { id: 'p3', date: '2024-05-03', page_number: 1, lineage_id: null, content_json: null, created_at: '2024-05-03T08:00:00Z', updated_at: '2024-05-03T08:00:00Z' },
  ],
  pins: [],
  skipped_orphan_pin_count: 4,
});

function fakeNative(fail: Record<string, { error: string; when?: (args: Record<string, unknown>) => boolean }> = {}) {
  const { bridge } = installFakeWindow();
  const answers: Record<string, (a: Record<string, unknown>) => unknown> = {
    export_trail_folder_list_data: () => journal(),
    export_trail_folder_prepare: () => null,
    export_trail_folder_write: () => null,
    attachment_local_src: (a) => {
      if (a.blobHash === HASH_OK) return '/data/blobs/aa/' + HASH_OK;
      if (a.blobHash === HASH_FAILS) throw 'attachment_not_found';
      return null;
    },
    // The native side declines a source it will not read.
    export_trail_folder_copy_image: (a) => a.srcPath !== '/data/images/stale.png',
    export_trail_zip_share: () => ({ imageCount: 2 }),
  };
  for (const [cmd, fn] of Object.entries(answers)) {
    bridge.answers.set(cmd, (args) => {
      const f = fail[cmd];
      if (f && (!f.when || f.when(args as Record<string, unknown>))) throw f.error;
      return fn(args as Record<string, unknown>);
    });
  }
  const called = (cmd?: string) => bridge.calls.filter((c) => !cmd || c.cmd === cmd);
  return { bridge, called };
}

const frontMatter = (text: string) => parseYaml(text.split('\n---\n')[0]!.replace(/^---\n/, '')) as Record<string, unknown>;

describe('folder export driver', () => {
  it('prepares, writes in layout order, copies what it can, and writes the README last with the copied count', async () => {
    const { called } = fakeNative();
    const progress: unknown[] = [];
    const result = await exportToFolder('/out', false, (p) => progress.push(p));

    expect(called().map((c) => c.cmd)).toEqual([
      'export_trail_folder_list_data',
      'export_trail_folder_prepare',
      ...Array(5).fill('export_trail_folder_write'),
      'attachment_local_src', 'export_trail_folder_copy_image',
      'attachment_local_src',
      'export_trail_folder_copy_image', 'export_trail_folder_copy_image',
      'attachment_local_src',
      'export_trail_folder_write',
    ]);
    expect(called('export_trail_folder_prepare')[0]!.args).toEqual({ targetDir: '/out', overwrite: false });
    const writes = called('export_trail_folder_write').map((c) => c.args as { targetDir: string; relativePath: string; content: string });
    expect(writes.map((w) => w.relativePath)).toEqual([
      'work/_trail.md', 'work/2024-05-01.md', 'work/2024-05-02.md', 'empty/_trail.md', 'untrailed/2024-05-03.md', 'README.md',
    ]);
    expect(writes.every((w) => w.targetDir === '/out')).toBe(true);
    expect(called('export_trail_folder_copy_image').map((c) => c.args)).toEqual([
      { targetDir: '/out', srcPath: '/data/blobs/aa/' + HASH_OK, destFilename: 'aaaaaaaa-ok.png' },
      { targetDir: '/out', srcPath: '/data/images/local.png', destFilename: 'local.png' },
      { targetDir: '/out', srcPath: '/data/images/stale.png', destFilename: 'stale.png' },
    ]);
    expect(progress).toEqual([
      { pageCount: 2, totalPageCount: 3 },
      { pageCount: 2, totalPageCount: 3 },
      { pageCount: 3, totalPageCount: 3 },
    ]);
    const readme = frontMatter(writes[5]!.content);
    expect(readme).toMatchObject({ kind: 'export', page_count: 3, trail_count: 2, image_count: 2 });
    expect(String(readme.exported_at)).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
    expect(result).toMatchObject({ pageCount: 3, trailCount: 2, imageCount: 2, skippedOrphanPins: 4, folderPath: '/out' });
    expect(result.tookMs).toBeGreaterThanOrEqual(0);
  });

  it('the README counts only the pages written', async () => {
    const { bridge, called } = fakeNative();
    bridge.answers.set('export_trail_folder_list_data', () => ({ ...journal(), pages: [{ ...journal().pages[2]!, lineage_id: 'missing-trail' }] }));
    const result = await exportToFolder('/out', true, () => {});
    const readme = called('export_trail_folder_write').at(-1)!.args as { relativePath: string; content: string };
    expect(readme.relativePath).toBe('README.md');
    expect(frontMatter(readme.content)).toMatchObject({ page_count: 0, image_count: 0 });
    expect(result.pageCount).toBe(0);
  });

  it('copies file attachments into files/ first and links only those copied; the README counts only images', async () => {
    const { bridge, called } = fakeNative();
    const file = (hash: string, filename: string) => ({ type: 'attachment', attrs: { kind: 'file', blob_hash: hash, filename } });
    const withFiles = journal();
    withFiles.pages[2]!.content_json = JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [file(HASH_OK, 'Notes.pdf'), file(HASH_GONE, 'gone.zip')] }] });
    bridge.answers.set('export_trail_folder_list_data', () => withFiles);
    const result = await exportToFolder('/out', false, () => {});
    expect(called().map((c) => c.cmd).slice(0, 6)).toEqual([
      'export_trail_folder_list_data',
      'export_trail_folder_prepare',
      'attachment_local_src', 'export_trail_folder_copy_image',
      'attachment_local_src',
      'export_trail_folder_write',
    ]);
    expect(called('export_trail_folder_copy_image')[0]!.args).toEqual({
      targetDir: '/out', srcPath: '/data/blobs/aa/' + HASH_OK, destFilename: 'aaaaaaaa-Notes.pdf', folder: 'files',
    });
    expect(called().at(-1)!.args).toMatchObject({ relativePath: 'README.md' });
    expect(result.imageCount).toBe(2);
    const page = called('export_trail_folder_write').find((c) => (c.args as { relativePath: string }).relativePath === 'untrailed/2024-05-03.md')!;
    // The file with no local copy is named, not linked to nothing.
    expect((page.args as { content: string }).content).toContain('[Notes.pdf](../files/aaaaaaaa-Notes.pdf)gone.zip\n');
  });

  const failures = [
    { cmd: 'export_trail_folder_list_data', error: 'poisoned lock: another task failed inside', last: 'export_trail_folder_list_data' },
    { cmd: 'export_trail_folder_prepare', error: 'folder is not empty', last: 'export_trail_folder_prepare' },
    { cmd: 'export_trail_folder_write', error: 'write file: No space left on device', when: (a: Record<string, unknown>) => a.relativePath === 'work/2024-05-02.md', last: 'export_trail_folder_write' },
    { cmd: 'export_trail_folder_copy_image', error: 'copy image: Permission denied', when: (a: Record<string, unknown>) => a.destFilename === 'local.png', last: 'export_trail_folder_copy_image' },
    { cmd: 'export_trail_folder_write', error: 'write file: Read-only file system', when: (a: Record<string, unknown>) => a.relativePath === 'README.md', last: 'export_trail_folder_write' },
  ];
  it.each(failures)('a failing $cmd ends the export with its error ($error)', async ({ cmd, error, when, last }) => {
    const { called } = fakeNative({ [cmd]: { error, when } });
    await expect(exportToFolder('/out', false, () => {})).rejects.toBe(error);
    expect(called().at(-1)!.cmd).toBe(last);
  });
});

describe('archive share driver', () => {
  it('sends every file, the resolvable images and a README whose image count the native side fills', async () => {
    const { called } = fakeNative();
    expect(await shareArchive()).toEqual({ pageCount: 3, trailCount: 2, imageCount: 2 });
    const args = called('export_trail_zip_share')[0]!.args as {
      files: { path: string; content: string }[];
      images: { srcPath: string; destFilename: string }[];
      readme: { path: string; content: string };
    };
    expect(args.files.map((f) => f.path)).toEqual(['work/_trail.md', 'work/2024-05-01.md', 'work/2024-05-02.md', 'empty/_trail.md', 'untrailed/2024-05-03.md']);
    expect(args.files.every((f) => f.content.startsWith('---\n'))).toBe(true);
    expect(args.images).toEqual([
      { srcPath: '/data/blobs/aa/' + HASH_OK, destFilename: 'aaaaaaaa-ok.png' },
      { srcPath: '/data/images/local.png', destFilename: 'local.png' },
      { srcPath: '/data/images/stale.png', destFilename: 'stale.png' },
    ]);
    expect(args.readme.path).toBe('README.md');
    expect(args.readme.content).toContain(`image_count: ${IMAGE_COUNT_PLACEHOLDER}\n`);
    expect(called('export_trail_folder_write')).toEqual([]);
  });

  it('answers 0 images when the native answer has no count, and passes a refusal on', async () => {
    const { bridge } = fakeNative();
    bridge.answers.set('export_trail_zip_share', () => null);
    expect((await shareArchive()).imageCount).toBe(0);
    const refusal = 'export to one zip works on android; here, export to a folder';
    fakeNative({ export_trail_zip_share: { error: refusal } });
    await expect(shareArchive()).rejects.toBe(refusal);
  });
});
