// The page view on a test host against the real commands, driven where the
// rail and the trail chip would drive it: deleting the shown page (and a
// refused delete), joining a continuous trail from an empty page and from a
// page holding only an image, the phone-width header while the keyboard is
// open, and the pin panel docked beside the page.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, shownId as shownPage, useSession } from './fixture';

const shownId = (p: Page, not?: string) => shownPage(p, not, { timeout: 15000 });

const s = useSession(undefined, { hosts: true });
const HOST = '/tests/hosts/page-view.html';

interface Bundle {
  page: { id: string; date: string; page_number: number; content_json: string | null; what_matters_now: string | null };
}

async function openHost(size: { width?: number; height?: number } = {}): Promise<Page> {
  const page = await s.open({
    ...size,
    path: HOST,
    beforeLoad: async (p) => {
      const cdp = await p.context().newCDPSession(p);
      await cdp.send('Emulation.setTimezoneOverride', { timezoneId: 'Europe/Berlin' });
    },
  });
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  await shownId(page);
  return page;
}


const call = (p: Page, fn: 'deletePage' | 'chooseTrail', arg: string | null) =>
  p.evaluate(([f, a]) => (window as unknown as { __pageView: Record<string, (x: string | null) => Promise<void>> }).__pageView[f!]!(a), [fn, arg] as const);
const today = () => invoke(s.harness, 'local_today') as Promise<string>;
const row = (id: string) => invoke(s.harness, 'get_page_for_mention', { pageId: id }) as Promise<{ date: string; page_number: number } | null>;
const bundle = async (id: string) => {
  const r = await row(id);
  return r ? ((await invoke(s.harness, 'get_page', { date: r.date, pageNumber: r.page_number, pageId: id })) as Bundle) : null;
};
const editorText = (p: Page) => p.locator('.editor-core .ProseMirror').innerText();
const cmds = async () => (await s.harness.commands()).map((c) => c.cmd);

const doc = (...content: object[]) => JSON.stringify({ type: 'doc', content });
const para = (text: string) => ({ type: 'paragraph', content: [{ type: 'text', text }] });

// A continuous trail whose living document was started on an earlier day.
async function continuousTrail(name: string): Promise<{ trail: string; canonical: string }> {
  const trail = ((await invoke(s.harness, 'create_lineage', { name, mode: 'continuous', parentId: null })) as { id: string }).id;
  const earlier = (await invoke(s.harness, 'create_new_page', { date: '2026-01-05' })) as Bundle;
  await invoke(s.harness, 'set_focus_lineage', { pageId: earlier.page.id, lineageId: trail });
  await invoke(s.harness, 'save_trail_content', {
    lineageId: trail,
    pageId: earlier.page.id,
    contentJson: doc({ type: 'dayMarker', attrs: { date: '2026-01-05', whatMatters: 'start' } }, para('living words')),
  });
  return { trail, canonical: earlier.page.id };
}

describe('deleting the shown page', () => {
  it('lands the pending typing, deletes, forgets the page and shows the previous one', async () => {
    const p = await openHost();
    const first = await shownId(p);
    await p.locator('body').click({ position: { x: 5, y: 5 } });
    await p.keyboard.press('Control+PageDown');
    const second = await shownId(p, first);
    await p.locator('.editor-core .ProseMirror').click();
    await p.keyboard.type('soon gone');
    await s.harness.control('clear', {});
    await call(p, 'deletePage', second);
    expect(await shownId(p, second)).toBe(first);
    expect(await row(second)).toBeNull();
    const order = await cmds();
    // the typing was saved before the delete, and nothing saves the page after it
    expect(order.indexOf('save_page_content')).toBeGreaterThanOrEqual(0);
    expect(order.indexOf('save_page_content')).toBeLessThan(order.indexOf('delete_focus'));
    await p.waitForTimeout(1500);
    const after = (await s.harness.commands()).slice((await s.harness.commands()).findIndex((c) => c.cmd === 'delete_focus'));
    expect(after.filter((c) => c.cmd === 'save_page_content' && (c.args as { pageId: string }).pageId === second)).toEqual([]);
    expect(await p.locator('.save-failing').count()).toBe(0);
  });

  it('a refused delete keeps the page shown with what was typed', async () => {
    const p = await openHost();
    const id = await shownId(p);
    await p.locator('.editor-core .ProseMirror').click();
    await p.keyboard.press('End');
    await p.keyboard.type(' still here');
    await s.harness.control('switch', { cmd: 'delete_focus', fail: 'the disk is full' });
    try {
      await call(p, 'deletePage', id);
    } finally {
      await s.harness.control('switch', { cmd: 'delete_focus', fail: null });
    }
    await p.waitForTimeout(300);
    expect(await p.locator('.page-view').getAttribute('data-page-id')).toBe(id);
    expect(await editorText(p)).toContain('still here');
    expect(await row(id)).not.toBeNull();
    await expect.poll(async () => (await bundle(id))!.page.content_json ?? '').toContain('still here');
  });
});

