// The layout choice follows the window while the app runs: a coarse-pointer
// window narrowed past 768 px turns into the phone layout (fetching its parts
// only then) and widened again returns to the desktop page; a phone whose
// `try_new_shell` read failed stays undecided, on the desktop page.
import { readFileSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { invoke, settled, useSession } from './fixture';

const SHIM = readFileSync(new URL('../harness/shim.js', import.meta.url), 'utf8');
const PHONE_CHUNK = /\/assets\/Shell(App|Gate)-[^/]*\.js$/;

describe('the layout choice, live', () => {
  const s = useSession();

  async function open(viewport: { width: number; height: number }): Promise<{ page: Page; fetched: string[] }> {
    s.context = await s.browser.newContext({ viewport, hasTouch: true, isMobile: true });
    await s.context.addInitScript({ content: SHIM });
    const page: Page = (s.page = await s.context.newPage());
    const fetched: string[] = [];
    page.on('request', (r) => fetched.push(new URL(r.url()).pathname));
    page.on('console', (m) => {
      if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) s.problems.push(`console: ${m.text()}`);
    });
    page.on('pageerror', (e) => s.problems.push(`page: ${e.message}`));
    await page.goto(s.harness.base + '/');
    return { page, fetched };
  }

  it('a coarse-pointer window switches between the page and the phone layout as it is resized', async () => {
    await invoke(s.harness, 'mark_onboarding_complete');
    const { page, fetched } = await open({ width: 800, height: 900 });
    expect(await settled(s)).toBe('page');
    await page.locator('.page-view').waitFor();
    expect(fetched.filter((p) => PHONE_CHUNK.test(p))).toEqual([]);

    await page.setViewportSize({ width: 700, height: 900 });
    await expect.poll(() => s.screen()).toBe('phone');
    await page.locator('.shell-tabbar').waitFor();
    expect(fetched.filter((p) => PHONE_CHUNK.test(p))).toHaveLength(2);
    expect(await page.locator('.page-view').count()).toBe(0);

    await page.setViewportSize({ width: 800, height: 900 });
    await expect.poll(() => s.screen()).toBe('page');
    await page.locator('.page-view').waitFor();
    expect(await page.locator('.shell-root').count()).toBe(0);
  });

  it('a failed read of try_new_shell leaves the choice undecided: a phone shows the desktop page', async () => {
    await invoke(s.harness, 'mark_onboarding_complete');
    await s.harness.control('switch', { cmd: 'get_setting', fail: 'the disk is busy' });
    try {
      const { page, fetched } = await open({ width: 390, height: 844 });
      expect(await settled(s)).toBe('page');
      await page.locator('.page-view').waitFor();
      await page.waitForTimeout(300);
      expect(fetched.filter((p) => PHONE_CHUNK.test(p))).toEqual([]);
    } finally {
      await s.harness.control('switch', { cmd: 'get_setting', fail: null });
    }
  });
});
