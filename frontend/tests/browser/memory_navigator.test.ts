// Memory, the command palette and the backlinks list on test hosts against
// the real commands: the 30-day window from the opening day, a search and a
// chosen day that reach past the newest 100 pages, pin edits and a failed
// unpin that keeps its row, a sync pull, palette rows with a navigation, and
// one backlink per referring page.
import { beforeAll, describe, expect, it } from 'vitest';
import { invoke, useSession, type Session } from './fixture';

const pad = (n: number) => String(n).padStart(2, '0');
function daysAgo(n: number): string {
  const d = new Date();
  d.setHours(12, 0, 0, 0);
  d.setDate(d.getDate() - n);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

async function page(s: Session, date: string, focus: string): Promise<string> {
  const p = (await invoke(s.harness, 'create_new_page', { date })) as { page: { id: string } };
  await invoke(s.harness, 'update_what_matters_now', { pageId: p.page.id, text: focus });
  return p.page.id;
}

describe('memory', () => {
  const s = useSession(undefined, { hosts: true });
  let recent = '';

  beforeAll(async () => {
    recent = await page(s, daysAgo(10), 'inside the window');
    await page(s, daysAgo(40), 'past the window');
    // fillers push the oldest page out of the newest 100
    for (let i = 0; i < 100; i++) await page(s, daysAgo(60), `filler ${i}`);
    await page(s, daysAgo(400), 'zephyr harvest');
    await invoke(s.harness, 'create_pin', { lineageId: null, sourcePageId: recent, objectType: 'note', content: 'keep this line', title: 'kept pin' });
  });

  async function openMemory() {
    const p = await s.open({ path: '/tests/hosts/memory.html' });
    await p.getByTestId('count-line').waitFor();
    return p;
  }

  it('opens on the trail map of the last 30 days', async () => {
    const p = await openMemory();
    expect(await p.locator('.memory-view').getAttribute('data-mode')).toBe('trailmap');
    await expect.poll(() => p.getByTestId('count-line').textContent()).toBe('1 of 100 pages · 99 hidden by "this month"');
    expect(await p.locator('.map-title').allTextContents()).toEqual(['inside the window']);
    expect(await p.locator('.map-row').getAttribute('data-date')).toBe(daysAgo(10));
    expect(await p.getByRole('group', { name: 'showing' }).textContent()).toContain('this month');

    // a page opens read-only, and "open in editor" hands it to the page view
    await p.locator('.map-title').click();
    const preview = p.getByTestId('page-preview');
    await expect.poll(() => preview.locator('.focus').textContent()).toBe('inside the window');
    await preview.getByRole('button', { name: 'open in editor →' }).click();
    const continued = JSON.parse((await p.evaluate(() => document.body.dataset.continued)) ?? '{}');
    expect(continued).toEqual({ date: daysAgo(10), page_number: 1, page_id: recent });
    await expect.poll(() => preview.count()).toBe(0);
  });

  it('search finds a page outside the newest 100, with no date pill', async () => {
    const p = await openMemory();
    await p.getByRole('searchbox', { name: 'search your writing' }).or(p.getByLabel('search your writing')).first().fill('zephyr');
    await expect.poll(() => p.locator('.map-title').allTextContents()).toEqual(['zephyr harvest']);
    expect(await p.getByTestId('count-line').textContent()).toBe('1 page');
    expect(await p.getByRole('group', { name: 'showing' }).count()).toBe(0);
    // the pages mode shows the match in its snippet
    await p.keyboard.press('Escape');
    await expect.poll(() => p.locator('.map-title').count()).toBe(1);
    expect(await p.locator('.map-title').textContent()).toBe('inside the window');
  });

  it('a chosen old day brings its pages in from beyond the pool', async () => {
    const p = await openMemory();
    const day = daysAgo(400);
    await p.getByRole('button', { name: /^filters/ }).click();
    const now = new Date();
    const months = now.getFullYear() * 12 + now.getMonth() - (Number(day.slice(0, 4)) * 12 + Number(day.slice(5, 7)) - 1);
    for (let i = 0; i < months; i++) await p.getByRole('button', { name: 'previous month' }).click();
    await p.locator(`.inline-picker [data-date="${day}"]`).click();
    await expect.poll(() => p.locator('.map-title').allTextContents()).toEqual(['zephyr harvest']);
    const [, mon, dd] = day.split('-');
    const label = `${Number(dd)} ${['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'][Number(mon) - 1]}`;
    const pills = await p.getByRole('group', { name: 'showing' }).textContent();
    expect(pills).toContain(label);
    expect(pills).not.toContain('this month');
  });

  it('a note pin edited in its dialog saves on Escape; a failed save says so', async () => {
    const p = await openMemory();
    await p.getByRole('radio', { name: 'pins' }).click();
    await p.getByRole('button', { name: 'open kept pin' }).click();
    const text = p.getByRole('textbox', { name: 'pin text' });
    await text.fill('keep this line\nand this one');
    await p.keyboard.press('Escape');
    await expect.poll(() => text.count()).toBe(0);
    await expect.poll(async () => ((await invoke(s.harness, 'get_pins', { lineageId: null })) as { content: string }[])[0]!.content).toBe('keep this line\nand this one');

    await s.harness.control('switch', { cmd: 'update_pin_content', delayMs: 0, fail: 'database is locked' });
    await p.getByRole('button', { name: 'open kept pin' }).click();
    await p.getByRole('textbox', { name: 'pin title' }).fill('renamed');
    await p.getByRole('button', { name: 'close' }).click();
    await expect.poll(() => p.getByRole('status').filter({ hasText: 'edit' }).textContent()).toBe('that edit did not save. the pin still holds what it held before.');
    await s.harness.control('switch', { cmd: 'update_pin_content', delayMs: 0, fail: null });
    expect(((await invoke(s.harness, 'get_pins', { lineageId: null })) as { title: string }[])[0]!.title).toBe('kept pin');
  });

  it('a failing unpin keeps the row and says so; the next one removes it', async () => {
    const p = await openMemory();
    await p.getByRole('radio', { name: 'pins' }).click();
    const row = p.locator('.pin-row', { hasText: 'kept pin' });
    await row.waitFor();
    await s.harness.control('switch', { cmd: 'delete_pin', delayMs: 0, fail: 'database is locked' });
    s.allow('memory: could not unpin');
    await row.getByRole('button', { name: 'more for kept pin' }).click();
    await p.getByRole('menuitem', { name: 'unpin…' }).click();
    await p.getByRole('menuitem', { name: 'unpin', exact: true }).click();
    await expect.poll(() => p.getByRole('status').filter({ hasText: 'unpin' }).textContent()).toBe('that unpin did not go through. the pin is still here.');
    expect(await row.count()).toBe(1);
    expect((await invoke(s.harness, 'get_pins', { lineageId: null })) as unknown[]).toHaveLength(1);

    await s.harness.control('switch', { cmd: 'delete_pin', delayMs: 0, fail: null });
    await row.getByRole('button', { name: 'more for kept pin' }).click();
    await p.getByRole('menuitem', { name: 'unpin…' }).click();
    await p.getByRole('menuitem', { name: 'unpin', exact: true }).click();
    await expect.poll(() => row.count()).toBe(0);
    expect(await p.getByText('that unpin did not go through').count()).toBe(0);
  });
  it('a sync pull reads the pool again', async () => {
    const p = await openMemory();
    await page(s, daysAgo(5), 'arrived by sync');
    await p.evaluate(() => (window as unknown as { __quorvelEmit: (e: string) => void }).__quorvelEmit('sync-pulled'));
    await expect.poll(() => p.locator('.map-title').allTextContents()).toEqual(['arrived by sync', 'inside the window']);
  });

  it("the trail map shows a search's match in its snippet, marked with the find fill in both tones", async () => {
    const id = await page(s, daysAgo(4), 'the marsh walk');
    const words = `${'before the tide '.repeat(6)}the heron stood still ${'after the tide '.repeat(6)}`.trim();
    const doc = { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: words }] }] };
    await invoke(s.harness, 'save_page_content', { pageId: id, contentJson: JSON.stringify(doc), yjsState: null });
    const p = await openMemory();
    await p.getByLabel('search your writing').first().fill('Heron');
    const entry = p.locator('.map-entry', { hasText: 'the marsh walk' });
    await expect.poll(() => entry.locator('mark').textContent()).toBe('heron');
    const at = words.indexOf('heron');
    expect(await entry.locator('.map-preview').textContent()).toBe(`…${words.slice(at - 60, at)}heron${words.slice(at + 5, at + 65)}…`);
    for (const tone of ['cream', 'dark']) {
      await p.evaluate((t) => (document.documentElement.dataset.tone = t), tone);
      const [fill, mark] = await entry.locator('mark').evaluate((m) => {
        const probe = document.createElement('span');
        probe.style.background = 'var(--find-fill)';
        document.body.append(probe);
        const want = getComputedStyle(probe).backgroundColor;
        probe.remove();
        return [want, getComputedStyle(m).backgroundColor];
      });
      expect(mark, tone).toBe(fill);
    }
  });
});

