// The phone's page tab in chromium with phone emulation, against the real
// commands: the day it opens on, new pages, the gutter handle, the strip,
// @ chips, the new day and deleting from the pages sheet.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { invoke, JOURNAL_TZ, PHONE, settled, useSession, type Harness, type Session } from './fixture';


async function openPhone(s: Session, before?: (p: Page) => Promise<void>): Promise<Page> {
  await s.open({ context: { ...PHONE, timezoneId: JOURNAL_TZ }, beforeLoad: before });
  expect(await settled(s)).toBe('phone');
  await s.page.locator('.ph-date').waitFor();
  await s.page.locator('.editor-core .ProseMirror').waitFor();
  return s.page;
}

const addDays = (date: string, n: number) => {
  const d = new Date(`${date}T12:00:00Z`);
  d.setUTCDate(d.getUTCDate() + n);
  return d.toISOString().slice(0, 10);
};

const para = (text: string) => ({ type: 'paragraph', content: [{ type: 'text', text }] });
const docOf = (...texts: string[]) => JSON.stringify({ type: 'doc', content: texts.map(para) });

async function pageOn(h: Harness, date: string, texts: string[], wmn?: string): Promise<string> {
  const id = ((await invoke(h, 'create_new_page', { date })) as { page: { id: string } }).page.id;
  if (wmn) await invoke(h, 'update_what_matters_now', { pageId: id, text: wmn });
  if (texts.length) await invoke(h, 'save_page_content', { pageId: id, contentJson: docOf(...texts), yjsState: null });
  return id;
}

