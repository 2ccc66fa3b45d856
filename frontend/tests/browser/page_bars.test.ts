// What the page's sticky bars and the window's title bar leave open, at
// 800x600: find brings each match clear of the header, the find bar and
// the bottom bar; the slash menu stays under the title bar; the bars cover
// the editor's focus ring; a table's chip keeps off its first row.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, useSession } from './fixture';

const s = useSession();

type Box = { top: number; bottom: number; left: number; right: number };

const para = (text: string) => ({ type: 'paragraph', content: [{ type: 'text', text }] });
const cell = (type: string, text: string) => ({ type, content: [para(text)] });

// Today's page holding `content`, shown at 800x600.
async function openWith(content: unknown[]): Promise<Page> {
  await invoke(s.harness, 'mark_onboarding_complete');
  const today = (await invoke(s.harness, 'get_or_create_today')) as { page: { id: string } };
  await invoke(s.harness, 'save_page_content', { pageId: today.page.id, contentJson: JSON.stringify({ type: 'doc', content }), yjsState: null });
  const p = await s.open({ width: 800, height: 600 });
  await p.waitForFunction(
    (id) => document.querySelector<HTMLElement>('.page-view')?.dataset.pageId === id && !!document.querySelector('.page-body:not(.transitioning) .editor-core .ProseMirror p'),
    today.page.id,
  );
  return p;
}

const box = (p: Page, selector: string) =>
  p.evaluate((sel) => {
    const r = document.querySelector(sel)?.getBoundingClientRect();
    return r ? { top: r.top, bottom: r.bottom, left: r.left, right: r.right } : null;
  }, selector) as Promise<Box | null>;

// The active match, and the lowest top bar and highest bottom bar over it.
const findView = (p: Page) =>
  p.evaluate(() => {
    const m = document.querySelector('.find-match-active')?.getBoundingClientRect();
    const bottoms = ['.page-header', '.find-bar'].map((s) => document.querySelector(s)?.getBoundingClientRect().bottom ?? 0);
    const barTop = document.querySelector('.bottom-bar')?.getBoundingClientRect().top ?? innerHeight;
    const count = document.querySelector('.find-count')?.textContent?.trim() ?? '';
    return m ? { count, clear: m.top >= Math.max(...bottoms) && m.bottom <= barTop } : { count, clear: false };
  });

