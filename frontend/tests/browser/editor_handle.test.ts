// The touch insert handle: drawn at the end of an empty top-level paragraph
// or heading holding the caret while the editor has focus, only with the
// floating chrome; a click asks to insert at that block.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, useSession } from './fixture';

const block = (type: string, text = '', attrs?: Record<string, unknown>) => ({ type, ...(attrs ? { attrs } : {}), content: text ? [{ type: 'text', text }] : [] });
const DOC = JSON.stringify({
  type: 'doc',
  content: [block('paragraph', 'full'), block('paragraph'), block('heading', '', { level: 2 }), { type: 'blockquote', content: [block('paragraph')] }],
});

const host = (page: Page, fn: string, ...args: unknown[]): Promise<any> =>
  page.evaluate(([f, a]) => (window as any).__crdt[f as string](...(a as unknown[])), [fn, args] as const);
const handles = (page: Page) =>
  page.$$eval('.touch-block-handle', (els) => els.map((e) => ({ role: e.getAttribute('role'), label: e.getAttribute('aria-label'), text: e.textContent, editable: (e as HTMLElement).contentEditable, inside: e.parentElement!.tagName.toLowerCase() })));

describe('touch insert handle', () => {
  const s = useSession(undefined, { hosts: true });

  async function open(floatingChrome: boolean): Promise<Page> {
    const page = await s.open({ path: '/tests/hosts/crdt.html' });
    await page.waitForFunction(() => document.body.dataset.ready === 'true');
    const p = (await invoke(s.harness, 'create_new_page', { date: floatingChrome ? '2026-07-01' : '2026-07-02' })) as { page: { id: string } };
    await host(page, 'setYjs', false);
    await host(page, 'mount', 'a', { pageId: p.page.id, initialContent: DOC, floatingChrome });
    return page;
  }

  const HANDLE = { role: 'button', label: 'insert block', text: '+', editable: 'false' };

  it('follows the caret and focus, and a click raises the insert request for its block', async () => {
    const page = await open(true);
    const rows: [string, number | 'blur', { inside: string }[]][] = [
      ['text in the block', 0, []],
      ['empty paragraph', 1, [{ ...HANDLE, inside: 'p' }]],
      ['empty heading', 2, [{ ...HANDLE, inside: 'h2' }]],
      ['empty paragraph inside a quote is not top level', 3, []],
      ['no focus', 'blur', []],
    ];
    for (const [name, at, want] of rows) {
      await host(page, 'caret', 'a', at === 'blur' ? 1 : at);
      if (at === 'blur') await host(page, 'blur', 'a');
      expect(await handles(page), name).toEqual(want);
    }
    await host(page, 'caret', 'a', 2);
    const before = await host(page, 'json', 'a');
    await page.click('.touch-block-handle');
    expect(await page.evaluate(() => (window as any).__crdt.inserts)).toEqual(['h2:+']);
    // The click leaves the document as it was.
    expect(await host(page, 'json', 'a')).toEqual(before);
  });

  it('is never drawn without the floating chrome', async () => {
    const page = await open(false);
    await host(page, 'caret', 'a', 1);
    expect(await handles(page)).toEqual([]);
  });
});
