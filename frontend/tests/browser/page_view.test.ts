// The page view inside the app against the real commands: the page shown
// at start, moving and creating pages, the day turning under a controlled
// clock, a pull arriving while typing is unsaved, where the focus goes
// when settings close, and the word count and saves while editing.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, shownId, useSession, type Session } from './fixture';

const s = useSession();

interface Bundle {
  page: { id: string; date: string; page_number: number; content_json: string | null; what_matters_now: string | null };
}

// The page keeps the harness's time zone, so both agree on the date.
async function sameZone(p: Page): Promise<void> {
  const cdp = await p.context().newCDPSession(p);
  await cdp.send('Emulation.setTimezoneOverride', { timezoneId: 'Europe/Berlin' });
}

async function openApp(session: Session, o: { clock?: boolean } = {}): Promise<Page> {
  await invoke(session.harness, 'mark_onboarding_complete');
  const page = await session.open({
    beforeLoad: async (p) => {
      await sameZone(p);
      if (o.clock) await p.clock.install();
    },
  });
  await shownId(page);
  return page;
}


const shown = (p: Page) => p.evaluate(() => document.querySelector<HTMLElement>('.page-view')?.dataset.pageId ?? '');
const today = () => invoke(s.harness, 'local_today') as Promise<string>;
const pageById = async (id: string) => {
  const row = (await invoke(s.harness, 'get_page_for_mention', { pageId: id })) as { date: string; page_number: number } | null;
  return row ? ((await invoke(s.harness, 'get_page', { date: row.date, pageNumber: row.page_number, pageId: id })) as Bundle) : null;
};
const editorText = (p: Page) => p.locator('.editor-core .ProseMirror').innerText();

