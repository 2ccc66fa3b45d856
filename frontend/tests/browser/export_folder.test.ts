// The folder export end to end: a journal made through the real commands,
// exported from the settings panel into a real folder, compared file by file
// with the golden tree. Ids and times are random or clock-bound in the
// harness, so both sides are compared with them replaced by stable tokens.
// Set QUORVEL_UPDATE_GOLDEN=1 to rewrite the golden tree.
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';
import { invoke, settled, useSession, type Session } from './fixture';

const GOLDEN = new URL('./golden/export_folder/', import.meta.url).pathname;
const UPDATE = process.env.QUORVEL_UPDATE_GOLDEN === '1';

// 1×1 PNGs, distinct so each image can be told apart in the folder.
const png = (seed: number) => [137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0, 31, 21, 196, 137, seed];

const s = useSession();

interface Made {
  imagePath: string;
  blobHash: string;
  today: string;
}

const text = (t: string, marks?: unknown[]) => (marks ? { type: 'text', text: t, marks } : { type: 'text', text: t });
const para = (blockId: string, ...content: unknown[]) => ({ type: 'paragraph', attrs: { blockId }, content });
const doc = (...content: unknown[]) => JSON.stringify({ type: 'doc', content });

async function call<T>(cmd: string, args?: unknown): Promise<T> {
  return (await invoke(s.harness, cmd, args)) as T;
}
const newPage = async (date: string) => (await call<{ page: { id: string } }>('create_new_page', { date })).page.id;
const newTrail = async (name: string, mode = 'discrete', parentId: string | null = null) =>
  (await call<{ id: string }>('create_lineage', { name, mode, parentId })).id;
const save = (pageId: string, contentJson: string) => call('save_page_content', { pageId, contentJson, yjsState: null });
const intoTrail = (pageId: string, lineageId: string) => call('set_focus_lineage', { pageId, lineageId });

// The fixture journal, made in creation order (the continuous trail's
// canonical page is the one created first).
async function makeJournal(): Promise<Made> {
  await call('mark_onboarding_complete');
  // The page view opens today's page; made here so the tree does not depend on it.
  await call('get_or_create_today');
  const today = await call<string>('local_today');
  const imagePath = await call<string>('save_image_bytes', { bytes: png(1), ext: 'png' });
  const blobHash = (await call<{ blob_hash: string }>('attachment_add_bytes', { bytes: png(2), filename: 'My Photo (1).png', mimeType: 'image/png', sync: false })).blob_hash;
  const blobImage = { type: 'attachment', attrs: { kind: 'image', blob_hash: blobHash, filename: 'My Photo (1).png', mime_type: 'image/png', size_bytes: 34, display: 'block' } };

  const flow = await newTrail('Flow', 'continuous');
  const canonical = await newPage('2026-03-10');
  await intoTrail(canonical, flow);
  await save(canonical, doc(para('flowcanon001', text('the canonical page'))));

  const work = await newTrail('Work / Life');
  const plans = await newTrail('Q3 plans', 'discrete', work);
  await newTrail('images');
  const scratch = await newTrail('Scratch');

  const first = await newPage('2026-03-02');
  await intoTrail(first, work);
  await call('update_what_matters_now', { pageId: first, text: 'ship it: #12' });
  const pinned = para('pinnedpara01', text('keep '), text('this', [{ type: 'bold' }]), text(' in view'));
  const pin = (await call<{ id: string }>('create_pin', { lineageId: work, sourcePageId: first, objectType: 'notes', content: JSON.stringify(pinned), title: 'kept' })).id;
  await save(first, doc(
    { type: 'heading', attrs: { level: 2, blockId: 'heading00001' }, content: [text('monday')] },
    { ...pinned, attrs: { blockId: 'pinnedpara01', pinId: pin } },
    para('imagespara01', { type: 'localImage', attrs: { src: 'x', localPath: imagePath, display: 'block' } }, blobImage),
  ));
  const second = await newPage('2026-03-02');
  await intoTrail(second, work);
  await save(second, doc(para('secondpage01', text('second page, same day'))));

  const sub = await newPage('2026-03-03');
  await intoTrail(sub, plans);
  // A file that is gone and one outside the data directory: both skipped.
  await save(sub, doc(para('subpara00001', blobImage,
    { type: 'localImage', attrs: { src: 'x', localPath: join(s.harness.dataDir, 'images', 'gone.png'), display: 'block' } },
    { type: 'localImage', attrs: { src: 'x', localPath: '/etc/hostname', display: 'block' } })));

  const imagesTrailPage = await newPage('2026-03-04');
  await intoTrail(imagesTrailPage, (await call<{ id: string; name: string }[]>('get_lineages')).find((l) => l.name === 'images')!.id);

  // Pages moved into the continuous trail stay beside its canonical page.
  for (const date of ['2026-03-01', '2026-03-10']) {
    const id = await newPage(date);
    await intoTrail(id, scratch);
    await save(id, doc(para(`moved${date.slice(-2)}00000`, text(`moved from scratch, ${date}`))));
  }
  await call('delete_lineage', { lineageId: scratch, targetLineageId: flow });

  for (const n of [1, 2]) await save(await newPage('2026-03-05'), doc(para(`loose0000000${n}`, text(`untrailed ${n}`))));
  return { imagePath, blobHash, today };
}

