// The page's first screen before its editor is in: the text drawn without
// the editor is the text the editor then shows, and what is typed on it
// meanwhile lands in the editor, in order, where the caret was. The
// editor's part is held back until the row lets it through.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, useSession } from './fixture';

const s = useSession();

const para = (text: string) => ({ type: 'paragraph', content: text ? [{ type: 'text', text }] : [] });
const DOC = {
  type: 'doc',
  content: [
    para('alpha beta'),
    { type: 'heading', attrs: { level: 2 }, content: [{ type: 'text', text: 'gamma ' }, { type: 'text', text: 'bold', marks: [{ type: 'bold' }] }] },
    { type: 'list', content: [{ type: 'listItem', attrs: { marker: 'bullet' }, content: [para('delta')] }] },
    para('last line'),
  ],
};

const TEXT = '.page-view .page-text';
const EDITOR = '.page-view .editor-core .ProseMirror';
const lines = (p: Page, root: string) =>
  p.evaluate((sel) => {
    const r = document.querySelector(sel);
    if (!r) return null;
    const out: string[] = [];
    r.querySelectorAll('p, h1, h2, h3, h4, h5, h6, pre').forEach((b) => out.push((b as HTMLElement).innerText));
    return out;
  }, root);
const focusedIs = (p: Page, selector: string) => p.evaluate((sel) => !!document.activeElement?.matches(sel), selector);

// Opens the app with today's page holding `doc` (and `focus` as its focus
// line), the editor's part held; `release` lets it in.
async function openHeld(doc: unknown, focus: string): Promise<{ page: Page; release: () => void; id: string }> {
  await invoke(s.harness, 'mark_onboarding_complete');
  const made = (await invoke(s.harness, 'get_or_create_today')) as { page: { id: string } };
  await invoke(s.harness, 'save_page_content', { pageId: made.page.id, contentJson: JSON.stringify(doc), yjsState: null });
  await invoke(s.harness, 'update_what_matters_now', { pageId: made.page.id, text: focus });
  let release = () => {};
  const held = new Promise<void>((r) => (release = r));
  const page = await s.open({
    beforeLoad: async (p) => {
      await p.route(/\/assets\/editorPart-[^/]*\.js$/, async (route) => {
        await held;
        await route.continue();
      });
    },
  });
  await page.waitForSelector(TEXT);
  return { page, release, id: made.page.id };
}

async function focusOf(id: string): Promise<string | null> {
  const b = (await invoke(s.harness, 'get_page', { date: null, pageNumber: null, pageId: id })) as { page: { what_matters_now: string | null } };
  return b.page.what_matters_now;
}

async function stored(id: string): Promise<string> {
  const b = (await invoke(s.harness, 'get_page', { date: null, pageNumber: null, pageId: id })) as { page: { content_json: string | null } };
  return b.page.content_json ?? '';
}

describe('the first screen before the editor', () => {
  it('shows the text the editor then shows, and the editor takes its place', async () => {
    const { page, release } = await openHeld(DOC, 'kept focus');
    const before = await lines(page, TEXT);
    expect(before).toEqual(['alpha beta', 'gamma bold', 'delta', 'last line']);
    expect(await page.locator(EDITOR).count()).toBe(0);
    release();
    await page.waitForSelector(EDITOR);
    await expect.poll(() => page.locator(TEXT).count()).toBe(0);
    expect(await lines(page, EDITOR)).toEqual(before);
  });

  it('keys typed where the caret was placed land in the editor there, in order', async () => {
    const { page, release, id } = await openHeld(DOC, 'kept focus');
    // The caret after "alpha", as a click there leaves it.
    await page.evaluate((sel) => {
      const line = document.querySelector(`${sel} [data-line="0"]`)!;
      const text = line.firstChild!;
      (document.querySelector(sel) as HTMLElement).focus();
      const r = document.createRange();
      r.setStart(text, 5);
      r.collapse(true);
      getSelection()!.removeAllRanges();
      getSelection()!.addRange(r);
    }, TEXT);
    await page.keyboard.type(' one', { delay: 20 });
    await page.keyboard.press('Enter');
    await page.keyboard.type('two', { delay: 20 });
    await page.keyboard.press('Backspace');
    await page.keyboard.type('o!', { delay: 20 });
    // Nothing typed changes the text drawn before the editor.
    expect((await lines(page, TEXT))![0]).toBe('alpha beta');
    release();
    await expect.poll(() => lines(page, EDITOR)).toEqual(['alpha one', 'two! beta', 'gamma bold', 'delta', 'last line']);
    await expect.poll(() => focusedIs(page, EDITOR)).toBe(true);
    // The caret stayed after the last key: typing goes on there.
    await page.keyboard.type('?');
    await expect.poll(() => lines(page, EDITOR)).toEqual(['alpha one', 'two!? beta', 'gamma bold', 'delta', 'last line']);
    await expect.poll(() => stored(id)).toContain('two!? beta');
  });

  it('after the empty focus line and Enter, the keys go to the end of the writing', async () => {
    const { page, release, id } = await openHeld(DOC, '');
    await expect.poll(() => focusedIs(page, 'input')).toBe(true);
    await page.keyboard.type('today', { delay: 20 });
    await page.keyboard.press('Enter');
    await expect.poll(() => focusedIs(page, TEXT)).toBe(true);
    await page.keyboard.type(' and more', { delay: 20 });
    release();
    await expect.poll(() => lines(page, EDITOR)).toEqual(['alpha beta', 'gamma bold', 'delta', 'last line and more']);
    await expect.poll(() => focusedIs(page, EDITOR)).toBe(true);
    // Saved before the next row writes the same page afresh.
    await expect.poll(() => stored(id)).toContain('last line and more');
    await expect.poll(() => focusOf(id)).toBe('today');
  });

  it('an empty page shows the editor\'s placeholder before the editor', async () => {
    const { page, release } = await openHeld({ type: 'doc', content: [para('')] }, 'kept focus');
    expect(await page.locator(`${TEXT} p.is-editor-empty`).getAttribute('data-placeholder')).toBe('write…');
    release();
    await page.waitForSelector(`${EDITOR} p.is-editor-empty`);
  });
});

