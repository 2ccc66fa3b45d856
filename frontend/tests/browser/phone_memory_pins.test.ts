// The phone's memory tab, trail screen and pin screen in chromium with phone
// emulation, against the real commands.
import { readFileSync } from 'node:fs';
import type { BrowserContextOptions, Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { invoke, settled, useSession, type Harness, type Session } from './fixture';

const SHIM = readFileSync(new URL('../harness/shim.js', import.meta.url), 'utf8');
const PHONE: BrowserContextOptions = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true };

async function openPhone(s: Session): Promise<Page> {
  s.context = await s.browser.newContext(PHONE);
  await s.context.addInitScript({ content: SHIM });
  s.page = await s.context.newPage();
  s.page.on('console', (m) => {
    if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) s.problems.push(`console: ${m.text()}`);
  });
  s.page.on('pageerror', (e) => s.problems.push(`page: ${e.message}`));
  await s.page.goto(s.harness.base + '/');
  expect(await settled(s)).toBe('phone');
  await s.page.locator('.shell-tabbar').waitFor();
  return s.page;
}

async function toMemory(page: Page) {
  await page.locator('[data-tab-id="memory"]').click();
  await page.locator('[data-action-id="scope"]').waitFor();
}

const sheet = (page: Page, tag: string) => page.locator(`[data-sheet="${tag}"]`);
// exact label match, so "work" never picks "work notes"
function rowNamed(scope: ReturnType<Page['locator']>, label: string) {
  return scope.locator('.shell-row').filter({ has: scope.page().locator('.label', { hasText: new RegExp(`^${label}$`) }) });
}

async function page(h: Harness, date: string, title: string, lineageId: string | null = null, body = true): Promise<string> {
  const bundle = (await invoke(h, 'create_new_page', { date })) as { page: { id: string } };
  const id = bundle.page.id;
  await invoke(h, 'update_what_matters_now', { pageId: id, text: title });
  if (!body) return id;
  const doc = { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: `${title} body` }] }] };
  await invoke(h, 'save_page_content', { pageId: id, contentJson: JSON.stringify(doc), yjsState: null });
  if (lineageId) await invoke(h, 'set_focus_lineage', { pageId: id, lineageId });
  return id;
}

const addDays = (date: string, n: number) => {
  const d = new Date(`${date}T12:00:00Z`);
  d.setUTCDate(d.getUTCDate() + n);
  return d.toISOString().slice(0, 10);
};

describe('phone memory, trails and pins', () => {
  const s = useSession();
  let today = '';
  let work = '';

  it('refuses a case-only rename clash without a call, and deleting the scoping trail clears the scope', async () => {
    const h = s.harness;
    await invoke(h, 'mark_onboarding_complete');
    today = (await invoke(h, 'local_today')) as string;
    work = ((await invoke(h, 'create_lineage', { name: 'work', mode: 'discrete', parentId: null })) as { id: string }).id;
    await invoke(h, 'create_lineage', { name: 'Life', mode: 'discrete', parentId: null });
    await page(h, today, 'on the work trail', work);
    const p = await openPhone(s);
    await toMemory(p);

    await p.locator('[data-action-id="scope"]').click();
    await rowNamed(sheet(p, 'trail-scope'), 'work').click();
    await expect.poll(() => p.locator('[data-action-id="scope"]').textContent()).toBe('work');
    // the scope survives a visit to another tab
    await p.locator('[data-tab-id="page"]').click();
    await toMemory(p);
    expect(await p.locator('[data-action-id="scope"]').textContent()).toBe('work');
    await p.locator('[data-action-id="scope"]').click();
    await rowNamed(sheet(p, 'trail-scope'), 'work').click();

    const field = p.getByLabel('rename');
    await field.waitFor();
    await h.control('clear', {});
    await field.fill('LIFE');
    await field.blur();
    await expect.poll(() => p.locator('[data-testid="trail-error"]').textContent()).toContain('a trail named “LIFE” already exists');
    expect((await h.commands()).map((c) => c.cmd)).not.toContain('rename_lineage');

    await field.fill('work');
    await field.blur();
    await p.locator('.shell-row', { hasText: 'delete trail' }).click();
    await sheet(p, 'trail-delete').locator('.shell-row', { hasText: 'delete “work”' }).click();
    await expect.poll(() => p.locator('[data-action-id="scope"]').textContent()).toBe('trails');
    expect((await h.commands()).map((c) => c.cmd)).toContain('delete_lineage');
    // the page stays in memory, on no trail
    await p.locator('[data-action-id="scope"]').click();
    await expect.poll(() => rowNamed(sheet(p, 'trail-scope'), 'work').count()).toBe(0);
  });

  it('search finds a page outside the newest 100', async () => {
    const h = s.harness;
    await page(h, '2020-02-03', 'quokkas at dawn');
    for (let i = 0; i < 100; i++) await page(h, addDays(today, -(i % 20)), `filler ${i}`, null, false);
    const p = await openPhone(s);
    await toMemory(p);
    await p.getByRole('radiogroup', { name: 'memory mode' }).getByRole('radio', { name: 'pages', exact: true }).click();
    await expect.poll(() => p.locator('[data-testid="memory-pages"] .shell-row', { hasText: 'quokkas at dawn' }).count()).toBe(0);
    await p.getByLabel('search', { exact: true }).fill('quokkas');
    await expect.poll(() => p.locator('[data-testid="memory-pages"] .shell-row', { hasText: 'quokkas at dawn' }).count()).toBe(1);
  }, 120_000);

  it('an edit that no target takes rolls back with the toast', async () => {
    const h = s.harness;
    const source = await page(h, today, 'pin source');
    await invoke(h, 'create_pin', { lineageId: null, sourcePageId: source, objectType: 'note', content: 'kept words', title: 'the kept pin' });
    const p = await openPhone(s);
    await toMemory(p);
    await p.getByRole('radiogroup', { name: 'memory mode' }).getByRole('radio', { name: 'pins', exact: true }).click();
    await p.locator('[data-testid="memory-pins"] .shell-row', { hasText: 'the kept pin' }).click();
    const text = p.getByLabel('pin text');
    await text.waitFor();
    for (const cmd of ['load_page_content_for_modal', 'save_page_content_with_pin_refresh', 'update_pin_content'])
      await h.control('switch', { cmd, fail: 'refused' });
    s.allow('pin edit:');
    await text.fill('changed words');
    await p.getByRole('button', { name: 'back' }).click();
    await expect.poll(() => p.locator('.shell-toast').textContent()).toBe('that edit did not save. the pin still holds what it held before.');
    for (const cmd of ['load_page_content_for_modal', 'save_page_content_with_pin_refresh', 'update_pin_content'])
      await h.control('switch', { cmd, fail: null });
    const pins = (await invoke(h, 'get_pins', { lineageId: null })) as { title: string; content: string }[];
    expect(pins.find((x) => x.title === 'the kept pin')?.content).toBe('kept words');
    // the list shows the stored pin again
    await p.locator('[data-testid="memory-pins"] .shell-row', { hasText: 'the kept pin' }).click();
    await expect.poll(() => p.getByLabel('pin text').inputValue()).toBe('kept words');
    // with the targets back, the same edit lands on the source page and the pin
    await p.getByLabel('pin text').fill('changed words');
    await p.getByRole('button', { name: 'back' }).click();
    await expect
      .poll(async () => ((await invoke(h, 'get_pins', { lineageId: null })) as { title: string; content: string }[]).find((x) => x.title === 'the kept pin')?.content)
      .toBe('changed words');
  });
});
