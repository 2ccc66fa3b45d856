// Mentions, references and find on a test host mounting the editor core
// with their extensions, against the real commands: stale search answers,
// labels that follow renames into the saved document, deleted targets,
// the preview with its image, and repeated replace.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, useSession, type Session } from './fixture';

const HOST = '/tests/hosts/mentions.html';

// A 1x1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

const para = (...content: unknown[]) => ({ type: 'paragraph', content });
const text = (t: string) => ({ type: 'text', text: t });
const pageRef = (targetId: string | null, labelSnapshot: string) => ({ type: 'pageRef', attrs: { targetId, labelSnapshot } });
const pinRef = (pinId: string, labelSnapshot: string) => ({ type: 'pinRef', attrs: { pinId, labelSnapshot } });
const doc = (...content: unknown[]) => JSON.stringify({ type: 'doc', content });

async function newPage(s: Session, date: string, focus: string | null = null, lineageId: string | null = null): Promise<string> {
  const p = (await invoke(s.harness, 'create_new_page', { date })) as { page: { id: string } };
  if (focus !== null) await invoke(s.harness, 'update_what_matters_now', { pageId: p.page.id, text: focus });
  if (lineageId) await invoke(s.harness, 'set_focus_lineage', { pageId: p.page.id, lineageId });
  return p.page.id;
}

async function storedDoc(s: Session, pageId: string): Promise<any> {
  const r = (await invoke(s.harness, 'get_page', { date: null, pageNumber: null, pageId })) as { page: { content_json: string | null } };
  return r.page.content_json ? JSON.parse(r.page.content_json) : null;
}

function refsIn(json: any): { type: string; attrs: Record<string, unknown> }[] {
  const out: any[] = [];
  const walk = (n: any) => {
    if (!n || typeof n !== 'object') return;
    if (n.type === 'pageRef' || n.type === 'pinRef') out.push({ type: n.type, attrs: { ...n.attrs } });
    (n.content ?? []).forEach(walk);
  };
  walk(json);
  return out;
}

async function until<T>(what: () => Promise<T>, ok: (v: T) => boolean, ms = 8000): Promise<T> {
  const end = Date.now() + ms;
  let v = await what();
  while (!ok(v)) {
    if (Date.now() > end) throw new Error(`timed out; last value ${JSON.stringify(v)}`);
    await new Promise((r) => setTimeout(r, 100));
    v = await what();
  }
  return v;
}

async function openHost(s: Session): Promise<Page> {
  const page = await s.open({ path: HOST });
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  return page;
}

async function mount(page: Page, props: Record<string, unknown>): Promise<void> {
  await page.evaluate((p) => (window as any).__host.mount(p), props);
}

const rowLabels = (page: Page) => page.$$eval('.mention-command-menu .mention-row-label', (els) => els.map((e) => e.textContent));
const labelOf = (page: Page, sel: string) => page.locator(sel).first().textContent();

