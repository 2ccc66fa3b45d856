// The focus rail, the trail manager and the pin views against the real
// commands, mounted alone in the test hosts.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, useSession } from './fixture';

interface PinRow {
  id: string;
  content: string;
  auto_insert: boolean;
  position: number;
}

const ready = (page: Page) => page.waitForFunction(() => document.body.dataset.ready === 'true');
const rowOrder = (page: Page) => page.locator('.pin-row').evaluateAll((rows) => rows.map((r) => r.querySelector('.title')?.textContent ?? ''));

describe('the first trail', () => {
  const s = useSession(undefined, { hosts: true });

  it('is created on Enter in the search field, as "+ create" does', async () => {
    expect(await invoke(s.harness, 'get_lineages')).toEqual([]);
    const page = await s.open({ path: '/tests/hosts/rail.html' });
    await ready(page);
    await page.getByRole('button', { name: 'pick trail' }).click();
    const search = page.getByRole('textbox', { name: 'search or create a trail' });
    await search.fill('Reading');
    await page.getByRole('button', { name: '+ create "Reading"' }).waitFor();
    await search.press('Enter');
    await expect.poll(async () => ((await invoke(s.harness, 'get_lineages')) as { name: string }[]).map((t) => t.name)).toEqual(['Reading']);
    await expect.poll(() => page.locator('.log').textContent()).toContain('trail ');
  });
});