describe('the page view in the app', () => {
  it("opens on today's page", async () => {
    const p = await openApp(s);
    const t = (await invoke(s.harness, 'get_or_create_today')) as Bundle;
    expect(await shown(p)).toBe(t.page.id);
    expect(await p.locator('.page-view').getAttribute('data-shown-date')).toBe(await today());
    expect(await p.locator('.page-view').getAttribute('data-writable')).toBe('true');
    expect(await p.locator('.earlier-mark').count()).toBe(0);
  });

  it('mod+PageDown creates the next page on today; quorvel:nav-next never does', async () => {
    const p = await openApp(s);
    const date = await today();
    const before = (await invoke(s.harness, 'get_page_count_for_date', { date })) as number;
    // be on the last page of today first
    for (let i = 0; i < before; i++) await p.evaluate(() => window.dispatchEvent(new Event('quorvel:nav-next')));
    await p.waitForTimeout(300);
    const last = await shown(p);
    await s.harness.control('clear', {});
    await p.evaluate(() => window.dispatchEvent(new Event('quorvel:nav-next')));
    await p.waitForTimeout(300);
    expect(await shown(p)).toBe(last);
    expect((await s.harness.commands()).map((c) => c.cmd)).not.toContain('create_new_page');
    expect(await invoke(s.harness, 'get_page_count_for_date', { date })).toBe(before);

    await p.locator('body').click({ position: { x: 5, y: 5 } });
    await p.keyboard.press('Control+PageDown');
    const made = await shownId(p, last);
    expect(await invoke(s.harness, 'get_page_count_for_date', { date })).toBe(before + 1);
    expect((await pageById(made))!.page.page_number).toBe(before + 1);
    // back again with mod+PageUp, forward with the event (no creation: it is listed)
    await p.keyboard.press('Control+PageUp');
    expect(await shownId(p, made)).toBe(last);
    await p.evaluate(() => window.dispatchEvent(new Event('quorvel:nav-next')));
    expect(await shownId(p, last)).toBe(made);
  });

  it('a pull while typing is unsaved: the typing lands first, then the page is read once more', async () => {
    const p = await openApp(s);
    const id = await shown(p);
    await p.locator('.editor-core .ProseMirror').click();
    await p.keyboard.type('base');
    await expect.poll(async () => (await pageById(id))!.page.content_json ?? '').toContain('base');
    await p.keyboard.type(' mine');
    await s.harness.control('clear', {});
    await p.evaluate(() => (window as unknown as { __quorvelEmit: (n: string) => void }).__quorvelEmit('sync-pulled'));
    const reads = async () => (await s.harness.commands()).map((c) => c.cmd).filter((c) => c === 'get_page' || c === 'save_page_content');
    await expect.poll(reads).toEqual(['get_page', 'save_page_content', 'get_page']);
    expect(await editorText(p)).toBe('base mine');
    // and no third read follows
    await p.waitForTimeout(1500);
    expect(await reads()).toEqual(['get_page', 'save_page_content', 'get_page']);
    expect((await pageById(id))!.page.content_json).toContain('base mine');
  });

  it('a pull that names pages reads the shown page again only when it is among them', async () => {
    const p = await openApp(s);
    const id = await shown(p);
    const emit = (payload: unknown) =>
      p.evaluate((pl) => (window as unknown as { __quorvelEmit: (n: string, p: unknown) => void }).__quorvelEmit('sync-pulled', pl), payload);
    const reads = async () => (await s.harness.commands()).filter((c) => c.cmd === 'get_page').length;
    await s.harness.control('clear', {});
    await emit({ pages: ['another-page'], trails: [], pins: false, settings: true });
    // the date's list is read again; the page is not
    await expect.poll(async () => (await s.harness.commands()).some((c) => c.cmd === 'get_focuses_for_date')).toBe(true);
    await p.waitForTimeout(500);
    expect(await reads()).toBe(0);
    await emit({ pages: [id], trails: [], pins: false, settings: false });
    await expect.poll(reads).toBe(1);
  });

  it('a focus line cleared and left unsaved is saved empty when the view goes to memory', async () => {
    const t = (await invoke(s.harness, 'get_or_create_today')) as Bundle;
    await invoke(s.harness, 'update_what_matters_now', { pageId: t.page.id, text: 'to be cleared' });
    const p = await openApp(s);
    const line = p.locator('input.what-matters');
    await expect.poll(() => line.inputValue()).toBe('to be cleared');
    await line.fill('');
    await p.keyboard.press('Control+ArrowUp');
    await p.waitForFunction(() => document.querySelector<HTMLElement>('.app-shell')?.dataset.screen === 'memory');
    await expect.poll(async () => (await pageById(t.page.id))!.page.what_matters_now ?? '').toBe('');
  });

  it("after midnight with the old day's page shown, the prompt opens; staying clones into the new day", async () => {
    const p = await openApp(s, { clock: true });
    const id = await shown(p);
    await p.locator('.what-matters').fill('carried focus');
    await p.locator('.what-matters').press('Enter');
    await expect.poll(async () => (await pageById(id))!.page.what_matters_now).toBe('carried focus');
    const now = await p.evaluate(() => Date.now());
    // to ten past midnight of the next local day
    const next = await p.evaluate((t) => {
      const d = new Date(t);
      return new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1, 0, 10).getTime();
    }, now);
    await p.clock.fastForward(next - now);
    await p.clock.runFor(60_000);
    const dialog = p.locator('.modal-dialog:has-text("a new day. yesterday is still here.")');
    await dialog.waitFor();
    // not dismissable
    await p.keyboard.press('Escape');
    expect(await dialog.count()).toBe(1);
    const newDay = await p.evaluate((t) => {
      const d = new Date(t);
      return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
    }, next);
    await p.click('button[data-choice=stay]');
    await p.clock.runFor(1000);
    const clone = await shownId(p, id);
    expect(await dialog.count()).toBe(0);
    const b = (await pageById(clone))!;
    expect(b.page.date).toBe(newDay);
    expect(await p.locator('.page-view').getAttribute('data-shown-date')).toBe(newDay);
  });

  it('closing settings gives the focus back to what opened them: the settings button, or the editor', async () => {
    const p = await openApp(s);
    const settings = () => p.locator('.modal-dialog').count();
    const focused = () => p.evaluate(() => {
      const a = document.activeElement;
      return a?.closest('.ProseMirror') ? 'editor' : (a?.getAttribute('aria-label') ?? a?.tagName ?? null);
    });
    await p.getByRole('button', { name: 'settings' }).click();
    await expect.poll(settings).toBe(1);
    await expect.poll(focused).not.toBe('settings');
    await p.keyboard.press('Escape');
    await expect.poll(settings).toBe(0);
    await expect.poll(focused).toBe('settings');

    // Opened with mod+, from the editor, the editor.
    await p.locator('.editor-core .ProseMirror').click();
    await p.keyboard.press('Control+,');
    await expect.poll(settings).toBe(1);
    await p.keyboard.press('Escape');
    await expect.poll(settings).toBe(0);
    await expect.poll(focused).toBe('editor');
  });

  // The count is kept per block and the document read only when a save
  // runs; both must still match the whole page after every kind of edit.
  it('the word count and the saved page follow typing, deleting and pasting', async () => {
    const p = await openApp(s);
    const id = await shown(p);
    const pm = p.locator('.editor-core .ProseMirror');
    await pm.click();
    const pasteText = (text: string) =>
      p.evaluate((t) => {
        const dt = new DataTransfer();
        dt.setData('text/plain', t);
        document.querySelector('.editor-core .ProseMirror')!.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
      }, text);
    const press = async (key: string, n = 1) => {
      for (let i = 0; i < n; i++) await p.keyboard.press(key);
    };
    // each block's text, without the widgets drawn into it
    const lines = () =>
      pm.evaluate((el) =>
        Array.from(el.children).map((c) => {
          const copy = c.cloneNode(true) as Element;
          copy.querySelectorAll('[contenteditable="false"]').forEach((w) => w.remove());
          return copy.textContent ?? '';
        }),
      );
    const wordsOf = (ls: string[]) => ls.join(' ').split(/\s+/).filter(Boolean).length;
    const savedLines = async () => {
      const doc = JSON.parse((await pageById(id))!.page.content_json ?? '{}') as { content?: { content?: { text?: string }[] }[] };
      return (doc.content ?? []).map((b) => (b.content ?? []).map((c) => c.text ?? '').join(''));
    };
    const shownCount = async () => ((await p.locator('.bottom-bar .word-count').count()) ? await p.locator('.bottom-bar .word-count').textContent() : null);
    const STEPS: [string, () => Promise<unknown>, string[]][] = [
      // today's page holds what the tests before wrote on it
      ['clears the page', async () => (await p.keyboard.type('x'), await press('Control+a'), await press('Backspace')), ['']],
      ['types', () => p.keyboard.type('one two three'), ['one two three']],
      ['deletes back over a word', () => press('Backspace', 6), ['one two']],
      ['types into the middle of a word', async () => (await press('ArrowLeft', 2), await p.keyboard.type('X Y')), ['one tX Ywo']],
      ['a new paragraph', async () => (await press('End'), await press('Enter'), await p.keyboard.type('four five ')), ['one tX Ywo', 'four five ']],
      ['pastes three lines', () => pasteText('six seven\n\neight\n\nnine ten'), ['one tX Ywo', 'four five six seven', 'eight', 'nine ten']],
      ['joins two paragraphs, and two words', async () => (await press('Control+Home'), await press('End'), await press('Delete')), ['one tX Ywofour five six seven', 'eight', 'nine ten']],
      ['selects everything and deletes it', async () => (await press('Control+a'), await press('Backspace')), ['']],
    ];
    for (const [what, run, want] of STEPS) {
      await run();
      const now = await lines();
      expect(now, what).toEqual(want);
      const n = wordsOf(now);
      await expect.poll(shownCount, { message: what }).toBe(n > 0 ? `${n}w` : null);
      await expect.poll(savedLines, { message: what }).toEqual(now);
    }
  }, 90_000);
});