describe('mentions and references', () => {
  const s = useSession(undefined, { hosts: true });

  it('@pl shows the matches for pl, never a late answer for p, and a create row leaves a pending reference', async () => {
    const page = await openHost(s);
    await newPage(s, '2026-12-01', 'pumpkin');
    const plan = await newPage(s, '2026-12-03', 'plan');
    const here = await newPage(s, '2026-12-04');
    await mount(page, { pageId: here, initialContent: doc(para(text('see '))) });
    await page.evaluate(() => (window as any).__host.focusEnd());
    await page.keyboard.type('@');
    await page.waitForSelector('.mention-command-menu .mention-group-pages');
    expect(await page.locator('.mention-command-menu .mention-group-create').count()).toBe(0);

    await s.harness.control('switch', { cmd: 'search_pages_for_mention', delayMs: 1500, fail: null });
    await s.harness.control('clear', {});
    await page.keyboard.type('p');
    await until(
      () => s.harness.commands(),
      (c) => c.some((x) => x.cmd === 'search_pages_for_mention' && (x.args as { query?: string }).query === 'p'),
    );
    await s.harness.control('switch', { cmd: 'search_pages_for_mention', delayMs: 0, fail: null });
    await page.keyboard.type('l');
    await until(() => rowLabels(page), (l) => l.includes('2026-12-03:plan'));
    // The answer for "p" lands now; it must not replace the items for "pl".
    await page.waitForTimeout(1900);
    expect(await rowLabels(page)).toEqual(['2026-12-03:plan', 'new trail · pl']);

    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Tab');
    expect(await page.locator('.mention-row.selected .mention-row-aside').textContent()).toBe('continuous');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.mention-command-menu', { state: 'detached' });
    expect(await page.evaluate(() => (window as any).__host.created)).toEqual([{ query: 'pl', kind: 'toplevel', mode: 'continuous' }]);
    expect(refsIn(await page.evaluate(() => (window as any).__host.json()))).toEqual([{ type: 'pageRef', attrs: { targetId: null, labelSnapshot: 'pl' } }]);
    expect(await labelOf(page, '.page-ref-label')).toBe('(deleted: pl)');

    expect(await page.evaluate((id) => (window as any).__host.linkPending(' pl ', id), plan)).toBe(true);
    await until(() => labelOf(page, '.page-ref-label'), (l) => l === '2026-12-03:plan');
    await until(
      () => storedDoc(s, here),
      (d) => JSON.stringify(refsIn(d)) === JSON.stringify([{ type: 'pageRef', attrs: { targetId: plan, labelSnapshot: '2026-12-03:plan' } }]),
    );
  });

  it('"@" opens the menu only at the start of a run or after a space, never in code', async () => {
    const page = await openHost(s);
    const here = await newPage(s, '2026-12-13');
    const content = doc(para(text('mail')), { type: 'codeBlock', content: [text('code')] }, para({ type: 'text', text: 'tick', marks: [{ type: 'code' }] }));
    const cases: [string, number, string, boolean][] = [
      ['after a letter', 5, '@', false],
      ['in a code block', 11, ' @', false],
      ['with the inline code mark', 17, ' @', false],
      ['after a space', 5, ' @', true],
    ];
    for (const [name, at, typed, opens] of cases) {
      await mount(page, { pageId: here, initialContent: content });
      await page.evaluate((p) => (window as any).__host.select(p, p), at);
      await page.keyboard.type(typed);
      await page.waitForTimeout(250);
      expect([name, await page.locator('.mention-command-menu').count()]).toEqual([name, opens ? 1 : 0]);
      if (opens) await page.keyboard.press('Escape');
    }
  });

  it('renaming a trail relabels its references and rewrites labelSnapshot in the saved document; a click navigates without moving the caret', async () => {
    const page = await openHost(s);
    const trail = (await invoke(s.harness, 'create_lineage', { name: 'garden', mode: 'discrete', parentId: null })) as { id: string };
    const target = await newPage(s, '2026-12-05', 'roses', trail.id);
    const here = await newPage(s, '2026-12-06');
    await mount(page, { pageId: here, initialContent: doc(para(text('go '), pageRef(target, 'garden:roses'), text(' now'))) });
    expect(await labelOf(page, '.page-ref-label')).toBe('garden:roses');

    await page.evaluate(([id]) => (window as any).__host.renameTrail(id, 'orchard'), [trail.id]);
    await until(() => labelOf(page, '.page-ref-label'), (l) => l === 'orchard:roses');
    await until(
      () => storedDoc(s, here),
      (d) => refsIn(d)[0]?.attrs.labelSnapshot === 'orchard:roses',
    );

    await page.evaluate(() => (window as any).__host.select(2, 2));
    const before = await page.evaluate(() => (window as any).__host.caret());
    await page.locator('.page-ref').click();
    expect(await page.evaluate(() => (window as any).__host.navigated)).toEqual([`page:${target}`]);
    expect(await page.evaluate(() => (window as any).__host.caret())).toBe(before);
  });

  it('a deleted target shows "(deleted: …)" with a × that removes the reference; no target is deleted from the start', async () => {
    const page = await openHost(s);
    const doomed = await newPage(s, '2026-12-07', 'doomed');
    const source = await newPage(s, '2026-12-07', 'source');
    const pin = (await invoke(s.harness, 'create_pin', { lineageId: null, sourcePageId: source, objectType: 'text', content: '{"type":"paragraph"}', title: ' plan ' })) as { id: string };
    const here = await newPage(s, '2026-12-08');
    await mount(page, {
      pageId: here,
      initialContent: doc(para(pageRef(doomed, 'stale'), text(' and '), pinRef(pin.id, 'plan'), text(' and '), pageRef(null, 'nowhere'))),
    });
    await until(() => page.$$eval('.page-ref-label', (e) => e.map((x) => x.textContent)), (l) => l[0] === '2026-12-07:doomed');
    expect(await page.$$eval('.page-ref-label', (e) => e.map((x) => x.textContent))).toEqual(['2026-12-07:doomed', '(deleted: nowhere)']);
    expect(await labelOf(page, '.pin-ref-label')).toBe('plan');

    await page.evaluate((id) => (window as any).__host.deletePage(id), doomed);
    await page.evaluate((id) => (window as any).__host.deletePin(id), pin.id);
    await until(() => labelOf(page, '.page-ref-label'), (l) => l === '(deleted: 2026-12-07:doomed)');
    await until(() => labelOf(page, '.pin-ref-label'), (l) => l === '(deleted: plan)');
    expect(await page.locator('.page-ref--deleted').count()).toBe(2);
    const remove = page.locator('.page-ref-remove').first();
    expect(await remove.getAttribute('title')).toBe('remove this reference');
    await remove.click();
    // A click on a deleted reference itself navigates nowhere.
    await page.locator('.pin-ref').click();
    expect(await page.evaluate(() => (window as any).__host.navigated)).toEqual([]);
    await until(
      () => storedDoc(s, here),
      (d) => JSON.stringify(refsIn(d).map((r) => r.attrs.labelSnapshot)) === JSON.stringify(['plan', 'nowhere']),
    );
  });

  it('failures leave the display as it was: a failed lookup keeps the label, a failed search lists only the create rows', async () => {
    const page = await openHost(s);
    const target = await newPage(s, '2026-12-14', 'steady');
    const here = await newPage(s, '2026-12-14');
    await mount(page, { pageId: here, initialContent: doc(para(pageRef(target, 'old'), text(' x'))) });
    await until(() => labelOf(page, '.page-ref-label'), (l) => l === '2026-12-14:steady');
    await s.harness.control('switch', { cmd: 'get_page_for_mention', delayMs: 0, fail: 'database is locked' });
    await s.harness.control('switch', { cmd: 'search_pins_for_mention', delayMs: 0, fail: 'database is locked' });
    try {
      await s.harness.control('clear', {});
      await page.evaluate(() => window.dispatchEvent(new Event('quorvel:trail-mutated')));
      await until(() => s.harness.commands(), (c) => c.some((x) => x.cmd === 'get_page_for_mention'));
      await page.waitForTimeout(200);
      expect(await labelOf(page, '.page-ref-label')).toBe('2026-12-14:steady');
      expect(await page.locator('.page-ref--deleted').count()).toBe(0);
      await page.evaluate(() => (window as any).__host.focusEnd());
      await page.keyboard.type(' @st');
      await until(() => rowLabels(page), (l) => l.length > 0);
      await page.waitForTimeout(300);
      expect(await rowLabels(page)).toEqual(['new trail · st']);
    } finally {
      await s.harness.control('switch', { cmd: 'get_page_for_mention', delayMs: 0, fail: null });
      await s.harness.control('switch', { cmd: 'search_pins_for_mention', delayMs: 0, fail: null });
    }
  });

  it('hovering shows the preview with its image filled, leaving hides it, a click on it navigates', async () => {
    const page = await openHost(s);
    const dto = (await invoke(s.harness, 'attachment_add_bytes', { bytes: [...PNG], filename: 'dot.png', mimeType: 'image/png', sync: false })) as { blob_hash: string };
    const target = await newPage(s, '2026-12-09', 'pictured');
    const image = { type: 'attachment', attrs: { kind: 'image', blob_hash: dto.blob_hash, filename: 'dot.png', mime_type: 'image/png', size_bytes: PNG.length, sync: false, created_at: null, display: 'block' } };
    await invoke(s.harness, 'save_page_content', { pageId: target, contentJson: doc(para(text('a picture')), para(image)), yjsState: null });
    const here = await newPage(s, '2026-12-10');
    await mount(page, { pageId: here, initialContent: doc(para(text('look '), pageRef(target, '2026-12-09:pictured'))) });

    await page.locator('.page-ref').hover();
    const preview = page.locator('.page-ref-preview');
    await preview.waitFor();
    expect(await preview.locator('.page-ref-preview-header').textContent()).toBe('(untrailed) · 2026-12-09');
    expect(await preview.locator('.page-ref-preview-body').textContent()).toContain('a picture');
    await page.waitForFunction(() => {
      const img = document.querySelector<HTMLImageElement>('.page-ref-preview img[data-blob-hash]');
      return !!img && img.getAttribute('src')?.includes('/asset/') && img.complete && img.naturalWidth === 1;
    });
    expect(await page.locator('.page-ref-preview').count()).toBe(1);

    await page.mouse.move(5, 5);
    await preview.waitFor({ state: 'detached' });

    await page.locator('.page-ref').hover();
    await preview.waitFor();
    await preview.click();
    await preview.waitFor({ state: 'detached' });
    expect(await page.evaluate(() => (window as any).__host.navigated)).toEqual([`page:${target}`]);
  });
});