describe('rail and pins', () => {
  const s = useSession(undefined, { hosts: true });

  it('guards the delete of a page: only with a second page, armed for 2 s, a second click deletes', async () => {
    const h = s.harness;
    const today = (await invoke(h, 'local_today')) as string;
    await invoke(h, 'get_or_create_today');
    const page = await s.open({ path: '/tests/hosts/rail.html' });
    await ready(page);

    await page.locator('.dot').first().hover();
    expect(await page.locator('.focus-rail .delete').count()).toBe(0);

    await page.getByRole('button', { name: 'new focus' }).click();
    await page.waitForFunction(() => document.body.dataset.count === '2');
    const slot = page.locator('.dot-slot').nth(1);
    await slot.hover();
    const x = slot.locator('.delete');
    expect(await x.getAttribute('aria-label')).toBe('remove focus');
    await x.click();
    expect(await x.getAttribute('aria-label')).toBe('tap to delete this focus');
    await page.waitForTimeout(2300);
    expect(await x.getAttribute('aria-label')).toBe('remove focus');
    expect(((await invoke(h, 'get_focuses_for_date', { date: today })) as unknown[]).length).toBe(2);

    await x.click();
    await x.click();
    await page.waitForFunction(() => document.body.dataset.count === '1');
    expect(((await invoke(h, 'get_focuses_for_date', { date: today })) as unknown[]).length).toBe(1);

    // Past 8 pages the dots become a counter.
    for (let i = 0; i < 8; i++) await invoke(h, 'create_new_page', { date: today });
    await page.evaluate(() => (window as unknown as { __host: { reload(): Promise<void> } }).__host.reload());
    await page.waitForFunction(() => document.body.dataset.count === '9');
    expect(await page.locator('.focus-rail .position').textContent()).toBe('1 / 9');
    expect(await page.getByRole('button', { name: 'previous page' }).isDisabled()).toBe(true);
    expect(await page.locator('.dot').count()).toBe(0);
  });

  it('renames a trail, showing the taken-name text under the row and keeping the rename open', async () => {
    const h = s.harness;
    for (const name of ['Work', 'Life', 'main']) await invoke(h, 'create_lineage', { name, mode: 'discrete', parentId: null });
    const page = await s.open({ path: '/tests/hosts/rail.html' });
    await ready(page);
    await page.getByRole('button', { name: 'pick trail' }).click();
    const row = (name: string) => page.locator('.manager .row').filter({ has: page.getByRole('button', { name, exact: true }) });

    expect(await row('main').getByRole('button', { name: 'trail actions' }).count()).toBe(0);
    await row('Work').getByRole('button', { name: 'trail actions' }).click();
    await page.getByRole('menuitem', { name: 'rename' }).click();
    const input = page.getByRole('textbox', { name: 'new name' });
    await input.fill(' Life ');
    await input.press('Enter');
    await expect.poll(() => page.locator('.row-error').textContent()).toBe('a trail named "Life" already exists');
    expect(await input.isVisible()).toBe(true);

    await input.fill('Job');
    await input.press('Enter');
    await expect.poll(() => row('Job').count()).toBe(1);
    const names = ((await invoke(h, 'get_lineages')) as { name: string }[]).map((t) => t.name).sort();
    expect(names).toEqual(['Job', 'Life', 'main']);

    // Escape closes the manager when nothing inside it is open.
    await page.getByRole('textbox', { name: 'search or create a trail' }).press('Escape');
    expect(await page.locator('.manager').count()).toBe(0);
  });

  it('creates a trail on Enter, and deleting the current trail with "move pages to" reports the target', async () => {
    const h = s.harness;
    const trails = (await invoke(h, 'get_lineages')) as { id: string; name: string }[];
    const job = trails.find((t) => t.name === 'Job')!;
    const life = trails.find((t) => t.name === 'Life')!;
    const page = await s.open({ path: '/tests/hosts/rail.html' });
    await ready(page);
    const log = () => page.locator('.log').textContent();

    await page.getByRole('button', { name: 'pick trail' }).click();
    const search = page.getByRole('textbox', { name: 'search or create a trail' });
    await search.fill('Garden');
    expect(await page.getByRole('button', { name: '+ create "Garden"' }).count()).toBe(1);
    await search.press('Enter');
    await expect.poll(async () => ((await invoke(h, 'get_lineages')) as { name: string }[]).some((t) => t.name === 'Garden')).toBe(true);
    const garden = ((await invoke(h, 'get_lineages')) as { id: string; name: string }[]).find((t) => t.name === 'Garden')!;
    await expect.poll(log).toContain(`trail ${garden.id}`);

    await page.evaluate((id) => (window as unknown as { __host: { setLineage(id: string): void } }).__host.setLineage(id), life.id);
    await page.getByRole('button', { name: 'change trail (Life)' }).click();
    const lifeRow = page.locator('.manager .row').filter({ has: page.getByRole('button', { name: 'Life', exact: true }) });
    await lifeRow.getByRole('button', { name: 'trail actions' }).click();
    await page.getByRole('menuitem', { name: 'delete' }).click();
    await page.getByRole('radio', { name: 'move pages to' }).click();
    const del = page.locator('.panel').getByRole('button', { name: 'delete', exact: true });
    expect(await del.isDisabled()).toBe(true);
    await page.locator('.panel').getByRole('radio', { name: 'Job', exact: true }).click();
    await del.click();
    await expect.poll(log).toContain(`trail ${job.id}`);
    expect(((await invoke(h, 'get_lineages')) as { id: string }[]).some((t) => t.id === life.id)).toBe(false);
  });

  it('a reorder by drag survives a reload', async () => {
    const h = s.harness;
    const bundle = (await invoke(h, 'get_or_create_today')) as { page: { id: string } };
    const ids: Record<string, string> = {};
    for (const t of ['alpha', 'beta', 'gamma']) {
      const p = (await invoke(h, 'create_pin', { lineageId: null, sourcePageId: bundle.page.id, objectType: 'note', content: `${t} text`, title: t })) as PinRow;
      ids[t] = p.id;
    }
    const page = await s.open({ path: '/tests/hosts/pins.html' });
    await ready(page);
    await expect.poll(() => rowOrder(page)).toEqual(['alpha', 'beta', 'gamma']);

    await page.dragAndDrop(`.pin-row[data-pin-id="${ids.gamma}"]`, `.pin-row[data-pin-id="${ids.alpha}"]`);
    await expect.poll(() => rowOrder(page)).toEqual(['gamma', 'alpha', 'beta']);
    await expect.poll(async () => (await h.commands()).some((c) => c.cmd === 'reorder_pins')).toBe(true);

    await page.reload();
    await ready(page);
    await expect.poll(() => rowOrder(page)).toEqual(['gamma', 'alpha', 'beta']);
    const stored = (await invoke(h, 'get_pins', { lineageId: null })) as PinRow[];
    expect(stored.filter((p) => Object.values(ids).includes(p.id)).map((p) => p.id)).toEqual([ids.gamma, ids.alpha, ids.beta]);
  });

  it('docked, the panel holds a back-stack entry only while the focus is inside it; Escape closes it', async () => {
    const page = await s.open({ path: '/tests/hosts/pins.html?docked=1' });
    await ready(page);
    const top = () => page.evaluate(() => (history.state as { quorvel?: string } | null)?.quorvel ?? null);
    expect(await top()).toBeNull();
    const search = page.getByRole('searchbox', { name: 'search pins' });
    await search.click();
    await expect.poll(top).toBe('shared-objects-panel');
    await page.locator('body').click({ position: { x: 5, y: 5 } });
    await expect.poll(top).toBeNull();
    await search.click();
    await search.press('Escape');
    await expect.poll(() => page.locator('.log').textContent()).toBe('close');
  });

  it('overlaid, the panel holds a back-stack entry from the start and Escape closes it', async () => {
    const overlaid = await s.open({ path: '/tests/hosts/pins.html' });
    await ready(overlaid);
    await expect.poll(() => overlaid.evaluate(() => (history.state as { quorvel?: string } | null)?.quorvel ?? null)).toBe('shared-objects-panel');
    await overlaid.getByRole('searchbox', { name: 'search pins' }).press('Escape');
    await expect.poll(() => overlaid.locator('.log').textContent()).toBe('close');
  });

  it('updating a diverged two-line note keeps both lines', async () => {
    const h = s.harness;
    const bundle = (await invoke(h, 'create_new_page', { date: (await invoke(h, 'local_today')) as string })) as { page: { id: string } };
    const pin = (await invoke(h, 'create_pin', { lineageId: null, sourcePageId: bundle.page.id, objectType: 'note', content: 'line one', title: 'two lines' })) as PinRow;
    const doc = {
      type: 'doc',
      content: [
        {
          type: 'paragraph',
          attrs: { pinId: pin.id, blockId: 'b00000000001' },
          content: [{ type: 'text', text: 'line one' }, { type: 'hardBreak' }, { type: 'text', text: 'line two' }],
        },
      ],
    };
    await invoke(h, 'save_page_content', { pageId: bundle.page.id, contentJson: JSON.stringify(doc), yjsState: null });

    const page = await s.open({ path: `/tests/hosts/pins.html?dialog=${pin.id}` });
    await ready(page);
    await page.getByRole('button', { name: 'update pin' }).click();
    await expect.poll(() => page.locator('.log').textContent()).toContain('resolved');
    expect(await page.getByText('source changed on another device').count()).toBe(0);
    const stored = ((await invoke(h, 'get_pins', { lineageId: null })) as PinRow[]).find((p) => p.id === pin.id)!;
    expect(stored.content).toBe('line one\nline two');
  });

  it('carry forward goes back when update_pin_auto_insert fails, and holds when it succeeds', async () => {
    const h = s.harness;
    const bundle = (await invoke(h, 'get_or_create_today')) as { page: { id: string } };
    const trail = (await invoke(h, 'create_lineage', { name: 'Carry', mode: 'discrete', parentId: null })) as { id: string };
    const pin = (await invoke(h, 'create_pin', { lineageId: trail.id, sourcePageId: bundle.page.id, objectType: 'note', content: 'carry me along', title: 'carry me' })) as PinRow;
    await h.control('switch', { cmd: 'update_pin_auto_insert', delayMs: 800, fail: 'the disk is full' });
    try {
      const page = await s.open({ path: `/tests/hosts/pins.html?lineage=${trail.id}` });
      await ready(page);
      const row = page.locator(`.pin-row[data-pin-id="${pin.id}"]`);
      await row.getByRole('button', { name: 'more for carry me' }).click();
      await page.getByRole('menuitem', { name: 'carry forward to new pages' }).click();
      await expect.poll(() => row.locator('.carries').count()).toBe(1);
      await expect.poll(() => row.locator('.carries').count(), { timeout: 5000 }).toBe(0);
      const afterFail = ((await invoke(h, 'get_pins', { lineageId: trail.id })) as PinRow[]).find((p) => p.id === pin.id)!;
      expect(afterFail.auto_insert).toBe(false);

      await h.control('switch', { cmd: 'update_pin_auto_insert', delayMs: 0, fail: null });
      await row.getByRole('button', { name: 'more for carry me' }).click();
      await page.getByRole('menuitem', { name: 'carry forward to new pages' }).click();
      await expect.poll(async () => ((await invoke(h, 'get_pins', { lineageId: trail.id })) as PinRow[]).find((p) => p.id === pin.id)!.auto_insert).toBe(true);
      expect(await row.locator('.carries').count()).toBe(1);
    } finally {
      await h.control('switch', { cmd: 'update_pin_auto_insert', delayMs: 0, fail: null });
    }
  });
});