// Writes and reads of what the first screen does not show: sent once it is out.
const AFTER_SCREEN = ['set_setting', 'check_and_add_session_marker', 'sync_status', 'get_backlinks_for_page'];

describe('with the first screen\'s reads in the entry page', () => {
  // What the shell answers before the page asks.
  const HELD = ['get_setting', 'startup_failure', 'check_encryption_status', 'check_onboarding_complete',
    'cleanup_orphan_pages', 'cleanup_empty_day_markers', 'get_or_create_today', 'get_lineages', 'get_pins',
    'get_page_count_for_date', 'get_focuses_for_date'];

  it('shows the same first screen without asking them, and the editor then saves as ever', async () => {
    await invoke(s.harness, 'mark_onboarding_complete');
    const made = (await invoke(s.harness, 'get_or_create_today')) as { page: { id: string } };
    await invoke(s.harness, 'save_page_content', { pageId: made.page.id, contentJson: JSON.stringify(DOC), yjsState: null });
    await invoke(s.harness, 'update_what_matters_now', { pageId: made.page.id, text: 'kept focus' });
    await s.harness.control('launch-answers', { on: true });
    await s.harness.control('clear', {});
    try {
      const page = await s.open();
      await page.waitForSelector(EDITOR);
      expect(await lines(page, EDITOR)).toEqual(['alpha beta', 'gamma bold', 'delta', 'last line']);
      expect(await page.locator('input.what-matters').inputValue()).toBe('kept focus');
      const held = await page.evaluate(() => JSON.parse(document.getElementById('quorvel-launch-answers')?.textContent ?? '{}'));
      expect(held.answers.map((a: { cmd: string }) => a.cmd)).toContain('get_focuses_for_date');
      // What waits for the first screen marks its end: none of the held
      // reads crossed before it. (The references under the text read the
      // trail list again, beside their own read, once the screen is out.)
      await expect.poll(async () => (await s.harness.commands()).some((c) => AFTER_SCREEN.includes(c.cmd))).toBe(true);
      const asked = (await s.harness.commands()).map((c) => c.cmd);
      const before = asked.slice(0, asked.findIndex((c) => AFTER_SCREEN.includes(c)));
      expect(before.filter((c) => HELD.includes(c) && c !== 'get_lineages')).toEqual([]);
      await page.locator(EDITOR).click();
      await page.keyboard.press('Control+End');
      await page.keyboard.type(' typed');
      await expect.poll(() => stored(made.page.id)).toContain('last line typed');
    } finally {
      await s.harness.control('launch-answers', { on: false });
    }
  });
});

describe('what the first screen does not wait on', () => {

  it('goes out only once the first screen is', async () => {
    await invoke(s.harness, 'mark_onboarding_complete');
    await invoke(s.harness, 'get_or_create_today');
    // The first screen waits on the page count: held, it holds the screen.
    await s.harness.control('switch', { cmd: 'get_page_count_for_date', delayMs: 1500 });
    await s.harness.control('clear', {});
    try {
      const page = await s.open();
      const asked = async () => (await s.harness.commands()).map((c) => c.cmd);
      await expect.poll(async () => (await asked()).includes('get_page_count_for_date')).toBe(true);
      await page.waitForTimeout(500);
      expect((await asked()).filter((c) => AFTER_SCREEN.includes(c))).toEqual([]);
      await expect.poll(async () => {
        const now = await asked();
        return AFTER_SCREEN.filter((c) => !now.includes(c));
      }, { timeout: 10_000 }).toEqual([]);
    } finally {
      await s.harness.control('switch', { cmd: 'get_page_count_for_date', delayMs: 0 });
    }
  });
});
