// The editor frame on a test host against the real commands: handles that
// follow the hovered block, a touch long press dragging a block (saved),
// converting a block and undoing it, a copied block pasted back, and an
// image block's preview.
import { crc32, deflateSync } from 'node:zlib';
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, useSession, type Session } from './fixture';

const HOST = '/tests/hosts/frame.html';

const para = (text: string) => ({ type: 'paragraph', content: [{ type: 'text', text }] });
const doc = (...nodes: unknown[]) => JSON.stringify({ type: 'doc', content: nodes });

async function newPage(s: Session, date: string): Promise<string> {
  const p = (await invoke(s.harness, 'create_new_page', { date })) as { page: { id: string } };
  return p.page.id;
}

async function stored(s: Session, pageId: string): Promise<any> {
  const r = (await invoke(s.harness, 'get_page', { date: null, pageNumber: null, pageId })) as { page: { content_json: string | null } };
  return JSON.parse(r.page.content_json ?? 'null');
}

async function openHost(s: Session, clock: boolean): Promise<Page> {
  const page = await s.open({ path: HOST, beforeLoad: clock ? (p) => p.clock.install() : undefined });
  await page.waitForFunction(() => document.body.dataset.ready === 'true');
  if (clock) await page.clock.pauseAt(Date.now() + 1000);
  return page;
}

async function mount(page: Page, props: Record<string, unknown>): Promise<void> {
  await page.evaluate((p) => (window as any).__host.mount(p), props);
}

const host = (page: Page, name: string, ...args: unknown[]) => page.evaluate(([n, a]) => (window as any).__host[n as string](...(a as unknown[])), [name, args] as const);

// A plain w x h PNG in one colour.
function png(w: number, h: number): Buffer {
  const chunk = (type: string, data: Buffer) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(w * 3, Buffer.from([70, 130, 180]))]);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), chunk('IHDR', ihdr), chunk('IDAT', deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

const topTexts = (json: any): string[] => json.content.map((n: any) => n.content?.[0]?.text ?? '');

// Top of an element relative to the frame's content box.
async function offsetTop(page: Page, selector: string): Promise<number> {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel)!;
    return el.getBoundingClientRect().top - document.querySelector('.editor-frame-content')!.getBoundingClientRect().top;
  }, selector);
}