// Whether a user sees the element: inside the window and not covered by
// anything else where it is drawn.
async function seen(p: Page, selector: string): Promise<string> {
  return p.evaluate((sel) => {
    const e = document.querySelector(sel);
    if (!e) return 'missing';
    const r = e.getBoundingClientRect();
    if (r.top < 0 || r.bottom > window.innerHeight || r.left < 0 || r.right > window.innerWidth) return 'outside';
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit && e.contains(hit) ? 'seen' : `covered by ${hit?.className ?? 'nothing'}`;
  }, selector);
}

const paragraphs = (n: number, text: (i: number) => string) =>
  JSON.stringify({ type: 'doc', content: Array.from({ length: n }, (_, i) => ({ type: 'paragraph', content: [{ type: 'text', text: text(i) }] })) });

describe('the bottom bar at every window size', () => {
  const BAR = ['.bottom-bar [aria-label="previous page"]', '.bottom-bar .word-count', '.bottom-bar button.settings'];

  async function openOn(session: Session, pageId: string, size: { width: number; height: number }): Promise<Page> {
    await invoke(session.harness, 'mark_onboarding_complete');
    await invoke(session.harness, 'set_setting', { key: 'restore_last_page', value: 'true' });
    await invoke(session.harness, 'set_setting', { key: 'last_open_page_id', value: pageId });
    const p = await session.open({ ...size, beforeLoad: sameZone });
    await p.waitForFunction((id) => document.querySelector<HTMLElement>('.page-view')?.dataset.pageId === id && document.querySelector('.page-body:not(.transitioning)'), pageId);
    await p.locator('.editor-core .ProseMirror').waitFor();
    return p;
  }

  async function wheel(p: Page, dy: number): Promise<void> {
    const vp = p.viewportSize()!;
    await p.mouse.move(vp.width / 2, vp.height / 2);
    await p.mouse.wheel(0, dy);
  }

  it.each([
    { width: 800, height: 600 },
    { width: 1024, height: 768 },
    { width: 1600, height: 1000 },
  ])('a page of about one screen with a backlink: wheel scrolling brings up the backlinks and the bar ($width x $height)', async (size) => {
    const date = await today();
    const a = (await invoke(s.harness, 'create_new_page', { date })) as Bundle;
    const b = (await invoke(s.harness, 'create_new_page', { date })) as Bundle;
    const lines = Math.round(size.height / 40);
    await invoke(s.harness, 'save_page_content', { pageId: a.page.id, contentJson: paragraphs(lines, (i) => `line ${i} of the first page`), yjsState: null });
    const ref = { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'pageRef', attrs: { targetId: a.page.id, labelSnapshot: date } }] }] };
    await invoke(s.harness, 'save_page_content', { pageId: b.page.id, contentJson: JSON.stringify(ref), yjsState: null });
    try {
      const p = await openOn(s, a.page.id, size);
      await p.locator('.backlink').waitFor();
      await wheel(p, 5000);
      await expect.poll(() => seen(p, '.backlink')).toBe('seen');
      for (const sel of BAR) expect(await seen(p, sel), sel).toBe('seen');
    } finally {
      await invoke(s.harness, 'set_setting', { key: 'restore_last_page', value: 'false' });
    }
  });

  it.each([
    { width: 800, height: 600 },
    { width: 1280, height: 800 },
  ])('on a 50 KB page the bar and the header stay in view while the page scrolls ($width x $height)', async (size) => {
    const a = (await invoke(s.harness, 'create_new_page', { date: await today() })) as Bundle;
    const text = (i: number) => `paragraph ${i} `.padEnd(100, 'of a long page that goes on ');
    await invoke(s.harness, 'save_page_content', { pageId: a.page.id, contentJson: paragraphs(500, text), yjsState: null });
    try {
      const p = await openOn(s, a.page.id, size);
      for (const sel of BAR) expect(await seen(p, sel), sel).toBe('seen');
      const first = '.editor-core .ProseMirror > p:first-child';
      expect(await seen(p, first)).toBe('seen');
      await wheel(p, 3000);
      await expect.poll(() => seen(p, first)).toBe('outside');
      for (const sel of [...BAR, '.page-header .pins-chip']) expect(await seen(p, sel), sel).toBe('seen');
      // writing at the end keeps the new line clear of the bar
      await p.locator('.editor-core .ProseMirror').focus();
      await p.keyboard.press('Control+End');
      await p.keyboard.press('Enter');
      await p.keyboard.type('the last line');
      await expect.poll(() => seen(p, '.editor-core .ProseMirror > p:last-child')).toBe('seen');
    } finally {
      await invoke(s.harness, 'set_setting', { key: 'restore_last_page', value: 'false' });
    }
  });
});