// Every file under a folder, path → text; hidden entries left out.
function readTree(root: string): Map<string, string> {
  const out = new Map<string, string>();
  const walk = (dir: string) => {
    for (const name of readdirSync(dir).sort()) {
      if (name.startsWith('.')) continue;
      const full = join(dir, name);
      if (statSync(full).isDirectory()) walk(full);
      else out.set(relative(root, full), readFileSync(full, 'utf8'));
    }
  };
  walk(root);
  return out;
}

// Stable tokens for what the harness makes up: ids (and their 6-character
// prefixes in folder names), times, today's date and the saved image's name.
async function normaliser(made: Made): Promise<(t: string) => string> {
  const data = await call<{ lineages: { id: string }[]; pages: { id: string }[]; pins: { id: string }[] }>('export_trail_folder_list_data');
  const pairs: [string, string][] = [];
  data.lineages.forEach((l, i) => pairs.push([l.id, `ID-trail-${i + 1}`]));
  data.pages.forEach((p, i) => pairs.push([p.id, `ID-page-${i + 1}`]));
  data.pins.forEach((p, i) => pairs.push([p.id, `ID-pin-${i + 1}`]));
  const imageName = made.imagePath.split('/').pop()!;
  return (t: string) => {
    let out = t.replaceAll(imageName, 'SAVED-IMAGE.png');
    for (const [id, token] of pairs) out = out.replaceAll(id, token);
    for (const [id, token] of pairs) out = out.replaceAll(`__${id.slice(0, 6)}`, `__${token}`);
    out = out.replace(/\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})/g, 'TIME');
    return out.replaceAll(made.today, 'TODAY').replaceAll(new Date().toISOString().slice(0, 10), 'TODAY');
  };
}

async function exportFromSettings(target: string, overwrite = false, session: Session = s): Promise<string> {
  await session.harness.control('answer', { op: 'dialog.open', answer: target });
  if (overwrite) session.page.once('dialog', (d) => void d.accept());
  await session.page.evaluate(() => window.dispatchEvent(new Event('quorvel:toggle-settings')));
  await session.page.locator('nav[aria-label="settings sections"]').getByText('data', { exact: true }).click();
  await session.page.getByRole('button', { name: 'export', exact: true }).click();
  const note = session.page.locator('.row-note').filter({ hasText: /^(exported|export failed)/ });
  await note.waitFor();
  const summary = (await note.textContent())!.trim();
  await session.page.keyboard.press('Escape');
  return summary;
}