describe('find and replace', () => {
  const s = useSession(undefined, { hosts: true });

  it('repeated "replace" with a replacement holding the query ends with nothing active', async () => {
    const page = await openHost(s);
    const here = await newPage(s, '2026-12-11');
    await mount(page, { pageId: here, initialContent: doc(para(text('cat dog cat')), para(text('Cat'))) });
    await page.evaluate(() => (window as any).__host.openFind('replace'));
    await page.locator('.find-input').fill('cat');
    expect(await page.locator('.find-count').textContent()).toBe('1 of 3');
    await page.locator('.find-replace-input').fill('cats');
    const replace = page.locator('.find-bar button', { hasText: /^replace$/ });
    for (let i = 0; i < 4; i++) await replace.click();
    expect(await page.evaluate(() => (window as any).__host.text())).toBe('cats dog cats\n\ncats');
    expect(await page.evaluate(() => (window as any).__host.find())).toEqual({ query: 'cat', total: 3, activeIdx: -1 });
    expect(await page.locator('.find-count').textContent()).toBe('3 matches');
    expect(await page.locator('.find-match').count()).toBe(3);
    expect(await page.locator('.find-match-active').count()).toBe(0);

    await page.locator('.find-close').click();
    expect(await page.evaluate(() => (window as any).__host.find())).toEqual({ query: '', total: 0, activeIdx: -1 });
    expect(await page.evaluate(() => (window as any).__host.closeCount())).toBe(1);
    // The editor takes the focus on its next frame.
    await until(
      () => page.evaluate(() => document.activeElement?.classList.contains('ProseMirror') ?? false),
      (focused) => focused,
    );
  });

  it('opens seeded from a short selection, steps with the keys and keeps the count current while typing', async () => {
    const page = await openHost(s);
    const here = await newPage(s, '2026-12-12');
    await mount(page, { pageId: here, initialContent: doc(para(text('hello world hello'))) });
    await page.evaluate(() => (window as any).__host.select(1, 6));
    await page.evaluate(() => (window as any).__host.openFind('find'));
    await until(() => page.locator('.find-count').textContent(), (t) => t === '1 of 2');
    expect(await page.locator('.find-input').inputValue()).toBe('hello');
    expect(await page.evaluate(() => document.activeElement?.classList.contains('find-input'))).toBe(true);
    await page.keyboard.press('Enter');
    expect(await page.locator('.find-count').textContent()).toBe('2 of 2');
    await page.keyboard.press('Shift+Enter');
    expect(await page.locator('.find-count').textContent()).toBe('1 of 2');
    await page.evaluate(() => (window as any).__host.focusEnd());
    await page.keyboard.type(' hello');
    await until(() => page.locator('.find-count').textContent(), (t) => t === '1 of 3');
    await page.locator('.find-input').press('Escape');
    expect(await page.locator('.find-bar').count()).toBe(0);
    expect(await page.evaluate(() => (window as any).__host.find().query)).toBe('');
  });
});