describe('joining a continuous trail', () => {
  it('from an empty page: the living document shows, the empty page goes, today is stamped with its focus', async () => {
    const { trail, canonical } = await continuousTrail('Novel');
    const fresh = (await invoke(s.harness, 'create_new_page', { date: await today() })) as Bundle;
    await invoke(s.harness, 'update_what_matters_now', { pageId: fresh.page.id, text: 'chapter two' });
    await invoke(s.harness, 'set_setting', { key: 'restore_last_page', value: 'true' });
    await invoke(s.harness, 'set_setting', { key: 'last_open_page_id', value: fresh.page.id });
    const p = await openHost();
    expect(await shownId(p)).toBe(fresh.page.id);
    await call(p, 'chooseTrail', trail);
    expect(await shownId(p, fresh.page.id)).toBe(canonical);
    expect(await row(fresh.page.id)).toBeNull();
    const d = await today();
    await expect
      .poll(async () => JSON.parse((await bundle(canonical))!.page.content_json ?? '{}').content?.filter((n: { type: string }) => n.type === 'dayMarker').map((n: { attrs: object }) => n.attrs))
      .toEqual([
        { date: '2026-01-05', whatMatters: 'start' },
        { date: d, whatMatters: 'chapter two' },
      ]);
    expect(await editorText(p)).toContain('living words');
    await invoke(s.harness, 'set_setting', { key: 'restore_last_page', value: 'false' });
  });

  it('from a page holding only an image: merged, never deleted empty-handed', async () => {
    const { trail, canonical } = await continuousTrail('Sketches');
    const png = [...Buffer.from('89504e470d0a1a0a0000000d4948445200000001000000010806000000' + '1f15c4890000000d49444154789c6360000000000200015e2ba0a40000000049454e44ae426082', 'hex')];
    const added = (await invoke(s.harness, 'attachment_add_bytes', { bytes: png, filename: 'dot.png', mimeType: 'image/png', sync: null })) as { blob_hash: string };
    const img = (await invoke(s.harness, 'create_new_page', { date: await today() })) as Bundle;
    const imageNode = { type: 'attachment', attrs: { blob_hash: added.blob_hash, kind: 'image', filename: 'dot.png', mime_type: 'image/png', size_bytes: png.length } };
    await invoke(s.harness, 'save_page_content', { pageId: img.page.id, contentJson: doc({ type: 'paragraph', content: [imageNode] }), yjsState: null });
    await invoke(s.harness, 'set_setting', { key: 'restore_last_page', value: 'true' });
    await invoke(s.harness, 'set_setting', { key: 'last_open_page_id', value: img.page.id });
    const p = await openHost();
    expect(await shownId(p)).toBe(img.page.id);
    await s.harness.control('clear', {});
    await call(p, 'chooseTrail', trail);
    expect(await shownId(p, img.page.id)).toBe(canonical);
    const used = await cmds();
    expect(used).toContain('append_page_to_canonical');
    expect(used).not.toContain('delete_focus');
    const merged = (await bundle(canonical))!.page.content_json ?? '';
    expect(merged).toContain(added.blob_hash);
    expect(merged).toContain('living words');
    await invoke(s.harness, 'set_setting', { key: 'restore_last_page', value: 'false' });
  });
});

describe('the header at phone width', () => {
  const header = (p: Page) => p.locator('.page-header').innerText();

  it('collapses into one pill while the keyboard is open and no overlay is', async () => {
    const trail = ((await invoke(s.harness, 'create_lineage', { name: 'Errands', mode: 'discrete', parentId: null })) as { id: string }).id;
    const fresh = (await invoke(s.harness, 'create_new_page', { date: await today() })) as Bundle;
    await invoke(s.harness, 'set_setting', { key: 'restore_last_page', value: 'true' });
    await invoke(s.harness, 'set_setting', { key: 'last_open_page_id', value: fresh.page.id });
    const p = await openHost({ width: 390, height: 844 });
    expect(await p.locator('.keyboard-pill').count()).toBe(0);
    expect(await p.locator('.editorial-line').count()).toBe(1);
    const line = p.getByPlaceholder('what matters now');
    // The empty focus line took the focus; a keyboard taking 340 px opens.
    await expect.poll(() => line.evaluate((el) => el === document.activeElement)).toBe(true);
    await p.setViewportSize({ width: 390, height: 504 });
    await expect.poll(() => p.locator('.keyboard-pill').textContent()).toBe('today');
    expect(await p.locator('.editorial-line').count()).toBe(0);

    await p.setViewportSize({ width: 390, height: 844 });
    await call(p, 'chooseTrail', trail);
    await expect.poll(() => header(p)).toContain('Errands');
    await line.focus();
    await p.setViewportSize({ width: 390, height: 504 });
    await expect.poll(() => p.locator('.keyboard-pill').textContent()).toBe('today · Errands');

    // The keyboard closing gives the full header back.
    await line.evaluate((el: HTMLElement) => el.blur());
    await p.setViewportSize({ width: 390, height: 844 });
    await expect.poll(() => p.locator('.keyboard-pill').count()).toBe(0);
    expect(await p.locator('.editorial-line').count()).toBe(1);

    // With the pin panel over the page, the keyboard leaves the header alone.
    await p.locator('.pins-chip').click();
    const search = p.getByRole('searchbox', { name: 'search pins' });
    await search.focus();
    await p.setViewportSize({ width: 390, height: 504 });
    await p.waitForTimeout(300);
    expect(await p.locator('.keyboard-pill').count()).toBe(0);
    expect(await p.locator('.editorial-line').count()).toBe(1);
    await invoke(s.harness, 'set_setting', { key: 'restore_last_page', value: 'false' });
  });
});