describe('editor frame', () => {
  const s = useSession(undefined, { hosts: true });

  it('reveals the handles 450 ms after the pointer rests on a block and follows it', async () => {
    const page = await openHost(s, true);
    await mount(page, { pageId: await newPage(s, '2026-06-01'), initialContent: doc(para('first'), para('second'), para('third')) });
    const second = page.locator('.ProseMirror > p').nth(1);
    const box = (await second.boundingBox())!;
    await page.mouse.move(box.x + 40, box.y + box.height / 2);
    await page.clock.runFor(440);
    expect(await page.locator('.block-handles').count()).toBe(0);
    await page.clock.runFor(20);
    await expect.poll(() => page.locator('.block-handles').count()).toBe(1);
    const labels = await page.locator('.block-handles button').evaluateAll((b) => b.map((x) => x.getAttribute('data-label')));
    expect(labels).toEqual(['pin', 'copy', 'delete']);
    expect(await offsetTop(page, '.block-handles')).toBeCloseTo(await offsetTop(page, '.ProseMirror > p:nth-child(2)'), 0);

    // A block added above moves the revealed one down; the column follows.
    await host(page, 'insertAtStart', 'new first');
    await expect.poll(async () => Math.round(await offsetTop(page, '.block-handles'))).toBe(Math.round(await offsetTop(page, '.ProseMirror > p:nth-child(3)')));

    // Moving to another block switches after 260 ms, not 450.
    const third = (await page.locator('.ProseMirror > p').nth(3).boundingBox())!;
    await page.mouse.move(third.x + 40, third.y + third.height / 2);
    await page.clock.runFor(270);
    await expect.poll(async () => Math.round(await offsetTop(page, '.block-handles'))).toBe(Math.round(await offsetTop(page, '.ProseMirror > p:nth-child(4)')));

    // An empty paragraph offers only "add block"; a board is marked hovered.
    await host(page, 'insertAtStart', '');
    await host(page, 'insertQuoteAtStart', 'quoted');
    const empty = (await page.locator('.ProseMirror > p').first().boundingBox())!;
    await page.mouse.move(empty.x + 40, empty.y + empty.height / 2);
    await page.clock.runFor(270);
    await expect.poll(() => page.locator('.block-handles button').evaluateAll((b) => b.map((x) => x.getAttribute('data-label')))).toEqual(['insert']);
    const quote = (await page.locator('.ProseMirror > .block-shell').first().boundingBox())!;
    await page.mouse.move(quote.x + 60, quote.y + quote.height / 2);
    await page.clock.runFor(270);
    await expect.poll(() => page.locator('.block-shell.block-mouse-hovered').count()).toBe(1);
    // Leaving the frame clears the handles after 320 ms.
    await page.mouse.move(5, 5);
    await page.clock.runFor(310);
    expect(await page.locator('.block-handles').count()).toBe(1);
    await page.clock.runFor(20);
    await expect.poll(() => page.locator('.block-handles').count()).toBe(0);
    expect(await page.locator('.block-mouse-hovered').count()).toBe(0);
  });

  it('takes Ctrl+P, Ctrl+F and Ctrl+H before the page does', async () => {
    const page = await openHost(s, false);
    await mount(page, { pageId: await newPage(s, '2026-06-07'), initialContent: doc(para('text'), para('')) });
    await host(page, 'setSelection', 7, 7);
    await host(page, 'focus');
    await page.evaluate(() => window.addEventListener('keydown', (e) => {
      if ('pfhPFH'.includes(e.key)) (window as any).__reached = ((window as any).__reached ?? 0) + 1;
    }));
    await page.keyboard.press('Control+p');
    await expect.poll(() => page.locator('.quick-pin-toast').textContent()).toBe('nothing to pin');
    expect(await page.locator('.quick-pin-live').getAttribute('aria-live')).toBe('polite');
    await page.keyboard.press('Control+f');
    await expect.poll(() => page.locator('.find-bar').count()).toBe(1);
    await page.locator('.find-input').press('Escape');
    await host(page, 'focus');
    await page.keyboard.press('Control+H');
    await expect.poll(() => page.locator('.find-bar').count()).toBe(1);
    expect(await page.evaluate(() => (window as any).__reached ?? 0)).toBe(0);
  });

  it('deletes with the handle and leaves one empty paragraph for the last block', async () => {
    const page = await openHost(s, true);
    await mount(page, { pageId: await newPage(s, '2026-06-02'), initialContent: doc(para('only')) });
    const box = (await page.locator('.ProseMirror > p').first().boundingBox())!;
    await page.mouse.move(box.x + 30, box.y + box.height / 2);
    await page.clock.runFor(460);
    await page.locator('.block-handles [data-label="delete"]').click();
    expect(await host(page, 'json')).toMatchObject({ content: [{ type: 'paragraph' }] });
    expect((await host(page, 'json')).content[0].content).toBeUndefined();
  });

  it('pins a block from its handle, then marks the handle as pinned', async () => {
    const page = await openHost(s, false);
    await mount(page, { pageId: await newPage(s, '2026-06-13'), initialContent: doc(para('worth keeping'), para('')) });
    const box = (await page.locator('.ProseMirror > p').first().boundingBox())!;
    await page.mouse.move(box.x + 30, box.y + box.height / 2);
    await expect.poll(() => page.locator('.block-handles .pin-handle').count()).toBe(1);
    expect(await page.locator('.pin-handle').getAttribute('class')).not.toContain('already-pinned');
    await page.locator('.pin-handle').click();
    await expect.poll(() => page.locator('.popup-input').inputValue()).toBe('worth keeping');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.locator('.quick-pin-toast').textContent()).toBe('pinned · worth keeping');
    await expect.poll(() => page.locator('.pin-handle').getAttribute('class')).toContain('already-pinned');
    const pins = (await invoke(s.harness, 'get_pins', { lineageId: null })) as { title: string; object_type: string }[];
    expect(pins.map((p) => [p.title, p.object_type])).toContainEqual(['worth keeping', 'note']);
  });

  it('a long press and drag by touch moves the block and the move is saved', async () => {
    const page = await openHost(s, false);
    const pageId = await newPage(s, '2026-06-03');
    await mount(page, { pageId, initialContent: doc(para('alpha'), para('beta'), para('gamma'), para('delta')) });
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
    const box = (await page.locator('.ProseMirror > p').first().boundingBox())!;
    const x = box.x + 30;
    const y = box.y + box.height / 2;
    const touch = (type: 'touchStart' | 'touchMove' | 'touchEnd', ty: number) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : [{ x, y: ty }] });

    // Movement before the long press fires cancels it: nothing moves.
    // (The browser holds back moves under its 15 px slop, so this one is 20.)
    await touch('touchStart', y);
    await touch('touchMove', y + 20);
    await page.waitForTimeout(800);
    await touch('touchEnd', y + 20);
    expect(await page.locator('.block-dragging').count()).toBe(0);
    expect(topTexts(await host(page, 'json'))).toEqual(['alpha', 'beta', 'gamma', 'delta']);

    // Well inside the 700 ms hold: a loaded machine delays the check itself.
    await touch('touchStart', y);
    await page.waitForTimeout(300);
    expect(await page.locator('.block-dragging').count()).toBe(0);
    await expect.poll(() => page.locator('.block-dragging').count()).toBe(1);
    // 70 px of travel: two units down.
    await touch('touchMove', y + 35);
    await touch('touchMove', y + 70);
    await touch('touchEnd', y + 70);
    await expect.poll(() => page.locator('.block-dragging').count()).toBe(0);
    expect(topTexts(await host(page, 'json'))).toEqual(['beta', 'gamma', 'alpha', 'delta']);
    
    await expect.poll(async () => topTexts(await stored(s, pageId))).toEqual(['beta', 'gamma', 'alpha', 'delta']);

    // A tap that does not drag makes the block touch-active.
    const delta = (await page.locator('.ProseMirror > p').nth(3).boundingBox())!;
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y: delta.y + delta.height / 2 }] });
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await expect.poll(() => page.locator('.ProseMirror > p').nth(3).getAttribute('class')).toContain('block-active-touch');
  });

  it('converts a code block to plain paragraphs from the block sheet, and undo brings it back', async () => {
    const page = await openHost(s, false);
    const code = { type: 'codeBlock', attrs: { language: 'txt' }, content: [{ type: 'text', text: 'one\n\nthree' }] };
    await mount(page, { pageId: await newPage(s, '2026-06-04'), initialContent: doc(code, para('after')) });
    await page.locator('.code-block-wrap .block-type-chip').click();
    const rows = page.locator('.block-action-row');
    // each row: its icon, then its label
    const drawn = () => rows.evaluateAll((r) => r.map((x) => `${x.querySelector('svg.icon')?.getAttribute('data-icon') ?? ''}:${x.textContent}`));
    await expect.poll(drawn).toEqual(['pin:pin', 'copy:copy', 'title:title', 'convert:convert to…', 'close:delete']);
    await page.locator('.block-action-row[data-action="convert"]').click();
    expect(await drawn()).toEqual(['back:back', ':bullet list', ':numbered list', ':task list', ':outline', ':q&a', ':plain paragraphs']);
    // Closing from the convert page goes back to the first page.
    await page.keyboard.press('Escape');
    await expect.poll(() => rows.count()).toBe(5);
    await page.locator('.block-action-row[data-action="convert"]').click();
    await page.locator('.block-action-row[data-target="paragraphs"]').click();
    await expect.poll(() => page.locator('.modal-dialog').count()).toBe(0);
    const json = await host(page, 'json');
    expect(json.content.map((n: any) => [n.type, n.content?.[0]?.text ?? ''])).toEqual([
      ['paragraph', 'one'],
      ['paragraph', ''],
      ['paragraph', 'three'],
      ['paragraph', 'after'],
    ]);
    await host(page, 'focus');
    await page.keyboard.press('Control+z');
    const back = await host(page, 'json');
    expect(back.content.map((n: any) => n.type)).toEqual(['codeBlock', 'paragraph']);
    expect(back.content[0].content[0].text).toBe('one\n\nthree');
  });

  it('copies a block with its handle and a paste of the copy gets a new block id', async () => {
    const page = await openHost(s, true);
    await mount(page, { pageId: await newPage(s, '2026-06-05'), initialContent: doc(para('keep this'), para('')) });
    const box = (await page.locator('.ProseMirror > p').first().boundingBox())!;
    await page.mouse.move(box.x + 30, box.y + box.height / 2);
    await page.clock.runFor(460);
    await page.locator('.block-handles [data-label="copy"]').click();
    await expect.poll(async () => (await s.harness.calls()).filter((c) => c.op === 'clipboard.write_html').length).toBeGreaterThan(0);
    const write = (await s.harness.calls()).filter((c) => c.op === 'clipboard.write_html').at(-1)!;
    const { html, altText } = write.args as { html: string; altText: string };
    expect(html).toContain('data-quorvel-block');
    expect(altText).toBe('keep this');
    await expect.poll(() => page.evaluate(() => (window as any).__host.notices.at(-1))).toBe('block copied');
    // The copied block flashes for half a second.
    expect(await page.locator('.ProseMirror > p.block-copy-flash').count()).toBe(1);
    await page.clock.runFor(510);
    await expect.poll(() => page.locator('.block-copy-flash').count()).toBe(0);
    await expect.poll(() => page.locator('.editor-toast').textContent()).toBe('block copied');

    await host(page, 'setSelection', 12, 12);
    await host(page, 'focus');
    await page.evaluate(
      ([h, t]) => {
        const dt = new DataTransfer();
        dt.setData('text/html', h);
        dt.setData('text/plain', t);
        document.querySelector('.ProseMirror')!.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      },
      [html, altText] as const,
    );
    const json = await host(page, 'json');
    const copies = json.content.filter((n: any) => n.content?.[0]?.text === 'keep this');
    expect(copies).toHaveLength(2);
    expect(copies[0].attrs.blockId).toMatch(/^[0-9a-z]+$/);
    expect(copies[1].attrs.blockId).toMatch(/^[0-9a-z]+$/);
    expect(copies[1].attrs.blockId).not.toBe(copies[0].attrs.blockId);
  });

  it('copies the list item around the caret with Mod-Shift-C, as Markdown', async () => {
    const page = await openHost(s, false);
    const item = (t: string) => ({ type: 'listItem', attrs: { marker: 'task', checked: true }, content: [para(t)] });
    await mount(page, { pageId: await newPage(s, '2026-06-09'), initialContent: doc({ type: 'list', content: [item('milk'), item('bread')] }) });
    await host(page, 'setSelection', 4, 4);
    await host(page, 'focus');
    await page.keyboard.press('Control+Shift+C');
    await expect.poll(() => page.evaluate(() => (window as any).__host.notices.at(-1))).toBe('list item copied. paste anywhere as markdown');
    const write = (await s.harness.calls()).filter((c) => c.op === 'clipboard.write_html').at(-1)!;
    const { html, altText } = write.args as { html: string; altText: string };
    expect(altText).toBe('- [x] milk');
    expect(html).toContain('data-quorvel-block');
    expect(html).not.toContain('bread');
  });

  it('shows the bubble menu for a selection in one block, the pin button across two', async () => {
    const page = await openHost(s, false);
    await mount(page, { pageId: await newPage(s, '2026-06-06'), initialContent: doc(para('alpha beta'), para('gamma'), { type: 'list', content: [{ type: 'listItem', attrs: { marker: 'bullet' }, content: [para('item')] }, { type: 'listItem', attrs: { marker: 'ordered' }, content: [para('next')] }] }) });
    await host(page, 'focus');
    await host(page, 'setSelection', 3, 6);
    await expect.poll(() => page.locator('.bubble-menu').count()).toBe(1);
    expect(await page.locator('.selection-pin-btn').count()).toBe(0);
    // Not at the start of the block: no bottom row.
    expect(await page.locator('.bubble-bottom').count()).toBe(0);
    await host(page, 'setSelection', 1, 6);
    await expect.poll(() => page.locator('.bubble-bottom').count()).toBe(1);
    await page.locator('.bubble-btn[title="bold"]').click();
    expect((await host(page, 'json')).content[0].content[0]).toMatchObject({ text: 'alpha', marks: [{ type: 'bold' }] });
    expect(await page.locator('.bubble-btn[title="bold"]').getAttribute('class')).toContain('active');

    // The link input takes only the schemes the webview may open.
    await page.locator('.bubble-btn[title="link"]').click();
    await page.locator('.bubble-link-input').fill('javascript:alert(1)');
    await page.keyboard.press('Enter');
    expect(JSON.stringify(await host(page, 'json'))).not.toContain('"link"');
    await page.locator('.bubble-link-input').fill('https://example.org');
    await page.keyboard.press('Enter');
    expect((await host(page, 'json')).content[0].content[0].marks).toContainEqual({ type: 'link', attrs: expect.objectContaining({ href: 'https://example.org' }) });

    // "-" in a bullet item turns it plain; in an ordered item, bullet.
    await host(page, 'setSelection', 22, 26);
    await page.locator('.bubble-btn[title="bullet list"]').click();
    await host(page, 'setSelection', 30, 34);
    await page.locator('.bubble-btn[title="bullet list"]').click();
    const list = (await host(page, 'json')).content[2];
    expect(list.content.map((i: any) => i.attrs.marker)).toEqual(['plain', 'bullet']);

    // Across two paragraphs: only the floating pin button, which pins the selection.
    await host(page, 'setSelection', 3, 15);
    await expect.poll(() => page.locator('.selection-pin-btn').count()).toBe(1);
    expect(await page.locator('.bubble-menu').count()).toBe(0);
    await page.locator('.selection-pin-btn').click();
    await expect.poll(() => page.locator('.share-popup').count()).toBe(1);
    expect(await page.locator('.selection-pin-btn').count()).toBe(0);
    await page.locator('.popup-input').fill('two blocks');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.locator('.quick-pin-toast').textContent()).toBe('pinned · two blocks');
    const pins = (await invoke(s.harness, 'get_pins', { lineageId: null })) as { title: string; object_type: string }[];
    expect(pins.map((p) => [p.title, p.object_type])).toContainEqual(['two blocks', 'board']);
  });

  it('offers only "pin" in the block sheet of a read-only frame', async () => {
    const page = await openHost(s, false);
    const code = { type: 'codeBlock', attrs: { language: null }, content: [{ type: 'text', text: 'x = 1' }] };
    await mount(page, { pageId: await newPage(s, '2026-06-12'), initialContent: doc(code), readonly: true });
    await page.locator('.code-block-wrap .block-type-chip').click();
    await expect.poll(() => page.locator('.block-action-row').allTextContents()).toEqual(['pin']);
  });

  it('shows the table bar under the table holding the caret and adds rows and columns', async () => {
    const page = await openHost(s, false);
    const cell = (t: string) => ({ type: 'tableCell', content: [para(t)] });
    const table = { type: 'table', content: [{ type: 'tableRow', content: [cell('a'), cell('b')] }] };
    await mount(page, { pageId: await newPage(s, '2026-06-08'), initialContent: doc(para('before'), table, para('after')) });
    await host(page, 'focus');
    await host(page, 'setSelection', 2, 2);
    expect(await page.locator('.table-toolbar').count()).toBe(0);
    await page.locator('td').first().click();
    await expect.poll(() => page.locator('.table-toolbar').count()).toBe(1);
    const [bar, tbl] = await page.evaluate(() => [document.querySelector('.table-toolbar')!, document.querySelector('.ProseMirror table')!].map((e) => e.getBoundingClientRect().toJSON()));
    expect(Math.round(bar.top - tbl.bottom)).toBe(4);
    expect(Math.round(bar.width)).toBe(Math.round(tbl.width));
    await page.getByRole('button', { name: '+ row' }).click();
    await page.getByRole('button', { name: '+ column' }).click();
    const t = (await host(page, 'json')).content[1];
    expect(t.content.map((r: any) => r.content.length)).toEqual([3, 3]);
  });

  // Pauses longer than the commit delay: each one commits what is there, and
  // the letters after it still go into the same slot.
  const titleCell = (t: string) => ({ type: 'tableCell', content: [para(t)] });
  it.each([
    ['table', '2026-07-01', 2, { type: 'table', content: [{ type: 'tableRow', content: [titleCell('a'), titleCell('b')] }] }],
    ['codeBlock', '2026-07-02', 1, { type: 'codeBlock', attrs: { language: null }, content: [{ type: 'text', text: 'x = 1' }] }],
    ['chart', '2026-07-03', 1, { type: 'chart', attrs: { kind: 'mindmap', source: { central: 'c', branches: [{ id: 'b', label: 'b', children: [] }] } } }],
  ] as const)('a %s title typed slowly, a pause after each letter, is kept whole', async (kind, date, carriers, block) => {
    const page = await openHost(s, false);
    const pageId = await newPage(s, date);
    await mount(page, { pageId, initialContent: doc(block, para('after')) });
    const slot = page.locator(`.block-shell[data-board=${kind}] > .board-title-slot`);
    await slot.focus();
    await page.keyboard.type('plan', { delay: 250 });
    const titleIn = (j: any) => j?.content.find((n: any) => n.type === kind)?.attrs.blockTitle;
    await expect.poll(async () => titleIn(await host(page, 'json'))).toBe('plan');
    expect(await slot.inputValue()).toBe('plan');
    expect(await slot.evaluate((e) => document.activeElement === e)).toBe(true);
    // the frame and whatever in it carries the title (a table's own element) carry the whole one
    const carried = await page.locator(`.block-shell[data-board=${kind}]`).evaluate((e) => [e, ...e.querySelectorAll('[data-block-title]')].map((x) => x.getAttribute('data-block-title')));
    expect(carried).toEqual(Array(carriers).fill('plan'));
    await expect.poll(async () => titleIn(await stored(s, pageId))).toBe('plan');
  });

  it('shows the gestures tip once on a coarse pointer and remembers it', async () => {
    const page = await openHost(s, false);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
    expect(await page.evaluate(() => matchMedia('(pointer: coarse)').matches)).toBe(true);
    // Earlier touches in this file may have shown it already.
    await invoke(s.harness, 'set_setting', { key: 'mobile_gestures_tip_seen', value: 'false' });
    const tip = 'tip — tap a block for its controls. swipe from either edge to move between pages.';
    await mount(page, { pageId: await newPage(s, '2026-06-10'), initialContent: doc(para('one')) });
    await host(page, 'focus');
    await expect.poll(() => page.evaluate(() => (window as any).__host.notices)).toEqual([tip]);
    await expect.poll(() => invoke(s.harness, 'get_setting', { key: 'mobile_gestures_tip_seen' })).toBe('true');
    // A second frame reads the setting and stays quiet.
    await mount(page, { pageId: await newPage(s, '2026-06-11'), initialContent: doc(para('two')) });
    await host(page, 'focus');
    await page.waitForTimeout(300);
    expect(await page.evaluate(() => (window as any).__host.notices)).toEqual([tip]);
  });

  it("opens an image block's preview on this device's copy; Escape, back and the backdrop close it", async () => {
    const bytes = png(240, 160);
    const dto = (await invoke(s.harness, 'attachment_add_bytes', { bytes: [...bytes], filename: 'sky.png', mimeType: 'image/png', sync: false })) as { blob_hash: string };
    const path = (await invoke(s.harness, 'attachment_local_src', { blobHash: dto.blob_hash })) as string;
    const image = { type: 'attachment', attrs: { kind: 'image', blob_hash: dto.blob_hash, filename: 'sky.png', mime_type: 'image/png', size_bytes: bytes.length, sync: false, display: 'block' } };
    const page = await openHost(s, false);
    await mount(page, { pageId: await newPage(s, '2026-06-14'), initialContent: doc(para('above'), { type: 'paragraph', content: [image] }, para('below')) });
    const want = `${new URL(page.url()).origin}/asset/${encodeURIComponent(path)}`;
    const top = () => page.evaluate(() => (history.state as { quorvel?: string } | null)?.quorvel ?? null);
    const shown = () => page.locator('.image-preview').count();
    const img = page.locator('.attachment-image img');
    await expect.poll(() => img.getAttribute('src')).toBe(want);

    await img.click();
    await expect.poll(shown).toBe(1);
    expect(await page.locator('.image-preview img').getAttribute('src')).toBe(want);
    await expect.poll(() => page.locator('.image-preview img').evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth)).toBe(240);
    expect(await top()).toBe('image-preview');
    expect(await page.evaluate(() => document.activeElement?.classList.contains('image-preview'))).toBe(true);
    // Escape closes it, also with the focus dropped to the page, and leaves the back stack.
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press('Escape');
    await expect.poll(shown).toBe(0);
    await expect.poll(top).toBeNull();

    await img.click();
    await expect.poll(shown).toBe(1);
    await page.goBack();
    await expect.poll(shown).toBe(0);
    expect(await host(page, 'json')).toMatchObject({ content: [{ type: 'paragraph' }, { type: 'paragraph', content: [{ type: 'attachment' }] }, { type: 'paragraph' }] });

    // A click on the image itself keeps it; one on the backdrop closes it.
    await img.click();
    await expect.poll(shown).toBe(1);
    await page.locator('.image-preview img').click();
    expect(await shown()).toBe(1);
    await page.mouse.click(5, 5);
    await expect.poll(shown).toBe(0);
    await expect.poll(top).toBeNull();
  });

  describe('tables', () => {
    const cellTexts = (j: any): string[][] =>
      j.content.find((n: any) => n.type === 'table').content.map((r: any) => r.content.map((c: any) => (c.content ?? []).map((p: any) => p.content?.[0]?.text ?? '').join('|')));
    const tableOf = (j: any) => j.content.find((n: any) => n.type === 'table');

    async function insertTable(page: Page, date: string): Promise<void> {
      await mount(page, { pageId: await newPage(s, date), initialContent: doc(para('')) });
      await page.locator('.ProseMirror').click();
      await page.keyboard.type('/table');
      await page.keyboard.press('Enter');
      await page.locator('.slash-table-grid').waitFor();
      await page.keyboard.press('Enter');
    }

    it('typed at once after /table, 3 x 3, the keys go into the first cell; Tab walks the cells and adds a row at the end', async () => {
      const page = await openHost(s, false);
      await insertTable(page, '2026-06-20');
      await page.keyboard.type('abc');
      const j = await host(page, 'json');
      expect(cellTexts(j)).toEqual([['abc', '', ''], ['', '', ''], ['', '', '']]);
      expect(tableOf(j).attrs.blockTitle ?? null).toBeNull();
      expect(j.content.filter((n: any) => n.type === 'paragraph' && n.content?.length)).toEqual([]);
      expect(await page.evaluate(() => document.activeElement?.classList.contains('ProseMirror'))).toBe(true);

      await page.keyboard.press('Tab');
      await page.keyboard.type('d');
      for (let i = 0; i < 7; i++) await page.keyboard.press('Tab');
      await page.keyboard.type('i');
      await page.keyboard.press('Tab');
      await page.keyboard.type('j');
      expect(cellTexts(await host(page, 'json'))).toEqual([['abc', 'd', ''], ['', '', ''], ['', '', 'i'], ['j', '', '']]);
      // back one cell, which it takes whole, as Tab does
      await page.keyboard.press('Shift+Tab');
      expect(await page.evaluate(() => window.getSelection()?.toString())).toBe('i');
    });

    it('the title shows once and only when given; the cells are ruled and padded by the theme', async () => {
      const page = await openHost(s, false);
      await insertTable(page, '2026-06-21');
      await page.mouse.move(1, 1);
      const slot = page.locator('.block-shell[data-board=table] > .board-title-slot');
      await expect.poll(() => slot.evaluate((e) => getComputedStyle(e).opacity)).toBe('0');
      // the table draws no title of its own beside the slot
      const drawnTitles = () =>
        page.evaluate(() => {
          const shell = document.querySelector('.block-shell[data-board=table]')!;
          return [...shell.querySelectorAll('*')].filter((e) => !['none', 'normal'].includes(getComputedStyle(e, '::before').content) && getComputedStyle(e, '::before').content.includes('plan')).length;
        });
      await slot.focus();
      await page.keyboard.type('plan');
      await page.keyboard.press('Enter');
      await expect.poll(async () => tableOf(await host(page, 'json')).attrs.blockTitle).toBe('plan');
      await page.mouse.move(1, 1);
      // the same slot stays, fading in from when it took the focus
      await expect.poll(() => slot.evaluate((e) => getComputedStyle(e).opacity)).toBe('1');
      expect(await drawnTitles()).toBe(0);

      const look = await page.evaluate(() => {
        const probe = document.createElement('div');
        probe.style.cssText = 'color: var(--table-rule); padding: var(--table-cell-pad);';
        document.body.append(probe);
        const want = getComputedStyle(probe);
        const out = { rule: want.color, pad: want.paddingLeft, cells: [] as string[] };
        for (const c of document.querySelectorAll('.block-shell[data-board=table] th, .block-shell[data-board=table] td')) {
          const st = getComputedStyle(c);
          out.cells.push(`${st.borderTopStyle} ${st.borderTopColor} ${st.borderLeftColor} ${st.paddingLeft}`);
        }
        probe.remove();
        return out;
      });
      expect(look.cells).toHaveLength(9);
      expect(new Set(look.cells)).toEqual(new Set([`solid ${look.rule} ${look.rule} ${look.pad}`]));
      expect(look.pad).not.toBe('0px');
    });

    it.each([760, 300])('the row and column controls fit, each on one line, in a frame %i px wide', async (width) => {
      const page = await openHost(s, false);
      await page.evaluate((w) => (document.getElementById('host')!.style.width = `${w}px`), width);
      await insertTable(page, `2026-06-2${width === 300 ? 3 : 2}`);
      const fit = () =>
        page.evaluate(() => {
          const frame = document.querySelector('.editor-frame')!.getBoundingClientRect();
          return [...document.querySelectorAll<HTMLElement>('.table-btn')].map((b) => {
            const r = b.getBoundingClientRect();
            const range = document.createRange();
            range.selectNodeContents(b);
            const lines = new Set([...range.getClientRects()].map((x) => Math.round(x.top))).size;
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
            return { text: b.textContent, lines, inside: r.left >= frame.left && r.right <= frame.right, clipped: b.scrollWidth > b.clientWidth, hit: !!hit && b.contains(hit) };
          });
        });
      const want = [
        { text: '+ row', lines: 1, inside: true, clipped: false, hit: true },
        { text: '+ column', lines: 1, inside: true, clipped: false, hit: true },
      ];
      // fresh and empty, then wider than the frame
      await expect.poll(fit).toEqual(want);
      for (let i = 0; i < 4; i++) await page.locator('.table-btn', { hasText: 'column' }).click();
      await expect.poll(fit).toEqual(want);
      expect(cellTexts(await host(page, 'json'))[0]).toHaveLength(7);
    });
  });
});
