// The phone page's block, insert, table, chart, trail and pin sheets over a
// real editor core and the real commands, in chromium with phone emulation.
import type { Locator, Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { invoke, PHONE, useSession, type Harness, type Session } from './fixture';


interface Seen {
  toasts: string[];
  logs: string[];
  pushed: string[];
  pins: { id: string; pin: { auto_insert?: unknown } | null }[];
}

async function openHost(s: Session): Promise<Page> {
  await s.open({
    path: '/tests/hosts/phone-sheets.html',
    context: PHONE,
    // Actions fail fast; loading the host page may take a loaded machine longer.
    withContext: async (context) => {
      context.setDefaultTimeout(8000);
      context.setDefaultNavigationTimeout(30000);
    },
  });
  await s.page.waitForFunction(() => '__host' in window);
  return s.page;
}

// Calls one of the host's functions by name (see PhoneSheetsHost.svelte).
const call = <T,>(p: Page, name: string, ...args: unknown[]) =>
  p.evaluate(([f, a]) => (window as any).__host[f as string](...(a as unknown[])), [name, args] as const) as Promise<T>;
type Doc = { content?: { type: string; attrs?: Record<string, unknown>; content?: unknown[] }[] } | null;
const json = (p: Page) => call<Doc>(p, 'json');
const seen = <K extends keyof Seen>(p: Page, key: K) => p.evaluate((k) => (window as any).__host.seen[k], key) as Promise<Seen[K]>;

async function loadPage(p: Page, id: string) {
  await call(p, 'load', id);
  await p.locator('.ProseMirror').waitFor();
}

const sheet = (p: Page, tag: string) => p.locator(`[data-sheet="${tag}"]`);
function row(scope: Locator, label: string): Locator {
  const exact = new RegExp(`^${label.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);
  return scope.locator('.shell-row').filter({ has: scope.page().locator('.label', { hasText: exact }) });
}
const labels = (scope: Locator) => scope.locator('.shell-row .label').allTextContents();

const para = (text: string) => ({ type: 'paragraph', content: [{ type: 'text', text }] });
async function newPage(h: Harness, date: string, blocks: unknown[] | null, lineageId: string | null = null): Promise<string> {
  const b = (await invoke(h, 'create_new_page', { date })) as { page: { id: string } };
  const id = b.page.id;
  if (blocks) await invoke(h, 'save_page_content', { pageId: id, contentJson: JSON.stringify({ type: 'doc', content: blocks }), yjsState: null });
  if (lineageId) await invoke(h, 'set_focus_lineage', { pageId: id, lineageId });
  return id;
}
async function stored(h: Harness, id: string): Promise<{ lineage_id: string | null; content: { type: string; attrs?: Record<string, unknown>; content?: unknown[] }[] }> {
  const b = (await invoke(h, 'get_page', { date: null, pageNumber: null, pageId: id })) as { page: { lineage_id: string | null; content_json: string | null } };
  return { lineage_id: b.page.lineage_id, content: b.page.content_json ? JSON.parse(b.page.content_json).content : [] };
}
async function trailNamed(h: Harness, name: string): Promise<{ id: string; name: string; mode: string; parent_id: string | null } | undefined> {
  const all = (await invoke(h, 'get_lineages')) as { id: string; name: string; mode: string; parent_id: string | null }[];
  return all.find((t) => t.name === name);
}
// The trail's id once the core has made it (a sheet's row starts it in the background).
async function trailId(h: Harness, name: string): Promise<string> {
  await expect.poll(async () => (await trailNamed(h, name))?.id).toBeTruthy();
  return (await trailNamed(h, name))!.id;
}

describe('phone page sheets', () => {
  const s = useSession(undefined, { hosts: true });
  let today = '';

  it('block actions: delete leaves an empty paragraph; turn into makes a list', async () => {
    const h = s.harness;
    today = (await invoke(h, 'local_today')) as string;
    const only = await newPage(h, today, [para('the only line')]);
    const p = await openHost(s);
    await loadPage(p, only);

    await call(p, 'openOnBlock', 'block-actions', 0);
    const actions = sheet(p, 'block-actions');
    await actions.waitFor();
    expect(await labels(actions)).toEqual(['pin', 'copy', 'turn into', 'move up', 'move down', 'delete']);
    await row(actions, 'delete').click();
    await expect.poll(() => json(p).then((d) => d?.content)).toEqual([{ type: 'paragraph', attrs: expect.anything() }]);
    await call(p, 'flush');
    expect((await stored(h, only)).content.map((n) => [n.type, n.content ?? null])).toEqual([['paragraph', null]]);

    const two = await newPage(h, today, [para('first'), para('second')]);
    await loadPage(p, two);
    await call(p, 'openOnBlock', 'block-actions', 0);
    await row(sheet(p, 'block-actions'), 'move down').click();
    await expect.poll(() => json(p).then((d) => d?.content?.map((n) => JSON.stringify(n.content)))).toEqual([
      JSON.stringify([{ type: 'text', text: 'second' }]),
      JSON.stringify([{ type: 'text', text: 'first' }]),
    ]);
    // the last block cannot go further down
    await call(p, 'openOnBlock', 'block-actions', 1);
    await row(sheet(p, 'block-actions'), 'move down').click();
    expect((await json(p))!.content!.map((n) => JSON.stringify(n.content))[1]).toBe(JSON.stringify([{ type: 'text', text: 'first' }]));

    const listy = await newPage(h, today, [para('make me a list')]);
    await loadPage(p, listy);
    await call(p, 'openOnBlock', 'block-actions', 0);
    await row(sheet(p, 'block-actions'), 'turn into').click();
    const convert = sheet(p, 'block-convert');
    await convert.waitFor();
    expect(await labels(convert)).toEqual(['list', 'heading']);
    await row(convert, 'list').click();
    await expect.poll(() => json(p).then((d) => d?.content?.[0]?.type)).toBe('list');
    await call(p, 'flush');
    const saved = (await stored(h, listy)).content[0] as { type: string; content: { attrs: { marker: string } }[] };
    expect([saved.type, saved.content[0]!.attrs.marker]).toEqual(['list', 'bullet']);
    expect(JSON.stringify(saved)).toContain('make me a list');
  });

  it('unpin asks first, then unpins the block’s pin', async () => {
    const h = s.harness;
    const id = await newPage(h, today, null);
    const pin = (await invoke(h, 'create_pin', { lineageId: null, sourcePageId: id, objectType: 'note', content: 'a kept line', title: 'a kept line' })) as { id: string };
    const kept = { type: 'paragraph', attrs: { pinId: pin.id }, content: [{ type: 'text', text: 'a kept line' }] };
    await invoke(h, 'save_page_content', { pageId: id, contentJson: JSON.stringify({ type: 'doc', content: [kept] }), yjsState: null });
    const p = await openHost(s);
    await loadPage(p, id);
    await call(p, 'openOnBlock', 'block-actions', 0);
    const actions = sheet(p, 'block-actions');
    await actions.waitFor();
    expect((await labels(actions))[0]).toBe('unpin');
    await row(actions, 'unpin').click();
    const more = sheet(p, 'pin-more');
    await expect.poll(() => more.locator('.shell-note').textContent()).toBe('unpin a kept line? the writing stays on its page.');
    await row(more, 'unpin').click();
    await expect.poll(() => seen(p, 'pins')).toEqual([{ id: pin.id, pin: null }]);
    expect(((await invoke(h, 'get_pins', { lineageId: null })) as { id: string }[]).map((x) => x.id)).not.toContain(pin.id);
  });

  it('inserts a 4 × 3 table from the table sheet into the saved document', async () => {
    const h = s.harness;
    const id = await newPage(h, today, [para('above the table')]);
    const p = await openHost(s);
    await loadPage(p, id);
    await call(p, 'caretIn', 0);
    await call(p, 'open', 'insert', {});
    const insert = sheet(p, 'insert');
    await insert.getByLabel('find a block').fill('zzz');
    await expect.poll(() => insert.locator('.shell-note').textContent()).toBe('no block by that name.');
    // Enter picks the first row shown: a divider, on a line of its own after the text
    await insert.getByLabel('find a block').fill('horizontal');
    await insert.getByLabel('find a block').press('Enter');
    await expect.poll(() => json(p).then((d) => d?.content?.map((n) => n.type))).toEqual(['paragraph', 'horizontalRule', 'paragraph']);
    await call(p, 'caretIn', 0);
    await call(p, 'open', 'insert', {});
    await insert.getByLabel('find a block').fill('rows');
    expect(await labels(insert)).toEqual(['table']);
    await row(insert, 'table').click();

    const table = sheet(p, 'table');
    await table.waitFor();
    expect(await table.locator('.table-caption').textContent()).toBe('3 × 3');
    await table.locator('[data-row="2"][data-col="3"]').click();
    expect(await table.locator('.table-caption').textContent()).toBe('4 × 3');
    expect(await table.locator('.table-cell.in-range').count()).toBe(12);
    await row(table, 'insert').click();
    await expect.poll(() => call(p, 'openTag')).toBeNull();
    await call(p, 'flush');
    const doc = (await stored(h, id)).content;
    expect(doc[0]!.type).toBe('paragraph');
    const t = doc.find((n) => n.type === 'table') as { content: { content: unknown[] }[] } | undefined;
    expect(t).toBeDefined();
    expect([t!.content.length, t!.content[0]!.content.length]).toEqual([3, 4]);
  });

  it('a timeline without dates shows why and stores nothing; a flowchart goes in with its title', async () => {
    const h = s.harness;
    const id = await newPage(h, today, [para('chart goes here')]);
    const p = await openHost(s);
    await loadPage(p, id);
    await call(p, 'open', 'chart', { mode: 'create' });
    const chart = sheet(p, 'chart');
    await chart.waitFor();
    expect(await row(chart, 'insert').locator('.value').textContent()).toBe('flowchart');
    await chart.getByRole('radio', { name: 'timeline' }).click();
    const insert = row(chart, 'insert');
    await expect.poll(() => insert.locator('.value').textContent()).toBe('every event needs a date');
    await insert.click();
    expect(await call(p, 'openTag')).toBe('chart');
    expect((await json(p).then((d) => d?.content))!.map((n) => n.type)).toEqual(['paragraph']);

    // back to a flowchart, which can be stored
    await chart.getByRole('radio', { name: 'flowchart' }).click();
    await expect.poll(() => insert.locator('.value').textContent()).toBe('flowchart');
    await chart.getByLabel('chart title').fill('  the plan ');
    await insert.click();
    await expect.poll(() => call(p, 'openTag')).toBeNull();
    await call(p, 'flush');
    const made = (await stored(h, id)).content.find((n) => n.type === 'chart');
    expect(made?.attrs).toMatchObject({ kind: 'flowchart', blockTitle: 'the plan' });

    // the editor opens a chart to edit: saving changes that chart, adds none
    const node = (await json(p))!.content!.find((n) => n.type === 'chart')!;
    const chartPos = await call<number>(p, 'chartPos');
    await call(p, 'open', 'chart', { mode: 'edit', pos: chartPos, kind: 'flowchart', source: node.attrs!.source, blockTitle: ' the plan ' });
    const save = row(chart, 'save');
    await save.waitFor();
    expect(await chart.getByLabel('chart title').inputValue()).toBe('the plan');
    await chart.getByLabel('chart title').fill('the new plan');
    await save.click();
    await call(p, 'flush');
    const charts = (await stored(h, id)).content.filter((n) => n.type === 'chart');
    expect(charts.map((c) => c.attrs?.blockTitle)).toEqual(['the new plan']);
  });

  it('trail sheet: starts a trail, one inside it, and a living doc', async () => {
    const h = s.harness;
    const first = await newPage(h, today, [para('garden notes')]);
    const p = await openHost(s);
    await loadPage(p, first);
    await call(p, 'open', 'trail');
    const trail = sheet(p, 'trail');
    const field = trail.getByLabel('find or name a trail');
    expect(await trail.locator('.shell-note').textContent()).toBe('type to find a trail, or a new name and return to start one.');
    // a blank name offers nothing to start
    await field.fill('   ');
    expect((await labels(trail)).filter((l) => l.startsWith('start'))).toEqual([]);
    await field.fill('garden');
    // the page has writing: no living doc
    expect(await labels(trail)).toEqual(['start the trail “garden”']);
    await row(trail, 'start the trail “garden”').click();
    await expect.poll(async () => (await stored(h, first)).lineage_id).toBe(await trailId(h, 'garden'));
    // the page is opened again with its new trail
    await expect.poll(() => call(p, 'trailId')).toBe(await trailId(h, 'garden'));

    const second = await newPage(h, today, [para('seed list')]);
    await loadPage(p, second);
    await call(p, 'open', 'trail');
    await field.fill('seeds');
    await row(trail, 'start it inside a trail…').click();
    await expect.poll(() => trail.locator('.shell-note').textContent()).toBe('choose the trail “seeds” goes inside.');
    expect(await labels(trail)).toEqual(['start “seeds” at the top level', 'garden']);
    await row(trail, 'garden').click();
    await expect.poll(async () => (await trailNamed(h, 'seeds'))?.parent_id).toBe(await trailId(h, 'garden'));
    await expect.poll(async () => (await stored(h, second)).lineage_id).toBe(await trailId(h, 'seeds'));
    await expect.poll(() => call(p, 'trailId')).toBe(await trailId(h, 'seeds'));

    const empty = await newPage(h, today, null);
    await loadPage(p, empty);
    await call(p, 'open', 'trail');
    await field.fill('diary');
    await row(trail, 'start “diary” as a living doc').click();
    await expect.poll(async () => (await trailNamed(h, 'diary'))?.mode).toBe('continuous');
    await expect.poll(async () => (await stored(h, empty)).lineage_id).toBe(await trailId(h, 'diary'));
  });

  it('carries the trail’s pins onto an untrailed page, and none onto a page that had a trail', async () => {
    const h = s.harness;
    const reading = (await invoke(h, 'create_lineage', { name: 'reading list', mode: 'discrete', parentId: null })) as { id: string };
    const source = await newPage(h, today, [para('where the pins came from')], reading.id);
    for (const text of ['the first kept book', 'the second kept book']) {
      const pin = (await invoke(h, 'create_pin', { lineageId: reading.id, sourcePageId: source, objectType: 'note', content: text, title: null })) as { id: string };
      await invoke(h, 'update_pin_auto_insert', { id: pin.id, autoInsert: true });
    }

    const loose = await newPage(h, today, [para('an untrailed page')]);
    const p = await openHost(s);
    await loadPage(p, loose);
    await call(p, 'open', 'trail');
    const trail = sheet(p, 'trail');
    await expect.poll(() => row(trail, 'reading list').locator('.value').textContent()).toBe('1 page · 2 pins');
    await row(trail, 'reading list').click();
    await expect.poll(() => seen(p, 'toasts')).toEqual(['the pins you kept on the reading list trail, on the page']);
    const texts = JSON.stringify(await json(p));
    expect(texts).toContain('the first kept book');
    expect(texts).toContain('the second kept book');
    await call(p, 'flush');
    expect((await stored(h, loose)).lineage_id).toBe(reading.id);
    expect(JSON.stringify((await stored(h, loose)).content)).toContain('the second kept book');

    const garden = (await trailNamed(h, 'garden'))!;
    const trailed = await newPage(h, today, [para('already on a trail')], garden.id);
    await loadPage(p, trailed);
    await call(p, 'open', 'trail');
    await row(trail, 'reading list').click();
    await expect.poll(async () => (await stored(h, trailed)).lineage_id).toBe(reading.id);
    await expect.poll(() => call(p, 'trailId')).toBe(reading.id);
    expect((await json(p).then((d) => d?.content))!.length).toBe(1);
    expect(await seen(p, 'toasts')).toHaveLength(1);
  });

  it('an existing name offers no create rows and Enter puts the page on it', async () => {
    const h = s.harness;
    const reading = (await trailNamed(h, 'reading list'))!;
    const id = await newPage(h, today, [para('to be filed')]);
    const p = await openHost(s);
    await loadPage(p, id);
    await call(p, 'open', 'trail');
    const trail = sheet(p, 'trail');
    await h.control('clear', {});
    await trail.getByLabel('find or name a trail').fill('  READING   list ');
    // The rows follow the trail list once it has loaded.
    await expect.poll(() => labels(trail)).toEqual(['reading list']);
    await trail.getByLabel('find or name a trail').press('Enter');
    await expect.poll(async () => (await stored(h, id)).lineage_id).toBe(reading.id);
    expect((await h.commands()).map((c) => c.cmd)).not.toContain('create_lineage');
  });

  it('a refused carry-forward change turns the flag back', async () => {
    const h = s.harness;
    const reading = (await trailNamed(h, 'reading list'))!;
    const pins = (await invoke(h, 'get_pins', { lineageId: reading.id })) as { id: string; auto_insert: unknown }[];
    const pin = pins[0]!;
    const id = await newPage(h, today, [para('a page')]);
    const p = await openHost(s);
    await loadPage(p, id);
    await call(p, 'open', 'pin-more', { pin, confirm: false });
    const more = sheet(p, 'pin-more');
    await h.control('switch', { cmd: 'update_pin_auto_insert', fail: 'refused' });
    await row(more, 'stop carrying forward').click();
    await expect.poll(() => seen(p, 'pins').then((l) => l.map((c) => c.pin?.auto_insert))).toEqual([false, true]);
    await h.control('switch', { cmd: 'update_pin_auto_insert', fail: null });
    const after = (await invoke(h, 'get_pins', { lineageId: reading.id })) as { id: string; auto_insert: unknown }[];
    expect(Boolean(after.find((x) => x.id === pin.id)!.auto_insert)).toBe(true);
  });
});
