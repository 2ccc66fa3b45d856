// The phone layout in chromium with phone emulation: when the root chooses
// it, that only a phone fetches its parts, the stack's back entries, swipe
// back by touch, and the gate in both forms.
import type { BrowserContextOptions, Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { rmSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { invoke, PHONE, settled, startHarness, stopHarness, useSession, type Session } from './fixture';

const PHONE_CHUNK = /\/assets\/Shell(App|Gate)-[^/]*\.js$/;

// Like `s.open`, with the device emulation a phone needs.
async function openAs(s: Session, options: BrowserContextOptions): Promise<{ page: Page; fetched: string[] }> {
  const fetched: string[] = [];
  const page = await s.open({
    context: options,
    beforeLoad: async (p) => {
      p.on('request', (r) => fetched.push(new URL(r.url()).pathname));
    },
  });
  return { page, fetched };
}

describe('the layout choice', () => {
  const s = useSession();

  it.each([
    ['a 390 × 844 phone', 'phone', PHONE],
    ['the same viewport with a fine pointer', 'page', { viewport: { width: 390, height: 844 } }],
    ['a coarse pointer 700 px wide', 'phone', { ...PHONE, viewport: { width: 700, height: 900 } }],
    ['a coarse pointer 800 px wide', 'page', { ...PHONE, viewport: { width: 800, height: 900 } }],
    ['a landscape phone 850 × 400', 'phone', { ...PHONE, viewport: { width: 850, height: 400 } }],
    ['a desktop window', 'page', { viewport: { width: 1200, height: 820 } }],
  ] as [string, string, BrowserContextOptions][])('%s shows %s', async (_n, want, options) => {
    await invoke(s.harness, 'mark_onboarding_complete');
    const { page, fetched } = await openAs(s, options);
    expect(await settled(s)).toBe(want);
    if (want === 'phone') {
      await page.locator('.shell-tabbar').waitFor();
      expect(fetched.filter((p) => PHONE_CHUNK.test(p))).toHaveLength(2);
    } else {
      // give a late fetch the chance to show
      await page.waitForTimeout(300);
      expect(fetched.filter((p) => PHONE_CHUNK.test(p))).toEqual([]);
      expect(await page.locator('.shell-root').count()).toBe(0);
    }
  });

  it('"false" keeps the desktop layout on a phone; "true" allows it', async () => {
    await invoke(s.harness, 'mark_onboarding_complete');
    await invoke(s.harness, 'set_setting', { key: 'try_new_shell', value: 'false' });
    const first = await openAs(s, PHONE);
    expect(await settled(s)).toBe('page');
    await first.page.waitForTimeout(300);
    expect(first.fetched.filter((p) => PHONE_CHUNK.test(p))).toEqual([]);
    await s.context.close();
    await invoke(s.harness, 'set_setting', { key: 'try_new_shell', value: 'true' });
    await openAs(s, PHONE);
    expect(await settled(s)).toBe('phone');
  });

  it('the root installs the native insets hook on the desktop too', async () => {
    await invoke(s.harness, 'mark_onboarding_complete');
    const { page } = await openAs(s, { viewport: { width: 1200, height: 820 } });
    await settled(s);
    const top = await page.evaluate(() => {
      (window as unknown as { __nativeInsets(i: unknown): void }).__nativeInsets({ top: 20.4, bottom: -3 });
      return [
        document.documentElement.style.getPropertyValue('--safe-top'),
        document.documentElement.style.getPropertyValue('--safe-bottom'),
        sessionStorage.getItem('quorvel:native-insets'),
      ];
    });
    expect(top).toEqual(['20px', '', '{"top":20.4,"bottom":-3}']);
  });
});

describe('the phone shell', () => {
  const s = useSession();

  async function phone(): Promise<Page> {
    await invoke(s.harness, 'mark_onboarding_complete');
    const { page } = await openAs(s, PHONE);
    expect(await settled(s)).toBe('phone');
    await page.locator('.shell-tabbar').waitFor();
    return page;
  }
  const depth = (page: Page) => page.locator('.shell-stack').getAttribute('data-depth');

  it('a pushed screen hides the tab bar and the system back pops it', async () => {
    const page = await phone();
    await page.locator('.shell-tab[data-tab-id=settings]').tap();
    await expect.poll(() => page.locator('.shell-tab.active').getAttribute('data-tab-id')).toBe('settings');
    expect(await page.locator('.shell-tab.active').getAttribute('aria-current')).toBe('page');
    await page.locator('.shell-row', { hasText: 'lock' }).tap();
    await expect.poll(() => depth(page)).toBe('2');
    expect(await page.locator('.shell-stack-entry[data-top=true]').getAttribute('data-entry')).toBe('lock-1');
    expect(await page.locator('.shell-tabbar').count()).toBe(0);
    await page.goBack();
    await expect.poll(() => depth(page)).toBe('1');
    await page.locator('.shell-tabbar').waitFor();
  });

  async function touchSwipe(page: Page, fromX: number, toX: number, ms: number) {
    const cdp = await page.context().newCDPSession(page);
    const y = 400;
    const steps = 8;
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: fromX, y }] });
    for (let i = 1; i <= steps; i++) {
      await page.waitForTimeout(ms / steps);
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x: fromX + ((toX - fromX) * i) / steps, y }] });
    }
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await cdp.detach();
  }

  it('a touch swipe from the left edge pops the screen; one from 30 px does not', async () => {
    const page = await phone();
    await page.locator('.shell-tab[data-tab-id=settings]').tap();
    await page.locator('.shell-row', { hasText: 'sync' }).tap();
    await expect.poll(() => depth(page)).toBe('2');
    await touchSwipe(page, 30, 330, 400);
    await page.waitForTimeout(300);
    expect(await depth(page)).toBe('2');
    await touchSwipe(page, 10, 330, 400);
    await expect.poll(() => depth(page)).toBe('1');
  });
  async function touchDrag(page: Page, from: [number, number], to: [number, number], ms: number) {
    const cdp = await page.context().newCDPSession(page);
    const steps = 6;
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: from[0], y: from[1] }] });
    for (let i = 1; i <= steps; i++) {
      await page.waitForTimeout(ms / steps);
      const p = { x: from[0] + ((to[0] - from[0]) * i) / steps, y: from[1] + ((to[1] - from[1]) * i) / steps };
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [p] });
    }
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await cdp.detach();
  }

  it('pulling up at the end of the page opens memory; pulling down at the top of memory returns', async () => {
    const page = await phone();
    const active = () => page.locator('.shell-tab.active').getAttribute('data-tab-id');
    await touchDrag(page, [200, 600], [205, 300], 200);
    await expect.poll(active).toBe('memory');
    await touchDrag(page, [200, 300], [205, 600], 200);
    await expect.poll(active).toBe('page');
    // sideways is neither
    await touchDrag(page, [100, 400], [300, 410], 200);
    await page.waitForTimeout(200);
    expect(await active()).toBe('page');
  });
});