describe('icons', () => {
  // Every character drawn in the roots that the face its element asks for
  // does not hold, so a system font (or none) draws it: such a character
  // measures differently as the fallback behind the face changes.
  async function systemGlyphs(p: Page, roots: string[]): Promise<string[]> {
    return p.evaluate(async (sels) => {
      await document.fonts.ready;
      const ctx = document.createElement('canvas').getContext('2d')!;
      const own = new Map<string, boolean>();
      const drawnBy = async (weight: string, fam: string, ch: string) => {
        const key = `${weight} ${fam} ${ch}`;
        if (!own.has(key)) {
          await document.fonts.load(`${weight} 40px "${fam}"`, ch);
          const widths = ['monospace', 'serif', 'cursive'].map((fallback) => {
            ctx.font = `${weight} 40px "${fam}", ${fallback}`;
            return ctx.measureText(ch).width;
          });
          own.set(key, widths.every((w) => w === widths[0]));
        }
        return own.get(key)!;
      };
      const out = new Set<string>();
      for (const sel of sels) {
        for (const root of document.querySelectorAll(sel)) {
          const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
          for (let n = walk.nextNode(); n; n = walk.nextNode()) {
            const el = n.parentElement!;
            const st = getComputedStyle(el);
            const fam = st.fontFamily.split(',')[0]!.trim().replace(/^["']|["']$/g, '');
            for (const ch of new Set(n.textContent ?? '')) {
              if (/\s/.test(ch) || /[\x21-\x7e]/.test(ch)) continue;
              if (!(await drawnBy(st.fontWeight, fam, ch))) out.add(`${ch} in ${el.className || el.tagName} (${fam})`);
            }
          }
        }
      }
      return [...out];
    }, roots);
  }

  // A 1 x 1 PNG.
  const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGNgYGAAAAAEAAH2FzhVAAAAAElFTkSuQmCC', 'base64');

  it('the page draws every icon itself: nothing it shows as a mark falls to a system font', async () => {
    const date = await today();
    const a = (await invoke(s.harness, 'create_new_page', { date })) as Bundle;
    const other = (await invoke(s.harness, 'create_new_page', { date })) as Bundle;
    const file = (await invoke(s.harness, 'attachment_add_bytes', { bytes: [1, 2, 3], filename: 'notes.bin', mimeType: 'application/octet-stream', sync: false })) as Record<string, unknown>;
    const img = (await invoke(s.harness, 'attachment_add_bytes', { bytes: [...PIXEL], filename: 'dot.png', mimeType: 'image/png', sync: false })) as Record<string, unknown>;
    const att = (kind: string, d: Record<string, unknown>) => ({
      type: 'attachment',
      attrs: { kind, blob_hash: d.blob_hash, filename: d.filename, mime_type: d.mime_type, size_bytes: d.size_bytes, sync: false, display: 'block' },
    });
    const cell = (t: string) => ({ type: 'tableCell', content: [{ type: 'paragraph', content: t ? [{ type: 'text', text: t }] : [] }] });
    const content = {
      type: 'doc',
      content: [
        { type: 'paragraph', content: [{ type: 'text', text: 'words to select' }] },
        { type: 'paragraph', content: [att('file', file)] },
        { type: 'paragraph', content: [att('image', img)] },
        { type: 'table', content: [{ type: 'tableRow', content: [cell('a'), cell('b')] }] },
        { type: 'chart', attrs: { kind: 'flowchart', source: null } },
        {
          type: 'paragraph',
          content: [
            { type: 'pageRef', attrs: { targetId: other.page.id, labelSnapshot: 'other' } },
            { type: 'text', text: ' and ' },
            { type: 'pinRef', attrs: { pinId: 'nowhere', labelSnapshot: 'gone' } },
          ],
        },
        { type: 'paragraph' },
      ],
    };
    await invoke(s.harness, 'save_page_content', { pageId: a.page.id, contentJson: JSON.stringify(content), yjsState: null });
    const back = { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'pageRef', attrs: { targetId: a.page.id, labelSnapshot: 'a' } }] }] };
    await invoke(s.harness, 'save_page_content', { pageId: other.page.id, contentJson: JSON.stringify(back), yjsState: null });
    await invoke(s.harness, 'create_pin', { lineageId: null, sourcePageId: a.page.id, objectType: 'note', content: 'a kept note', title: 'kept' });
    await invoke(s.harness, 'mark_onboarding_complete');
    await invoke(s.harness, 'set_setting', { key: 'restore_last_page', value: 'true' });
    await invoke(s.harness, 'set_setting', { key: 'last_open_page_id', value: a.page.id });
    try {
      const p = await s.open({ beforeLoad: sameZone });
      await p.waitForFunction((id) => document.querySelector<HTMLElement>('.page-view')?.dataset.pageId === id, a.page.id);
      await p.locator('.attachment-image img').waitFor();
      await p.locator('.chart-placeholder').waitFor();
      await p.locator('.page-ref--deleted, .pin-ref--deleted').first().waitFor();
      // the block handles of a hovered block
      const first = (await p.locator('.ProseMirror > p').first().boundingBox())!;
      await p.mouse.move(first.x + 40, first.y + first.height / 2);
      await p.locator('.block-handles [aria-label="copy block"]').waitFor();
      expect(await systemGlyphs(p, ['.page-view'])).toEqual([]);
      expect(await p.locator('.block-handles svg.icon').count()).toBe(3);

      // the controls on an image speak in the chrome's small face
      const font = (sel: string) => p.locator(sel).first().evaluate((e) => `${getComputedStyle(e).fontSize} ${getComputedStyle(e).fontFamily}`);
      expect(await font('.attachment-image .attachment-sync-toggle')).toBe(await font('.block-type-chip'));

      // the formatting bubble, the block sheet and the slash menu
      await p.locator('.ProseMirror > p').first().dblclick();
      await p.locator('.bubble-menu').waitFor();
      expect(await systemGlyphs(p, ['.bubble-menu'])).toEqual([]);
      await p.locator('.block-shell[data-board=table] .block-type-chip').click();
      await p.locator('.block-action-sheet').waitFor();
      expect(await systemGlyphs(p, ['.block-action-sheet'])).toEqual([]);
      await p.keyboard.press('Escape');
      await expect.poll(() => p.locator('.block-action-sheet').count()).toBe(0);
      await p.locator('.ProseMirror > p').last().click();
      await p.keyboard.type('/');
      await p.locator('.slash-command-menu').waitFor();
      expect(await systemGlyphs(p, ['.slash-command-menu'])).toEqual([]);
      await p.keyboard.press('Escape');

      // the backlinks under the page, the pin panel and the shortcuts
      await p.locator('.backlink').waitFor();
      expect(await systemGlyphs(p, ['.page-view'])).toEqual([]);
      await p.locator('.page-view .pins-chip').click();
      await p.locator('.pin-panel').getByText('kept').first().waitFor();
      expect(await systemGlyphs(p, ['.pin-panel'])).toEqual([]);
      await p.locator('.pin-panel button.close').click();
      await p.locator('.shortcuts-button').click();
      await p.locator('.shortcuts').waitFor();
      expect(await systemGlyphs(p, ['.shortcuts'])).toEqual([]);
    } finally {
      await invoke(s.harness, 'set_setting', { key: 'restore_last_page', value: 'false' });
    }
  });
});

