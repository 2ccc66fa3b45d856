// The phone's memory tab, trail screen and pin screen in chromium with phone
// emulation, against the real commands.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { invoke, PHONE, settled, useSession, type Harness, type Session } from './fixture';


async function openPhone(s: Session): Promise<Page> {
  await s.open({ context: PHONE });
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

  it("refuses a case-only rename clash without a call, and deleting the scoping trail clears the scope and the open page's trail", async () => {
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
    await expect.poll(() => p.locator('.ph-trail-button').textContent()).toBe('work');
    await toMemory(p);
    expect(await p.locator('[data-action-id="scope"]').textContent()).toBe('work');
    await p.locator('[data-action-id="scope"]').click();
    await rowNamed(sheet(p, 'trail-scope'), 'work').click();
    const onWork = (await invoke(h, 'get_or_create_today')) as { page: { id: string; lineage_id: string | null } };
    expect(onWork.page.lineage_id).toBe(work);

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
    await p.goBack();
    await expect.poll(() => sheet(p, 'trail-scope').isVisible()).toBe(false);
    // the page open on the trail is on no trail now, in the page tab as in storage
    await p.locator('[data-tab-id="page"]').click();
    await expect.poll(() => p.locator('.ph-trail-button').textContent()).toBe('trail');
    expect(await p.locator('.ph-trail-button').getAttribute('class')).toContain('ph-trail-empty');
    const after = (await invoke(h, 'get_page', { date: null, pageNumber: null, pageId: onWork.page.id })) as { page: { lineage_id: string | null } };
    expect(after.page.lineage_id).toBeNull();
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

describe('phone pins with the source page open', () => {
  const s = useSession();
  let todayId = '';
  let seedPin = '';

  const cmds = async (h: Harness) => (await h.commands()).map((c) => c.cmd);
  const para = (text: string, attrs?: Record<string, unknown>) => ({ type: 'paragraph', ...(attrs ? { attrs } : {}), content: [{ type: 'text', text }] });
  const pageEditor = (p: Page) => p.locator('.ps-canvas .editor-core .ProseMirror');

  async function toPins(p: Page) {
    await p.locator('.ph-pins').click();
    await p.locator('[data-testid="pins-chips"]').waitFor();
  }

  it('"all trails" loads every trail\'s pins once; switching back and forth loads nothing again', async () => {
    const h = s.harness;
    await invoke(h, 'mark_onboarding_complete');
    const garden = ((await invoke(h, 'create_lineage', { name: 'garden', mode: 'discrete', parentId: null })) as { id: string }).id;
    const kitchen = ((await invoke(h, 'create_lineage', { name: 'kitchen', mode: 'discrete', parentId: null })) as { id: string }).id;
    todayId = ((await invoke(h, 'get_or_create_today')) as { page: { id: string } }).page.id;
    await invoke(h, 'set_focus_lineage', { pageId: todayId, lineageId: garden });
    const seed = (await invoke(h, 'create_pin', { lineageId: garden, sourcePageId: todayId, objectType: 'artifact', content: JSON.stringify(para('seed rows')), title: 'the seed pin' })) as { id: string };
    seedPin = seed.id;
    await invoke(h, 'save_page_content', { pageId: todayId, contentJson: JSON.stringify({ type: 'doc', content: [para('before'), para('seed rows', { pinId: seedPin })] }), yjsState: null });
    const elsewhere = await page(h, addDays((await invoke(h, 'local_today')) as string, -40), 'an older page');
    await invoke(h, 'create_pin', { lineageId: kitchen, sourcePageId: elsewhere, objectType: 'note', content: 'bread dough', title: 'the kitchen pin' });
    await invoke(h, 'create_pin', { lineageId: null, sourcePageId: elsewhere, objectType: 'note', content: 'anywhere words', title: 'the loose pin' });

    const p = await openPhone(s);
    await expect.poll(() => p.locator('.ph-trail-button').textContent()).toBe('garden');
    await toPins(p);
    const rows = p.locator('[data-testid="pins-row"]');
    await expect.poll(() => rows.filter({ hasText: 'the seed pin' }).count()).toBe(1);
    expect(await rows.filter({ hasText: 'the kitchen pin' }).count()).toBe(0);

    await h.control('clear', {});
    await p.locator('[data-chip="all"]').click();
    await expect.poll(() => rows.filter({ hasText: 'the kitchen pin' }).count()).toBe(1);
    // none, then garden and kitchen
    const gets = (await h.commands()).filter((c) => c.cmd === 'get_pins').map((c) => (c.args as { lineageId: string | null }).lineageId);
    expect([...gets].sort()).toEqual([garden, kitchen, null].sort());

    await p.locator('[data-chip="trail"]').click();
    await expect.poll(() => rows.filter({ hasText: 'the kitchen pin' }).count()).toBe(0);
    await p.locator('[data-chip="all"]').click();
    await expect.poll(() => rows.filter({ hasText: 'the kitchen pin' }).count()).toBe(1);
    expect(await rows.filter({ hasText: 'the loose pin' }).count()).toBe(1);
    await p.waitForTimeout(500);
    expect((await cmds(h)).filter((c) => c === 'get_pins')).toHaveLength(3);
  });

  it('editing a pin whose page is open changes the editor in place, without a reload', async () => {
    const h = s.harness;
    const p = await openPhone(s);
    const editor = pageEditor(p);
    await expect.poll(() => editor.textContent()).toContain('seed rows');
    // a mark on the editor's element: a rebuilt editor would not carry it
    await editor.evaluate((e) => ((e as unknown as { __kept: boolean }).__kept = true));
    await toPins(p);
    const seedRow = p.locator('[data-testid="pins-row"]', { hasText: 'the seed pin' }).locator('.shell-row');
    // the page under the pins screen never paints over it
    await seedRow.waitFor();
    const box = (await seedRow.boundingBox())!;
    expect(await p.evaluate(([x, y]) => !!document.elementFromPoint(x!, y!)?.closest('.shell-stack-entry[data-top=true]'), [box.x + 8, box.y + box.height / 2])).toBe(true);
    await seedRow.click();
    const pinEditor = p.locator('[data-testid="shell-pin-editor"] .ProseMirror');
    await pinEditor.waitFor();
    await h.control('clear', {});
    await pinEditor.locator('p', { hasText: 'seed rows' }).click();
    await p.keyboard.press('End');
    await p.keyboard.type(' and beans');
    const back = () => p.locator('.shell-stack-entry[data-top=true]').getByRole('button', { name: 'back' }).click();
    await back();
    await expect.poll(() => p.locator('.shell-stack-entry[data-top=true] .shell-navbar-title').textContent()).toBe('pins');
    await back();
    await expect.poll(() => editor.textContent()).toContain('seed rows and beans');
    expect(await editor.evaluate((e) => (e as unknown as { __kept?: boolean }).__kept)).toBe(true);
    // the editor took it: the stored page was neither read nor written for the edit
    const sent = await cmds(h);
    for (const cmd of ['load_page_content_for_modal', 'save_page_content_with_pin_refresh', 'get_page']) expect(sent).not.toContain(cmd);
    // the host keeps its pin and the page's own save stores the edit
    await expect
      .poll(async () => {
        const b = (await invoke(h, 'get_page', { date: null, pageNumber: null, pageId: todayId })) as { page: { content_json: string } };
        const host = (JSON.parse(b.page.content_json).content as { attrs?: { pinId?: string }; content?: { text: string }[] }[]).find((n) => n.attrs?.pinId === seedPin);
        return host?.content?.map((c) => c.text).join('');
      })
      .toBe('seed rows and beans');
  });
});