describe('folder export', () => {
  let made: Made;
  let norm: (t: string) => string;
  const out = () => join(dirname(s.harness.dataDir), 'export');

  it('writes the golden tree, copies the images it can read and counts only those', async () => {
    made = await makeJournal();
    norm = await normaliser(made);
    await s.open();
    expect(await settled(s)).toBe('page');
    expect(await exportFromSettings(out())).toBe('exported 10 pages across 4 trails');

    // (sorted after naming: the saved image's name is random)
    const images = readdirSync(join(out(), 'images'));
    expect(images.map(norm).sort()).toEqual(['SAVED-IMAGE.png', `${made.blobHash.slice(0, 8)}-My-Photo-1-.png`].sort());
    expect([...readFileSync(join(out(), 'images', `${made.blobHash.slice(0, 8)}-My-Photo-1-.png`))]).toEqual(png(2));

    const got = new Map([...readTree(out())].filter(([p]) => !p.startsWith('images/')).map(([p, t]) => [norm(p), norm(t)]));
    if (UPDATE) {
      rmSync(GOLDEN, { recursive: true, force: true });
      for (const [p, t] of got) {
        mkdirSync(dirname(join(GOLDEN, p)), { recursive: true });
        writeFileSync(join(GOLDEN, p), t);
      }
    }
    const want = readTree(GOLDEN);
    expect([...got.keys()].sort()).toEqual([...want.keys()].sort());
    for (const [p, t] of want) expect(got.get(p), p).toBe(t);
  });

  it('an overwrite rerun keeps a hidden file, replaces what it writes and copies no image twice', async () => {
    writeFileSync(join(out(), '.hidden'), 'mine');
    rmSync(join(out(), 'README.md'));
    writeFileSync(join(out(), 'work-life', '_trail.md'), 'edited by hand');
    await s.harness.control('clear', {});
    await s.open();
    await settled(s);
    expect(await exportFromSettings(out(), true)).toBe('exported 10 pages across 4 trails');
    expect(readFileSync(join(out(), '.hidden'), 'utf8')).toBe('mine');
    const got = new Map([...readTree(out())].filter(([p]) => !p.startsWith('images/')).map(([p, t]) => [norm(p), norm(t)]));
    // Images already in the folder are left as they are and still count: the README matches the first run's.
    expect(got).toEqual(readTree(GOLDEN));
    const calls = (await s.harness.commands()).map((c) => c.cmd);
    expect(calls.filter((c) => c === 'export_trail_folder_prepare')).toHaveLength(2);
  });

  it('a failing write ends the export with its error and writes no README', async () => {
    const target = join(dirname(s.harness.dataDir), 'export-failed');
    await s.harness.control('switch', { cmd: 'export_trail_folder_write', fail: 'write file: disk full' });
    s.allow('Export failed:');
    await s.harness.control('clear', {});
    try {
      await s.open();
      await settled(s);
      expect(await exportFromSettings(target)).toBe('export failed — write file: disk full');
    } finally {
      await s.harness.control('switch', { cmd: 'export_trail_folder_write', fail: null });
    }
    expect(existsSync(join(target, 'images'))).toBe(true);
    expect(existsSync(join(target, 'README.md'))).toBe(false);
    const writes = (await s.harness.commands()).filter((c) => c.cmd === 'export_trail_folder_write');
    expect(writes).toHaveLength(1);
  });
});

describe('folder export of one page', () => {
  const one = useSession();

  it('counts one page across one trail in the singular', async () => {
    await invoke(one.harness, 'mark_onboarding_complete');
    const today = (await invoke(one.harness, 'get_or_create_today')) as { page: { id: string } };
    const trail = (await invoke(one.harness, 'create_lineage', { name: 'Solo', mode: 'discrete', parentId: null })) as { id: string };
    await invoke(one.harness, 'set_focus_lineage', { pageId: today.page.id, lineageId: trail.id });
    await one.open();
    expect(await settled(one)).toBe('page');
    const target = join(dirname(one.harness.dataDir), 'export-one');
    expect(await exportFromSettings(target, false, one)).toBe('exported 1 page across 1 trail');
    expect(readFileSync(join(target, 'README.md'), 'utf8')).toContain('# quorvel export — 1 page across 1 trail — ');
  });
});

describe('folder export of a file attachment', () => {
  const f = useSession();

  it('copies the file beside the images and links it by a path that resolves, in a trail named in any script', async () => {
    await invoke(f.harness, 'mark_onboarding_complete');
    const today = (await invoke(f.harness, 'get_or_create_today')) as { page: { id: string; date: string } };
    const bytes = [...new TextEncoder().encode('%PDF-1.4 a report')];
    const filename = '報告 (v2).pdf';
    const { blob_hash: hash } = (await invoke(f.harness, 'attachment_add_bytes', { bytes, filename, mimeType: 'application/pdf', sync: false })) as { blob_hash: string };
    const trail = (await invoke(f.harness, 'create_lineage', { name: '日本語', mode: 'discrete', parentId: null })) as { id: string };
    await invoke(f.harness, 'set_focus_lineage', { pageId: today.page.id, lineageId: trail.id });
    const attachment = { type: 'attachment', attrs: { kind: 'file', blob_hash: hash, filename, mime_type: 'application/pdf', size_bytes: bytes.length, display: 'inline' } };
    await invoke(f.harness, 'save_page_content', { pageId: today.page.id, contentJson: doc(para('filepara0001', text('see '), attachment)), yjsState: null });
    await f.open();
    expect(await settled(f)).toBe('page');
    const target = join(dirname(f.harness.dataDir), 'export-file');
    expect(await exportFromSettings(target, false, f)).toBe('exported 1 page across 1 trail');

    const pageFile = join(target, '日本語', `${today.page.date}.md`);
    const link = /\[報告 \(v2\)\.pdf\]\(([^)]+)\)/.exec(readFileSync(pageFile, 'utf8'))?.[1];
    expect(link).toBeDefined();
    const resolved = join(dirname(pageFile), decodeURIComponent(link!));
    expect(resolved).toBe(join(target, 'files', `${hash.slice(0, 8)}-${filename}`));
    expect([...readFileSync(resolved)]).toEqual(bytes);
  });
});