describe('the gate', () => {
  const s = useSession();

  it('onboarding: three "next", then "begin" opens the journal and marks it done', async () => {
    const { page } = await openAs(s, PHONE);
    expect(await settled(s)).toBe('onboarding');
    const action = page.locator('.shell-primary-action .shell-toolbar-button');
    const labels: string[] = [];
    for (let i = 0; i < 4; i++) {
      labels.push((await action.textContent())!.trim());
      await action.tap();
    }
    expect(labels).toEqual(['next', 'next', 'next', 'begin']);
    await expect.poll(() => s.screen()).toBe('phone');
    await expect.poll(() => invoke(s.harness, 'check_onboarding_complete')).toBe(true);
  });

  it('lock: blanks keep unlock disabled, a wrong passphrase shows the note and empties the field', async () => {
    await invoke(s.harness, 'mark_onboarding_complete');
    await invoke(s.harness, 'setup_encryption', { passphrase: ' correct horse' });
    const { page } = await openAs(s, PHONE);
    expect(await settled(s)).toBe('lock');
    const field = page.locator('.shell-gate input[type=password]');
    const unlock = page.locator('.shell-primary-action .shell-toolbar-button');
    await field.fill('   ');
    expect(await unlock.isDisabled()).toBe(true);
    await field.fill('wrong');
    await unlock.tap();
    await page.locator('.shell-note[data-tone=warm]').waitFor();
    expect(await page.locator('.shell-note').textContent()).toContain('wrong passphrase.');
    expect(await field.inputValue()).toBe('');
    // the leading blank is part of the passphrase
    await field.fill(' correct horse');
    await unlock.tap();
    await expect.poll(() => s.screen()).toBe('phone');
  });
});

describe('the gate after a lock', () => {
  const s = useSession();

  it('`lock`, then a reload: the phone gate asks for the passphrase, and the unlock opens the phone layout', async () => {
    await invoke(s.harness, 'mark_onboarding_complete');
    await invoke(s.harness, 'setup_encryption', { passphrase: 'correct horse' });
    await invoke(s.harness, 'lock');
    const { page } = await openAs(s, PHONE);
    expect(await settled(s)).toBe('lock');
    const field = page.locator('.shell-gate input[type=password]');
    await expect.poll(() => field.isVisible()).toBe(true);
    expect(await page.locator('.onboarding, .shell-gate-title').count()).toBe(0);
    await field.fill('correct horse');
    await page.locator('.shell-primary-action .shell-toolbar-button').tap();
    await expect.poll(() => s.screen()).toBe('phone');
    await page.locator('.shell-tabbar').waitFor();
  });
});

describe('the gate at a locked launch', () => {
  const s = useSession();

  it('a launch that found no key asks through the phone gate, and the unlock opens the phone layout', async () => {
    await invoke(s.harness, 'mark_onboarding_complete');
    await invoke(s.harness, 'setup_encryption', { passphrase: 'correct horse' });
    const dataDir = s.harness.dataDir;
    await stopHarness(s.harness);
    for (const f of readdirSync(dataDir)) if (f.startsWith('.dbkey')) rmSync(join(dataDir, f));
    s.harness = await startHarness(dataDir);
    const { page } = await openAs(s, PHONE);
    expect(await settled(s)).toBe('launch-lock');
    const field = page.locator('.shell-gate input[type=password]');
    await expect.poll(() => field.isVisible()).toBe(true);
    expect(await page.locator('.lock-screen').count()).toBe(0);
    await field.fill('correct horse');
    await page.locator('.shell-primary-action .shell-toolbar-button').tap();
    await expect.poll(() => s.screen(), { timeout: 15000 }).toBe('phone');
  }, 60_000);
});