describe('around the writing', () => {
  async function openOn(pageId: string, size = { width: 1200, height: 820 }): Promise<Page> {
    await invoke(s.harness, 'mark_onboarding_complete');
    await invoke(s.harness, 'set_setting', { key: 'restore_last_page', value: 'true' });
    await invoke(s.harness, 'set_setting', { key: 'last_open_page_id', value: pageId });
    const p = await s.open({ ...size, beforeLoad: sameZone });
    await p.waitForFunction((id) => document.querySelector<HTMLElement>('.page-view')?.dataset.pageId === id && document.querySelector('.page-body:not(.transitioning)'), pageId);
    await p.locator('.editor-core .ProseMirror').waitFor();
    await invoke(s.harness, 'set_setting', { key: 'restore_last_page', value: 'false' });
    return p;
  }
  const newPageWith = async (json: string | null) => {
    const a = (await invoke(s.harness, 'create_new_page', { date: await today() })) as Bundle;
    if (json) await invoke(s.harness, 'save_page_content', { pageId: a.page.id, contentJson: json, yjsState: null });
    return a.page.id;
  };
  // The resolved value of a colour token, as an element drawn with it computes it.
  const tokenColour = (p: Page, token: string) =>
    p.evaluate((t) => {
      const probe = document.createElement('span');
      probe.style.color = `var(${t})`;
      document.body.append(probe);
      const c = getComputedStyle(probe).color;
      probe.remove();
      return c;
    }, token);

  it('Escape closes the pin panel while typing in its search; the panel leaves the window buttons free', async () => {
    const p = await openOn(await newPageWith(null));
    await p.locator('.page-view .pins-chip').click();
    await p.locator('.pin-panel').waitFor();
    for (const b of ['minimize', 'maximize', 'close']) expect(await seen(p, `.titlebar [aria-label="${b}"]`), b).toBe('seen');
    await p.locator('.pin-panel input[type=search]').click();
    await p.keyboard.type('plan');
    await p.keyboard.press('Escape');
    await expect.poll(() => p.locator('.pin-panel').count()).toBe(0);
  });

  it('the slash menu opens below the caret when there is room below it', async () => {
    const p = await openOn(await newPageWith(paragraphs(9, (i) => `line ${i}`)));
    await p.locator('.editor-core .ProseMirror > p').last().click();
    await p.keyboard.press('End');
    await p.keyboard.type(' /');
    await p.locator('.slash-command-menu').waitFor();
    const where = await p.evaluate(() => {
      const caret = window.getSelection()!.getRangeAt(0).getBoundingClientRect();
      const menu = document.querySelector('.slash-command-menu')!.getBoundingClientRect();
      return { below: menu.top >= caret.bottom, roomBelow: window.innerHeight - caret.bottom > 200, inWindow: menu.bottom <= window.innerHeight };
    });
    expect(where).toEqual({ below: true, roomBelow: true, inWindow: true });
  });

  it('a pinned block shows a quiet mark in the gutter, others none', async () => {
    const json = JSON.stringify({
      type: 'doc',
      content: [
        { type: 'paragraph', content: [{ type: 'text', text: 'kept' }], attrs: { pinId: 'pin-1' } },
        { type: 'paragraph', content: [{ type: 'text', text: 'plain' }] },
      ],
    });
    const p = await openOn(await newPageWith(json));
    const marks = await p.evaluate(() =>
      [...document.querySelectorAll('.editor-core .ProseMirror > p')].map((e) => {
        const m = getComputedStyle(e, '::after');
        return m.content === 'none' || m.content === 'normal' ? 'none' : m.backgroundColor;
      }),
    );
    expect(marks).toEqual([await tokenColour(p, '--pin-mark'), 'none']);
  });

  it('an empty page shows a faint "write…" where to write until the first keystroke', async () => {
    const p = await openOn(await newPageWith(null));
    const hint = () =>
      p.evaluate(() => {
        const first = document.querySelector('.editor-core .ProseMirror > p')!;
        const b = getComputedStyle(first, '::before');
        return b.content === 'none' || b.content === 'normal' ? null : { text: b.content, colour: b.color };
      });
    expect(await hint()).toEqual({ text: '"write…"', colour: await tokenColour(p, '--placeholder-ink') });
    await p.locator('.editor-core .ProseMirror').click();
    expect(await hint()).not.toBeNull();
    await p.keyboard.type('a');
    await expect.poll(hint).toBeNull();
  });
});