// The instant at which Berlin's clock shows `time` on `date`.
function berlin(date: string, time: string): Date {
  const fmt = new Intl.DateTimeFormat('en-CA', { timeZone: 'Europe/Berlin', year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
  for (const off of ['+01:00', '+02:00']) {
    const d = new Date(`${date}T${time}${off}`);
    const parts = Object.fromEntries(fmt.formatToParts(d).map((x) => [x.type, x.value]));
    if (`${parts.year}-${parts.month}-${parts.day}T${parts.hour}:${parts.minute}:${parts.second}` === `${date}T${time}`) return d;
  }
  throw new Error('no such Berlin time');
}

async function stored(h: Harness, id: string): Promise<string> {
  const b = (await invoke(h, 'get_page', { date: null, pageNumber: null, pageId: id })) as { page: { content_json: string } } | null;
  return b?.page.content_json ?? '';
}

const texts = (json: string) => ((JSON.parse(json || '{"content":[]}').content ?? []) as { content?: { text?: string }[] }[]).map((n) => (n.content ?? []).map((c) => c.text ?? '').join(''));
const sheet = (p: Page, tag: string) => p.locator(`[data-sheet="${tag}"]`);
const row = (p: Page, tag: string, label: string) =>
  sheet(p, tag).locator('.shell-row').filter({ has: p.locator('.label', { hasText: new RegExp(`^${label}$`) }) });

describe('phone page', () => {
  const s = useSession();
  let today = '';
  let yesterday = '';
  let todayId = '';

  it('opens on today, and "+" on yesterday makes a page on today', async () => {
    const h = s.harness;
    await invoke(h, 'mark_onboarding_complete');
    today = (await invoke(h, 'local_today')) as string;
    yesterday = addDays(today, -1);
    todayId = ((await invoke(h, 'get_or_create_today')) as { page: { id: string } }).page.id;
    await invoke(h, 'save_page_content', { pageId: todayId, contentJson: docOf('one', 'two', 'three'), yjsState: null });
    await pageOn(h, yesterday, ['from yesterday'], 'the day before');

    const p = await openPhone(s);
    expect(await p.locator('.ph-date').textContent()).toContain('today');
    expect((await h.commands()).map((c) => c.cmd)).toContain('get_or_create_today');

    await p.locator('.ph-date').click();
    await row(p, 'date', 'yesterday').click();
    await expect.poll(() => p.locator('.ph-date').textContent()).toContain('yesterday');
    await expect.poll(() => p.locator('.ps-refusal').getAttribute('data-mark')).toBe('readonly');

    await h.control('clear', {});
    await p.getByRole('button', { name: 'new page' }).click();
    await expect.poll(() => p.locator('.ph-date').textContent()).toContain('today');
    const made = (await h.commands()).filter((c) => c.cmd === 'create_new_page');
    expect(made.map((c) => (c.args as { date: string }).date)).toEqual([today]);
    expect(((await invoke(h, 'get_focuses_for_date', { date: today })) as unknown[]).length).toBe(2);
    // two pages of today now show as dots, the new one lit
    await expect.poll(() => p.locator('.ph-dot').count()).toBe(2);
    expect(await p.locator('.ph-dot-on').count()).toBe(1);
  });

  async function todayFirstPage(p: Page) {
    // the first of today's pages, through the pages sheet
    if (((await p.locator('.editor-core .ProseMirror').textContent()) ?? '').includes('three')) return;
    await p.getByRole('button', { name: 'pages of the day' }).click();
    await row(p, 'pages', 'page 1').click();
    await expect.poll(async () => (await p.locator('.editor-core .ProseMirror').textContent()) ?? '').toContain('three');
  }

  const gutter = (p: Page) => p.locator('.ps-gutter');

  it('a gutter tap opens the block actions, a 12 px move does nothing, a hold then a drag moves the block', async () => {
    const h = s.harness;
    const p = await openPhone(s);
    await todayFirstPage(p);
    await p.locator('.ProseMirror p', { hasText: 'one' }).click();
    await gutter(p).waitFor();
    const box = (await gutter(p).boundingBox())!;
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;

    // a tap
    await p.mouse.move(x, y);
    await p.mouse.down();
    await p.mouse.up();
    await sheet(p, 'block-actions').waitFor();
    await p.keyboard.press('Escape');
    await expect.poll(() => sheet(p, 'block-actions').count()).toBe(0);

    // 12 px before the hold ends: no lift, no sheet
    await p.locator('.ProseMirror p', { hasText: 'one' }).click();
    await p.mouse.move(x, y);
    await p.mouse.down();
    await p.mouse.move(x, y + 12);
    await p.waitForTimeout(500);
    expect(await p.locator('.ps-lifted').count()).toBe(0);
    await p.mouse.up();
    expect(await sheet(p, 'block-actions').count()).toBe(0);
    expect(texts(await stored(h, todayId))).toEqual(['one', 'two', 'three']);

    // a hold, then a drag below the last block
    await p.locator('.ProseMirror p', { hasText: 'one' }).click();
    const three = (await p.locator('.ProseMirror p', { hasText: 'three' }).boundingBox())!;
    await p.mouse.move(x, y);
    await p.mouse.down();
    await p.waitForTimeout(400);
    await expect.poll(() => p.locator('.ps-lifted').count()).toBe(1);
    await p.mouse.move(x, three.y + three.height - 2, { steps: 4 });
    await p.locator('.ps-drop-line').waitFor();
    await p.mouse.up();
    expect(await p.locator('.ps-lifted').count()).toBe(0);
    await expect.poll(async () => texts(await stored(h, todayId)), { timeout: 5000 }).toEqual(['two', 'three', 'one']);
    expect(await sheet(p, 'block-actions').count()).toBe(0);
  });

  it('hides the strip once the keyboard was seen and closed', async () => {
    const p = await openPhone(s);
    await p.locator('.ProseMirror p').first().click();
    await p.locator('.shell-slot-strip [data-button-id="bold"]').waitFor();
    // the keyboard comes up: the viewport shrinks under a focused editor
    await p.setViewportSize({ width: 390, height: 420 });
    await expect.poll(() => p.locator('.app-shell').getAttribute('data-keyboard')).toBe('open');
    expect(await p.locator('.shell-slot-strip').count()).toBe(1);
    await p.setViewportSize({ width: 390, height: 844 });
    await expect.poll(() => p.locator('.app-shell').getAttribute('data-keyboard')).toBe('closed');
    await expect.poll(() => p.locator('.shell-slot-strip').count()).toBe(0);
    expect(await p.evaluate(() => !!document.activeElement?.closest('.ProseMirror'))).toBe(true);
  });

  it('find counts the matches in the strip and close clears it', async () => {
    const p = await openPhone(s);
    await todayFirstPage(p);
    await p.locator('.ph-find').click();
    const field = p.locator('.shell-slot-strip').getByRole('textbox', { name: 'find' });
    await field.waitFor();
    await field.fill('zzz');
    await expect.poll(() => p.locator('.find-count').textContent()).toBe('no matches');
    expect(await p.locator('.shell-slot-strip [data-button-id="next"]').isDisabled()).toBe(true);
    await field.fill('t');
    // "two" and "three"
    await expect.poll(() => p.locator('.find-count').textContent()).toMatch(/^(1 of 2|2 matches)$/);
    expect(await p.locator('.ProseMirror .find-match').count()).toBe(2);
    await p.locator('.shell-slot-strip [data-button-id="close"]').click();
    await expect.poll(() => p.locator('.find-count').count()).toBe(0);
    expect(await p.locator('.ProseMirror .find-match').count()).toBe(0);
  });

  it('an @ chip inserts a page reference', async () => {
    const h = s.harness;
    await pageOn(h, addDays(today, -5), ['garden notes'], 'garden plans');
    const p = await openPhone(s);
    await p.locator('.ProseMirror p').last().click();
    await p.keyboard.press('End');
    await p.keyboard.type(' @garden');
    const chip = p.locator('.shell-slot-strip [data-button-id^="page:"]').first();
    await chip.waitFor();
    expect(await chip.textContent()).toContain('garden plans');
    await chip.click();
    const todays = async () => {
      const ids = ((await invoke(h, 'get_focuses_for_date', { date: today })) as { id: string }[]).map((e) => e.id);
      return (await Promise.all(ids.map((id) => stored(h, id)))).join('\n');
    };
    await expect.poll(async () => (await todays()).includes('"pageRef"'), { timeout: 5000 }).toBe(true);
    await expect.poll(() => p.locator('.shell-slot-strip [data-button-id^="page:"]').count()).toBe(0);
  });
});

describe('phone page pins, tables and pulls', () => {
  const s = useSession();

  it('pins the first block of a trail with its toast, and "/table" then 4 × 3 inserts the table', async () => {
    const h = s.harness;
    await invoke(h, 'mark_onboarding_complete');
    const trail = ((await invoke(h, 'create_lineage', { name: 'reading list', mode: 'discrete', parentId: null })) as { id: string }).id;
    const id = ((await invoke(h, 'get_or_create_today')) as { page: { id: string } }).page.id;
    await invoke(h, 'save_page_content', { pageId: id, contentJson: docOf('first thought'), yjsState: null });
    await invoke(h, 'set_focus_lineage', { pageId: id, lineageId: trail });
    const p = await openPhone(s);
    await expect.poll(() => p.locator('.ph-trail-button').textContent()).toBe('reading list');
    expect(await p.locator('.ph-pins').textContent()).toBe('pins');

    await p.locator('.ProseMirror p', { hasText: 'first thought' }).click();
    await p.locator('.shell-slot-strip [data-button-id="pin"]').click();
    await expect.poll(() => p.locator('.shell-toast').textContent()).toBe('the first pin on the reading list trail');
    await expect.poll(() => p.locator('.ph-pins').textContent()).toBe('pins · 1');
    expect(((await invoke(h, 'get_pins', { lineageId: trail })) as { title: string }[]).map((x) => x.title)).toEqual(['first thought']);
    // the pinned block now offers no pin
    await expect.poll(() => p.locator('.shell-slot-strip [data-button-id="pin"]').count()).toBe(0);

    await p.keyboard.press('End');
    await p.keyboard.press('Enter');
    await p.keyboard.type('/tab');
    await p.locator('.shell-slot-strip [data-button-id="slash:table"]').click();
    await sheet(p, 'table').waitFor();
    await p.getByRole('gridcell', { name: '4 by 3' }).click();
    await row(p, 'table', 'insert').click();
    await expect
      .poll(
        async () => {
          const doc = JSON.parse((await stored(h, id)) || '{}') as { content?: { type: string; content?: { content?: unknown[] }[] }[] };
          const table = doc.content?.find((n) => n.type === 'table');
          return table ? [table.content?.length, table.content?.[0]?.content?.length] : null;
        },
        { timeout: 5000 },
      )
      .toEqual([3, 4]);
    expect(await stored(h, id)).not.toContain('/tab');

    // a selection over the pinned block is refused
    await p.locator('.ProseMirror p', { hasText: 'first thought' }).click();
    await p.keyboard.press('ControlOrMeta+a');
    const pinSelection = p.locator('.shell-slot-strip [data-button-id="pin-selection"]');
    await pinSelection.waitFor();
    await pinSelection.click();
    await expect.poll(() => p.locator('.shell-toast').textContent()).toBe('part of this is already pinned. unpin it first, or select around it.');
    expect(((await invoke(h, 'get_pins', { lineageId: trail })) as unknown[]).length).toBe(1);
  });

  it('a sync pull while the line is being typed keeps the typed text and takes the pulled page', async () => {
    const h = s.harness;
    const id = ((await invoke(h, 'get_or_create_today')) as { page: { id: string } }).page.id;
    const p = await openPhone(s);
    const line = p.getByLabel('what matters now');
    await line.fill('typing now');
    await invoke(h, 'update_what_matters_now', { pageId: id, text: 'from elsewhere' });
    await invoke(h, 'save_page_content', { pageId: id, contentJson: docOf('pulled words'), yjsState: null });
    await p.evaluate(() => (window as unknown as { __quorvelEmit: (e: string) => void }).__quorvelEmit('sync-pulled'));
    await expect.poll(async () => (await p.locator('.editor-core .ProseMirror').textContent()) ?? '').toContain('pulled words');
    expect(await line.inputValue()).toBe('typing now');
  });

  it('"write today" under an earlier page read in memory opens today on the page tab', async () => {
    const h = s.harness;
    const today = (await invoke(h, 'local_today')) as string;
    await pageOn(h, addDays(today, -3), ['an old walk body'], 'an old walk');
    const p = await openPhone(s);
    await p.locator('.ProseMirror').waitFor();
    await p.locator('.ph-date').click();
    await row(p, 'date', '\\d+ \\w+').first().click();
    await expect.poll(async () => (await p.locator('.editor-core .ProseMirror').textContent()) ?? '').toContain('an old walk body');
    await p.locator('[data-tab-id="memory"]').click();
    await p.getByRole('radiogroup', { name: 'memory mode' }).getByRole('radio', { name: 'pages', exact: true }).click();
    await p.locator('[data-testid="memory-pages"] .shell-row', { hasText: 'an old walk' }).click();
    await h.control('clear', {});
    await p.locator('.shell-row', { hasText: 'write today' }).click();
    await expect.poll(() => p.locator('.ph-date').textContent()).toContain('today');
    expect(await p.locator('[data-tab-id="page"]').getAttribute('aria-current')).toBe('page');
    expect((await h.commands()).map((c) => c.cmd)).toContain('get_or_create_today');
  });
});

describe('the pages sheet and the trail button', () => {
  const s = useSession();

  it('deleting yesterday\'s only page opens today', async () => {
    const h = s.harness;
    await invoke(h, 'mark_onboarding_complete');
    const today = (await invoke(h, 'local_today')) as string;
    const day = addDays(today, -1);
    await pageOn(h, day, ['first of yesterday']);
    const other = await pageOn(h, day, ['second of yesterday']);
    const p = await openPhone(s);
    await p.locator('.ph-date').click();
    await row(p, 'date', 'yesterday').click();
    await expect.poll(() => p.locator('.ph-date').textContent()).toContain('yesterday');
    await p.getByRole('button', { name: 'pages of the day' }).click();
    await row(p, 'pages', 'page 2').waitFor();
    // the other page goes elsewhere; the open one is now the day's only page
    await invoke(h, 'delete_focus', { pageId: other });
    await row(p, 'pages', 'delete page 1').click();
    await row(p, 'pages', 'tap again to delete page 1').click();
    await expect.poll(() => p.locator('.ph-date').textContent()).toContain('today');
    expect(((await invoke(h, 'get_focuses_for_date', { date: day })) as unknown[]).length).toBe(0);
  });

  it('a refused delete keeps the page and what was typed on it', async () => {
    const h = s.harness;
    const today = (await invoke(h, 'local_today')) as string;
    const ids = ((await invoke(h, 'get_focuses_for_date', { date: today })) as { id: string }[]).map((e) => e.id);
    ids.push(await pageOn(h, today, []));
    for (const id of ids) await invoke(h, 'save_page_content', { pageId: id, contentJson: docOf('alpha'), yjsState: null });
    const p = await openPhone(s);
    await p.locator('.ProseMirror p', { hasText: 'alpha' }).click();
    await p.keyboard.press('End');
    await p.keyboard.type(' kept words');
    await h.control('switch', { cmd: 'delete_focus', fail: 'refused' });
    await h.control('clear', {});
    await p.getByRole('button', { name: 'pages of the day' }).click();
    const del = sheet(p, 'pages').locator('.shell-row[data-destructive="true"]');
    await del.click();
    await expect.poll(() => del.textContent()).toContain('tap again to delete');
    await del.click();
    await expect.poll(async () => (await h.commands()).map((c) => c.cmd)).toContain('delete_focus');
    await h.control('switch', { cmd: 'delete_focus', fail: null });
    const cmds = (await h.commands()).map((c) => c.cmd);
    // what was typed is saved before the delete is asked for
    expect(cmds.indexOf('save_page_content')).toBeGreaterThanOrEqual(0);
    expect(cmds.indexOf('save_page_content')).toBeLessThan(cmds.indexOf('delete_focus'));
    expect(await p.locator('.editor-core .ProseMirror').textContent()).toContain('alpha kept words');
    const saved = await Promise.all(ids.map(async (id) => texts(await stored(h, id))));
    expect(saved.filter((t) => t.includes('alpha kept words')).length).toBe(1);
    expect(((await invoke(h, 'get_focuses_for_date', { date: today })) as unknown[]).length).toBe(2);
    // the editor still saves the page
    await p.locator('.ProseMirror p', { hasText: 'alpha' }).click();
    await p.keyboard.press('End');
    await p.keyboard.type('!');
    await expect
      .poll(async () => (await Promise.all(ids.map(async (id) => texts(await stored(h, id))))).some((t) => t.includes('alpha kept words!')), { timeout: 5000 })
      .toBe(true);
  });

  it('the header\'s trail button puts the page on a new trail and names it', async () => {
    const p = await openPhone(s);
    await p.locator('.ph-trail-empty').click();
    const field = sheet(p, 'trail').getByLabel('find or name a trail');
    await field.fill('garden');
    await field.press('Enter');
    await expect.poll(() => p.locator('.ph-trail-button').textContent()).toBe('garden');
    expect(await sheet(p, 'trail').count()).toBe(0);
  });
});

describe('the @ chips that start a trail', () => {
  const s = useSession();

  it('offer a trail inside the page\'s trail and one at the top; the first starts it with a page and links it', async () => {
    const h = s.harness;
    await invoke(h, 'mark_onboarding_complete');
    const today = (await invoke(h, 'local_today')) as string;
    const garden = ((await invoke(h, 'create_lineage', { name: 'garden', mode: 'discrete', parentId: null })) as { id: string }).id;
    const here = ((await invoke(h, 'get_or_create_today')) as { page: { id: string } }).page.id;
    await invoke(h, 'save_page_content', { pageId: here, contentJson: docOf('plans'), yjsState: null });
    await invoke(h, 'set_focus_lineage', { pageId: here, lineageId: garden });
    const p = await openPhone(s);
    await expect.poll(() => p.locator('.ph-trail-button').textContent()).toBe('garden');
    await p.locator('.ProseMirror p', { hasText: 'plans' }).click();
    await p.keyboard.press('End');
    await p.keyboard.type(' @orchard');
    const chips = p.locator('.shell-slot-strip [data-button-id^="create:"]');
    await expect
      .poll(() => chips.evaluateAll((es) => es.map((e) => [(e as HTMLElement).dataset.buttonId, e.textContent?.trim()])))
      .toEqual([
        ['create:sub', 'new trail “orchard” in garden'],
        ['create:top', 'new trail “orchard”'],
      ]);
    await p.locator('.shell-slot-strip [data-button-id="create:sub"]').click();

    // the trail inside garden, a page of today on it, and the reference to that page where @ was typed
    const orchard = async () => ((await invoke(h, 'get_lineages')) as { id: string; name: string; parent_id: string | null }[]).find((t) => t.name === 'orchard');
    await expect.poll(async () => (await orchard())?.parent_id).toBe(garden);
    const onOrchard = async () => {
      const t = await orchard();
      const days = (await invoke(h, 'get_focuses_for_date', { date: today })) as { id: string; lineage_id: string | null }[];
      return days.find((d) => d.lineage_id === t?.id)?.id ?? null;
    };
    await expect.poll(onOrchard).not.toBeNull();
    await expect
      .poll(async () => {
        const target = await onOrchard();
        const doc = JSON.parse((await stored(h, here)) || '{}') as { content?: { content?: { type: string; attrs?: { targetId?: string | null } }[] }[] };
        const ref = (doc.content ?? []).flatMap((n) => n.content ?? []).find((n) => n.type === 'pageRef');
        return target !== null && ref?.attrs?.targetId === target;
      }, { timeout: 5000 })
      .toBe(true);
    // the phone shows the new page, on its trail
    await expect.poll(() => p.locator('.ph-trail-button').textContent()).toContain('orchard');
  });
});

describe('phone page at midnight', () => {
  const s = useSession();

  it('asks at the new day, comes back after back, and holds "stay on yesterday" for the day', async () => {
    const h = s.harness;
    await invoke(h, 'mark_onboarding_complete');
    const today = (await invoke(h, 'local_today')) as string;
    // the page's own clock decides the day
    await h.control('switch', { cmd: 'local_today', fail: 'no clock here' });
    const p = await openPhone(s, (page) => page.clock.install({ time: berlin(today, '23:59:20') }));
    expect(await p.locator('.ph-date').textContent()).toContain('today');
    expect(await sheet(p, 'midnight').count()).toBe(0);

    await p.clock.fastForward('01:30');
    await sheet(p, 'midnight').waitFor();
    expect(await sheet(p, 'midnight').textContent()).toContain('a new day. yesterday is still here.');
    expect(await p.locator('.ph-date').textContent()).toContain('yesterday');

    // back closes it, and the new day opens it again
    await p.keyboard.press('Escape');
    await p.waitForTimeout(200);
    await sheet(p, 'midnight').waitFor();

    await row(p, 'midnight', 'stay on yesterday').click();
    await expect.poll(() => sheet(p, 'midnight').count()).toBe(0);
    await p.clock.fastForward('02:00');
    await p.waitForTimeout(200);
    expect(await sheet(p, 'midnight').count()).toBe(0);
    expect(await p.locator('.ph-date').textContent()).toContain('yesterday');
    await h.control('switch', { cmd: 'local_today', fail: null });
  });
});