describe('the pin panel docked beside the page', () => {
  it('docks on a wide window, puts a pin on the page, closes on Escape and overlays once narrow', async () => {
    const fresh = (await invoke(s.harness, 'create_new_page', { date: await today() })) as Bundle;
    await invoke(s.harness, 'save_page_content', { pageId: fresh.page.id, contentJson: doc(para('page words')), yjsState: null });
    const source = (await invoke(s.harness, 'create_new_page', { date: '2026-01-07' })) as Bundle;
    await invoke(s.harness, 'create_pin', { lineageId: null, sourcePageId: source.page.id, objectType: 'note', content: 'kept elsewhere', title: 'keeper' });
    await invoke(s.harness, 'set_setting', { key: 'restore_last_page', value: 'true' });
    await invoke(s.harness, 'set_setting', { key: 'last_open_page_id', value: fresh.page.id });
    const p = await openHost({ width: 1600, height: 900 });
    const top = () => p.evaluate(() => (history.state as { quorvel?: string } | null)?.quorvel ?? null);
    await p.locator('.pins-chip').click();
    await expect.poll(() => p.locator('.pin-panel.docked').count()).toBe(1);
    expect(await p.locator('.pins-scrim').count()).toBe(0);
    expect(await p.locator('.pins-chip').getAttribute('aria-pressed')).toBe('true');
    // The page narrows and moves left by half the panel; the two sit side by side.
    expect(await p.locator('.page-view').evaluate((e: HTMLElement) => e.style.transform)).toBe('translateX(-190px)');
    // (measured once the slide has settled)
    const apart = () => p.evaluate(() => {
      const view = document.querySelector('.page-view')!.getBoundingClientRect();
      const panel = document.querySelector('.pin-panel')!.getBoundingClientRect();
      return panel.left - view.right;
    });
    await expect.poll(apart).toBeGreaterThanOrEqual(0);
    // Opened from its chip, the panel took the focus, so it holds its entry.
    await expect.poll(() => p.evaluate(() => !!document.activeElement?.closest('.pin-panel'))).toBe(true);
    expect(await top()).toBe('shared-objects-panel');

    await p.getByRole('button', { name: 'put keeper on this page' }).click();
    await expect.poll(() => editorText(p)).toContain('kept elsewhere');
    await expect.poll(async () => (await bundle(fresh.page.id))!.page.content_json ?? '').toContain('kept elsewhere');
    expect(await editorText(p)).toContain('page words');

    // Escape inside the docked panel closes it; the focus goes back to its chip.
    await p.getByRole('searchbox', { name: 'search pins' }).click();
    await expect.poll(top).toBe('shared-objects-panel');
    await p.keyboard.press('Escape');
    await expect.poll(() => p.locator('.pin-panel').count()).toBe(0);
    await expect.poll(top).toBeNull();
    await p.locator('.pins-chip').click();
    await expect.poll(() => p.locator('.pin-panel.docked').count()).toBe(1);

    // Too narrow for both: the panel overlays the page with its scrim.
    await p.setViewportSize({ width: 1000, height: 900 });
    await expect.poll(() => p.locator('.pin-panel.docked').count()).toBe(0);
    expect(await p.locator('.pins-scrim').count()).toBe(1);
    expect(await p.locator('.page-view').evaluate((e: HTMLElement) => e.style.transform)).toBe('');
    await expect.poll(top).toBe('shared-objects-panel');
    await p.locator('.pins-scrim').click({ position: { x: 5, y: 5 } });
    await expect.poll(() => p.locator('.pin-panel').count()).toBe(0);
    await invoke(s.harness, 'set_setting', { key: 'restore_last_page', value: 'false' });
  });
});