describe('palette and backlinks', () => {
  const s = useSession(undefined, { hosts: true });
  let target = '';
  let source = '';
  let trailId = '';

  beforeAll(async () => {
    const trail = (await invoke(s.harness, 'create_lineage', { name: 'work', mode: 'discrete', parentId: null })) as { id: string };
    trailId = trail.id;
    target = await page(s, daysAgo(2), 'alpha target');
    await invoke(s.harness, 'set_focus_lineage', { pageId: target, lineageId: trailId });
    source = await page(s, daysAgo(1), 'beta source');
    const ref = { type: 'pageRef', attrs: { targetId: target } };
    const doc = { type: 'doc', content: [{ type: 'paragraph', content: [ref, { type: 'text', text: ' and again ' }, ref] }] };
    await invoke(s.harness, 'save_page_content', { pageId: source, contentJson: JSON.stringify(doc), yjsState: null });
  });

  it('offers commands from two characters and navigates to a chosen page', async () => {
    const p = await s.open({ path: `/tests/hosts/navigator.html?page=${target}&trail=${trailId}&name=work` });
    await p.locator('#open-palette').click();
    const input = p.getByRole('textbox', { name: 'jump to a page' });
    await input.waitFor();
    const rows = () => p.locator('.palette .row').allTextContents();
    await expect.poll(async () => (await rows()).length).toBe(2);

    await input.fill('c');
    await expect.poll(rows).not.toContain('copy link to this page');
    await input.fill('co');
    await expect.poll(async () => (await rows())[0]).toBe('copy link to this page');
    await input.fill('tr');
    await expect.poll(async () => (await rows()).slice(0, 2)).toEqual(['rename trail “work”…', 'delete trail “work”…']);

    await input.fill('alpha');
    // the arrow is an icon, not text
    await expect.poll(async () => (await rows()).map((r) => r.replace(/\s+/g, ' ').trim())).toEqual(['work › alpha target']);
    await input.press('Enter');
    await expect.poll(() => p.evaluate(() => document.body.dataset.navigated)).toBe(target);
    await expect.poll(() => input.count()).toBe(0);

    await p.locator('#open-palette').click();
    await input.fill('co');
    await expect.poll(async () => (await rows())[0]).toBe('copy link to this page');
    await input.press('Enter');
    await expect.poll(() => p.evaluate(() => document.body.dataset.copied)).toBe(target);
  });

  it('lists a page that references this one twice as one backlink', async () => {
    const p = await s.open({ path: `/tests/hosts/navigator.html?page=${target}` });
    const list = p.getByTestId('backlinks');
    await list.waitFor();
    expect(await list.locator('.section-header').textContent()).toMatch(/^referenced from\s*· 1$/);
    const links = list.locator('.backlink');
    expect(await links.count()).toBe(1);
    expect(await links.textContent()).toContain('beta source');
    await links.click();
    expect(await p.evaluate(() => document.body.dataset.backlink)).toBe(source);
  });
});
