// The page by keyboard in the app: where the keys go after a control opens
// a page, the trail picker without a mouse, what carrying pins forward puts
// on a page, the pins panel and memory giving the focus back, and the
// page's heading.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, shownId as shownPage, useSession } from './fixture';

// Shown with its editor up: the keys these rows type go to it.
const shownId = (p: Page, not?: string) => shownPage(p, not, { editor: true });

const s = useSession();

interface Bundle {
  page: { id: string; date: string; lineage_id: string | null; content_json: string | null };
}

async function openApp(o: { width?: number; height?: number } = {}): Promise<Page> {
  await invoke(s.harness, 'mark_onboarding_complete');
  const page = await s.open(o);
  await shownId(page);
  return page;
}


const today = () => invoke(s.harness, 'local_today') as Promise<string>;
const stored = async (id: string) => (await invoke(s.harness, 'get_page', { date: null, pageNumber: null, pageId: id })) as Bundle;
const paragraphs = (p: Page) => p.locator('.page-view .editor-core .ProseMirror > p').allInnerTexts();
const focusedIs = (p: Page, selector: string) => p.evaluate((sel) => !!document.activeElement?.matches(sel), selector);
const EDITOR = '.page-view .editor-core .ProseMirror';

describe('keys after a control that opens a page', () => {
  it.each<[string, number, (p: Page) => Promise<void>]>([
    ['the rail\'s "+"', 1200, (p) => p.getByRole('button', { name: 'new focus' }).click()],
    [
      '"+ new page" in the narrow header\'s pages sheet',
      400,
      async (p) => {
        await p.getByRole('button', { name: 'open pages' }).click();
        await p.getByRole('button', { name: '+ new page' }).click();
      },
    ],
  ])('%s: the editor takes the keys, in order', async (_name, width, press) => {
    // two pages, so that the header lists them
    await invoke(s.harness, 'get_or_create_today');
    await invoke(s.harness, 'create_new_page', { date: await today() });
    const p = await openApp({ width, height: 800 });
    const before = await shownId(p);
    await press(p);
    const made = await shownId(p, before);
    await expect.poll(() => focusedIs(p, EDITOR)).toBe(true);
    await p.keyboard.type('hello', { delay: 40 });
    await expect.poll(() => paragraphs(p)).toEqual(['hello']);
    await expect.poll(async () => (await stored(made)).page.content_json ?? '').toContain('"text":"hello"');
  });
});

describe('the trail picker by keyboard', () => {
  const rows = (p: Page) => p.locator('.trail-chip-wrap .dropdown .row .name').allInnerTexts();
  const chipLabel = (p: Page) => p.locator('.trail-chip-wrap .trigger-chip').first().getAttribute('aria-label');

  // `want` names the trail picked, from the rows listed once the name is typed.
  it.each<[string, string, string[], (names: string[]) => string]>([
    ['its name and Enter picks that trail, whichever row it is', 'garden', ['Enter'], () => 'garden'],
    ['the other name it is a part of, and Enter', 'gardening', ['Enter'], () => 'gardening'],
    ['↓ ↓ Enter picks the second row', '', ['ArrowDown', 'ArrowDown', 'Enter'], (names) => names[1]!],
    ['↑ Enter picks the last row', '', ['ArrowUp', 'Enter'], (names) => names[names.length - 1]!],
    ['a part of a name, ↓ and Enter picks the second match', 'gard', ['ArrowDown', 'Enter'], (names) => names[1]!],
    ['a name no trail has creates it on Enter', 'compost', ['Enter'], () => 'compost'],
  ])('%s', async (_name, typed, keys, want) => {
    for (const name of ['gardening', 'garden', 'work']) {
      const have = (await invoke(s.harness, 'get_lineages')) as { name: string }[];
      if (!have.some((t) => t.name === name)) await invoke(s.harness, 'create_lineage', { name, mode: 'discrete', parentId: null });
    }
    const page = (await invoke(s.harness, 'get_or_create_today')) as Bundle;
    await invoke(s.harness, 'set_focus_lineage', { pageId: page.page.id, lineageId: null });
    const p = await openApp();
    await p.getByRole('button', { name: 'pick trail' }).click();
    const search = p.getByRole('textbox', { name: 'search or create a trail' });
    await expect.poll(() => focusedIs(p, 'input.search')).toBe(true);
    if (typed) await search.pressSequentially(typed);
    await expect.poll(async () => (await rows(p)).every((n) => n.toLowerCase().includes(typed))).toBe(true);
    const expected = want(await rows(p));
    for (const k of keys) await p.keyboard.press(k);
    await expect.poll(() => chipLabel(p)).toBe(`change trail (${expected})`);
    const trails = (await invoke(s.harness, 'get_lineages')) as { id: string; name: string }[];
    await expect.poll(async () => (await stored(page.page.id)).page.lineage_id).toBe(trails.find((t) => t.name === expected)!.id);
  });
});