describe('the page under its bars', () => {
  it('find brings each match clear of the header, the find bar and the bottom bar', async () => {
    const lines = Array.from({ length: 60 }, (_, i) => para(i === 3 || i === 45 ? `line ${i} with seeds` : `line ${i}`));
    const p = await openWith(lines);
    await p.locator('.editor-core .ProseMirror p', { hasText: 'line 30' }).click();
    await p.keyboard.press('Control+End');
    await p.keyboard.press('Control+f');
    await p.locator('.find-bar input').first().waitFor();
    await p.keyboard.type('seeds', { delay: 20 });
    // typed: the first match, far above the view after ctrl+End
    await expect.poll(() => findView(p)).toEqual({ count: '1 of 2', clear: true });
    // Enter: the next one, far below; again: back to the first
    await p.keyboard.press('Enter');
    await expect.poll(() => findView(p)).toEqual({ count: '2 of 2', clear: true });
    await p.keyboard.press('Enter');
    await expect.poll(() => findView(p)).toEqual({ count: '1 of 2', clear: true });
  });

  it("the slash menu opened near the bottom stays under the window's title bar", async () => {
    const p = await openWith(Array.from({ length: 30 }, (_, i) => para(`line ${i}`)));
    const line = p.locator('.editor-core .ProseMirror p', { hasText: /^line 12$/ });
    await line.click();
    // the caret's line in the window's lower half, where a tall menu opens above it
    await p.evaluate(() => {
      const el = [...document.querySelectorAll('.editor-core .ProseMirror p')].find((x) => x.textContent === 'line 12')!;
      const scroller = document.querySelector('.page-scroll')!;
      scroller.scrollBy(0, el.getBoundingClientRect().top - 420);
    });
    await p.keyboard.press('End');
    await p.keyboard.press('Enter');
    await p.keyboard.type('/');
    await p.locator('.slash-command-menu').waitFor();
    const title = (await box(p, '.titlebar'))!;
    await expect.poll(async () => (await box(p, '.slash-command-menu'))!.top).toBeGreaterThanOrEqual(title.bottom);
  });

  it("the sticky bars cover the editor's focus ring", async () => {
    const p = await openWith(Array.from({ length: 40 }, (_, i) => para(`line ${i}`)));
    await p.locator('.editor-core .ProseMirror p', { hasText: /^line 10$/ }).click();
    // a ring the keyboard brought: leave the editor and come back
    await p.keyboard.press('Shift+Tab');
    await p.keyboard.press('Tab');
    await expect.poll(() => p.evaluate(() => document.activeElement?.matches('.ProseMirror:focus-visible') ?? false)).toBe(true);
    await p.locator('.page-scroll').evaluate((el) => el.scrollBy(0, 200));
    // The ring lies just outside the editor's box; where a bar is, the bar's own colour must show.
    const editor = (await box(p, '.editor-core .ProseMirror'))!;
    const spots: [string, number][] = [];
    for (const bar of ['.page-header', '.bottom-bar']) {
      const b = (await box(p, bar))!;
      // near the bar's top edge: clear of the "?" button fixed at the window's corner
      const y = Math.round(b.top) + 4;
      spots.push([`${bar} right`, y], [`${bar} left`, y]);
    }
    const shot = await p.screenshot();
    const blank = await p.context().newPage();
    const colours = await blank.evaluate(
      async ({ png, points }) => {
        const img = new Image();
        img.src = `data:image/png;base64,${png}`;
        await img.decode();
        const c = document.createElement('canvas');
        c.width = img.width;
        c.height = img.height;
        const g = c.getContext('2d')!;
        g.drawImage(img, 0, 0);
        return points.map(([x, y]) => [...g.getImageData(x, y, 1, 1).data].slice(0, 3).join(','));
      },
      {
        png: shot.toString('base64'),
        points: spots.map(([name, y]) => [name.endsWith('right') ? Math.ceil(editor.right) + 1 : Math.floor(editor.left) - 2, y] as [number, number]),
      },
    );
    await blank.close();
    const bg = await p.evaluate(() => {
      const c = document.createElement('canvas').getContext('2d')!;
      c.fillStyle = getComputedStyle(document.querySelector('.bottom-bar')!).backgroundColor;
      c.fillRect(0, 0, 1, 1);
      return [...c.getImageData(0, 0, 1, 1).data].slice(0, 3).join(',');
    });
    expect(Object.fromEntries(spots.map(([name], i) => [name, colours[i]]))).toEqual(Object.fromEntries(spots.map(([name]) => [name, bg])));
  });

  it("a table's chip keeps off its first row and the line above", async () => {
    const table = {
      type: 'table',
      content: [
        { type: 'tableRow', content: [cell('tableHeader', 'name'), cell('tableHeader', 'how many to sow')] },
        { type: 'tableRow', content: [cell('tableCell', 'seeds'), cell('tableCell', '3')] },
      ],
    };
    const p = await openWith([para('above the table, a line that runs right across the whole width of the page column'), table]);
    const chip = (await box(p, '.block-shell[data-board=table] .block-type-chip'))!;
    const row = (await box(p, '.block-shell[data-board=table] tr'))!;
    const above = (await box(p, '.editor-core .ProseMirror > p'))!;
    const overlaps = (a: Box, b: Box) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    expect({ row: overlaps(chip, row), above: overlaps(chip, above) }).toEqual({ row: false, above: false });
  });
});