describe('carrying pins forward', () => {
  it('brings the trail\'s pins from other pages, never one cut from the page itself', async () => {
    const orchard = (await invoke(s.harness, 'create_lineage', { name: 'orchard', mode: 'discrete', parentId: null })) as { id: string };
    const other = (await invoke(s.harness, 'create_new_page', { date: await today() })) as Bundle;
    await invoke(s.harness, 'set_focus_lineage', { pageId: other.page.id, lineageId: orchard.id });
    const kept = (await invoke(s.harness, 'create_pin', { lineageId: orchard.id, sourcePageId: other.page.id, objectType: 'note', content: 'water the saplings', title: null })) as { id: string };
    await invoke(s.harness, 'update_pin_auto_insert', { id: kept.id, autoInsert: true });
    const fresh = (await invoke(s.harness, 'create_new_page', { date: await today() })) as Bundle;
    await invoke(s.harness, 'set_setting', { key: 'last_open_page_id', value: fresh.page.id });
    await invoke(s.harness, 'set_setting', { key: 'restore_last_page', value: 'true' });
    const p = await openApp();
    await expect.poll(() => shownId(p)).toBe(fresh.page.id);
    await p.locator(EDITOR).click();
    await p.keyboard.type('plant the apple trees', { delay: 20 });
    await p.keyboard.press('Control+p');
    const pinned = async () => ((await invoke(s.harness, 'get_pins', { lineageId: null })) as { id: string; source_page_id: string }[]).filter((x) => x.source_page_id === fresh.page.id);
    await expect.poll(async () => (await pinned()).length).toBe(1);
    await invoke(s.harness, 'update_pin_auto_insert', { id: (await pinned())[0]!.id, autoInsert: true });
    await p.getByRole('button', { name: 'pick trail' }).click();
    await p.locator('.trail-chip-wrap .row-main', { hasText: 'orchard' }).click();
    await expect.poll(async () => (await stored(fresh.page.id)).page.lineage_id).toBe(orchard.id);
    // the other page's pin comes in the same append as any other would
    await expect.poll(() => p.locator(EDITOR).innerText()).toContain('water the saplings');
    const text = await p.locator(EDITOR).innerText();
    expect(text.split('plant the apple trees').length - 1).toBe(1);
  });
});

describe('giving the focus back', () => {
  it.each<[string, number, string]>([
    ['docked, Escape', 1400, 'Escape'],
    ['docked, shift+tab out of it', 1400, 'Shift+Tab'],
    ['overlaid, Escape', 900, 'Escape'],
    ['overlaid, shift+tab out of it', 900, 'Shift+Tab'],
  ])('the pins panel, %s: closes and the focus is on "pins" again', async (_name, width, key) => {
    const p = await openApp({ width, height: 820 });
    await p.locator('.page-view .pins-chip').click();
    const panel = p.locator('aside.pin-panel');
    await panel.waitFor();
    await expect.poll(() => p.evaluate(() => !!document.querySelector('aside.pin-panel')?.contains(document.activeElement))).toBe(true);
    expect(await panel.evaluate((el) => el.classList.contains('docked'))).toBe(width === 1400);
    // from the first control, where shift+tab leaves
    await p.evaluate(() => {
      const all = document.querySelectorAll<HTMLElement>('aside.pin-panel :is(a[href], button:not([disabled]), input:not([disabled]), [tabindex]:not([tabindex="-1"]))');
      [...all].find((el) => el.tabIndex >= 0 && el.getClientRects().length > 0)?.focus();
    });
    await p.keyboard.press(key);
    await expect.poll(() => panel.count()).toBe(0);
    await expect.poll(() => focusedIs(p, '.page-view .pins-chip')).toBe(true);
  });

  it.each<[string, (p: Page) => Promise<void>]>([
    ['"open memory"', (p) => p.getByRole('button', { name: 'open memory' }).click()],
    ['ctrl+↑', (p) => p.keyboard.press('Control+ArrowUp')],
  ])('memory opened with %s holds the focus; Escape gives it to "open memory"', async (_name, openMemory) => {
    const p = await openApp();
    await openMemory(p);
    await expect.poll(() => focusedIs(p, '.memory-view')).toBe(true);
    expect(await p.getByRole('region', { name: 'memory' }).count()).toBe(1);
    await p.keyboard.press('Escape');
    await shownId(p);
    await expect.poll(() => focusedIs(p, '.page-view button.open-memory')).toBe(true);
  });
});

describe("the page's heading", () => {
  const longDate = (date: string) => {
    const [y, m, d] = date.split('-').map(Number);
    return new Date(y!, m! - 1, d!).toLocaleDateString('en-GB', { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' }).toLowerCase().replace(/,/g, '');
  };
  const heading = async (p: Page) => (await p.getByRole('heading', { level: 1 }).allInnerTexts()).join(' | ');

  it('names the date, and the page of the day when there are several', async () => {
    const date = await today();
    await invoke(s.harness, 'get_or_create_today');
    const count = (await invoke(s.harness, 'get_page_count_for_date', { date })) as number;
    const p = await openApp();
    const first = await shownId(p);
    const name = longDate(date);
    await expect.poll(() => heading(p)).toMatch(count > 1 ? new RegExp(`^${name}, page \\d+ of ${count}$`) : new RegExp(`^${name}$`));
    await p.getByRole('button', { name: 'new focus' }).click();
    await shownId(p, first);
    await expect.poll(() => heading(p)).toBe(`${name}, page ${count + 1} of ${count + 1}`);
  });
});
