// A fresh journal: onboarding, the window chrome, settings and launch actions.
import { describe, expect, it } from 'vitest';
import { invoke, settled, useSession } from './fixture';
import { shortcutSections } from '../../views/navigator/shortcuts';

const s = useSession();
const ops = async () => (await s.harness.calls()).map((c) => c.op);

describe('a fresh journal', () => {
  it('onboarding tells what sinks and names the pin key', async () => {
    await s.open();
    expect(await settled(s)).toBe('onboarding');
    const next = s.page.getByRole('button', { name: 'next →' });
    for (let i = 0; i < 4; i++) await next.click();
    await expect.poll(() => s.page.locator('.onboarding h1').textContent()).toBe('let it sink');
    expect(await s.page.locator('.onboarding .sub').textContent()).toBe(
      "what isn't pinned fades into memory — still there, just not in the way.a page that sinks lets you write honestly.",
    );
    await next.click();
    const pinLine = s.page.locator('.onboarding .keys li').filter({ hasText: 'pin the block you are in' });
    expect(await pinLine.locator('kbd').allTextContents()).toEqual(['ctrl', 'p']);
    // the keys it names for moving between pages are those of the "?" table,
    // which work in the editor too
    const row = shortcutSections(false).flatMap((x) => x.rows).find((r) => r.label === 'previous / next page')!;
    const [mod, pair] = row.keys as [string, string];
    const named = pair.split(' / ').flatMap((k) => [mod, k]);
    const navLine = s.page.locator('.onboarding .keys li').filter({ hasText: 'navigate pages' });
    expect(await navLine.locator('kbd').allTextContents()).toEqual(named);
  });

  it('opens on onboarding; Escape shows the journal, and a reload does not onboard again', async () => {
    await s.open();
    expect(await settled(s)).toBe('onboarding');
    await s.page.keyboard.press('Escape');
    await s.page.waitForFunction(() => document.querySelector<HTMLElement>('.app-shell')?.dataset.screen === 'page');
    await expect.poll(() => invoke(s.harness, 'check_onboarding_complete')).toBe(true);
    await s.page.reload();
    expect(await settled(s)).toBe('page');
  });

  it('a launch sends each read of its first screen once', async () => {
    await invoke(s.harness, 'mark_onboarding_complete');
    await s.harness.control('clear', {});
    await s.open();
    expect(await settled(s)).toBe('page');
    const sent = (await s.harness.commands()).map((c) => {
      const key = c.cmd === 'get_setting' ? (typeof c.args === 'string' ? JSON.parse(c.args) : c.args)?.key : null;
      return key ? `get_setting ${key}` : c.cmd;
    });
    const first = ['try_new_shell', 'canvas_tone', 'canvas_font_family', 'canvas_font_size', 'ui_scale', 'lock_timeout_minutes'].map((k) => `get_setting ${k}`);
    for (const read of [...first, 'startup_failure', 'check_encryption_status', 'check_onboarding_complete'])
      expect(sent.filter((c) => c === read), read).toHaveLength(1);
  });

  it('window buttons, the title bar and the grips reach the window facility', async () => {
    await s.open();
    await settled(s);
    await s.harness.control('clear', {});
    // Each call is its own request: wait for one to arrive before the next
    // action, so a loaded machine cannot swap their order in the log.
    let seen = 0;
    const arrived = async () => expect.poll(async () => (await ops()).length).toBe(++seen);
    await s.page.click('button[aria-label=minimize]');
    await arrived();
    await s.page.click('button[aria-label=maximize]');
    await arrived();
    await s.page.click('button[aria-label=close]');
    await arrived();
    await s.page.mouse.move(300, 10);
    await s.page.mouse.down();
    await s.page.mouse.up();
    await arrived();
    for (const grip of ['North', 'SouthEast']) {
      const box = (await s.page.locator(`[data-grip=${grip}]`).boundingBox())!;
      await s.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await s.page.mouse.down();
      await s.page.mouse.up();
      await arrived();
    }
    expect(await ops()).toEqual(['window.minimize', 'window.toggle_maximize', 'window.close', 'window.start_dragging',
      'window.start_resize_dragging', 'window.start_resize_dragging']);
    const calls = await s.harness.calls();
    expect(calls.slice(4).map((c) => c.args)).toEqual([{ direction: 'North' }, { direction: 'SouthEast' }]);
  });

  it('tone, font and size apply at once and persist', async () => {
    await s.open();
    await settled(s);
    await s.page.click('.page-view button[aria-label=settings]');
    await s.page.click('[role=radiogroup][aria-label=tone] [role=radio]:has-text("dark")');
    await s.page.click('[role=radiogroup][aria-label=font] [role=radio]:has-text("inter")');
    const slider = s.page.locator('input[aria-label="font size"]');
    await slider.fill('20');
    await slider.dispatchEvent('change');
    const look = () => s.page.evaluate(() => [document.documentElement.dataset.tone, document.documentElement.dataset.fontFamily,
      document.documentElement.style.getPropertyValue('--editor-font-size')]);
    expect(await look()).toEqual(['dark', 'inter', '20px']);
    await expect.poll(() => invoke(s.harness, 'get_setting', { key: 'canvas_font_size' })).toBe('20');
    expect(await invoke(s.harness, 'get_setting', { key: 'canvas_tone' })).toBe('dark');
    await s.page.reload();
    await settled(s);
    expect(await look()).toEqual(['dark', 'inter', '20px']);
  });

  it('launch actions queued by a second launch reach the page', async () => {
    await s.open();
    await settled(s);
    await s.harness.control('launch', ['quorvel://page/no-such-page']);
    await expect.poll(() => s.page.locator('.notice').textContent()).toBe('this page is not on this device.');
    const today = (await invoke(s.harness, 'local_today')) as string;
    const shown = () => s.page.locator('.page-view').getAttribute('data-page-id');
    await expect.poll(shown).not.toBe('');
    const before = await shown();
    await s.harness.control('launch', ['--new-page']);
    // the page view shows the new page: the last of today
    await expect.poll(async () => {
      const id = await shown();
      const count = (await invoke(s.harness, 'get_page_count_for_date', { date: today })) as number;
      const b = id && id !== before ? ((await invoke(s.harness, 'get_page', { pageId: id })) as { page: { date: string; page_number: number } }) : null;
      return b ? [b.page.date, b.page.page_number === count] : null;
    }).toEqual([today, true]);
  });

  it('the "?" panel shows its title once', async () => {
    await s.open();
    expect(await settled(s)).toBe('page');
    await s.page.getByRole('button', { name: 'keyboard shortcuts' }).click();
    const panel = s.page.getByRole('dialog', { name: 'shortcuts' });
    await panel.getByText('pin from the cursor').waitFor();
    expect(await panel.getByText('shortcuts', { exact: true }).count()).toBe(1);
  });

  it('at 400 px the action bar and edge swipes fire their events', async () => {
    await s.open({ width: 400, height: 800 });
    expect(await settled(s)).toBe('page');
    await s.page.evaluate(() => {
      const w = window as unknown as { heard: string[] };
      w.heard = [];
      for (const e of ['quorvel:open-pages', 'quorvel:toggle-settings', 'quorvel:nav-prev', 'quorvel:nav-next', 'quorvel:nav-create'])
        window.addEventListener(e, () => w.heard.push(e));
    });
    // the page view's empty focus line takes the keyboard once its page shows
    await s.page.locator('.page-view input.what-matters').waitFor();
    await s.page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await s.page.click('button[aria-label="go to page"]');
    // the page view opened its pages list; swipes wait for it to close
    await s.page.keyboard.press('Escape');
    await s.page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    const swipe = async (from: number, to: number) => {
      await s.page.mouse.move(from, 400);
      await s.page.mouse.down();
      for (let i = 1; i <= 5; i++) await s.page.mouse.move(from + ((to - from) * i) / 5, 400);
      await s.page.mouse.up();
    };
    await swipe(10, 110);
    await swipe(390, 290);
    const heard = () => s.page.evaluate(() => (window as unknown as { heard: string[] }).heard);
    await expect.poll(async () => (await heard()).length).toBe(3);
    const [pages, left, right] = await heard();
    expect([pages, left]).toEqual(['quorvel:open-pages', 'quorvel:nav-prev']);
    // on the last page of the day the right edge creates one
    expect(['quorvel:nav-next', 'quorvel:nav-create']).toContain(right);
  });

  it('delete all with unsent writing needs "delete anyway", then onboards with zero pages', async () => {
    await s.open();
    await settled(s);
    await invoke(s.harness, 'get_or_create_today');
    await s.harness.control('switch', { cmd: 'op_log_stats', fail: 'stats are down' });
    s.allow('Failed to read what is waiting to upload:');
    await s.page.click('.page-view button[aria-label=settings]');
    await s.page.click('.side button:has-text("danger")');
    await s.page.click('button:has-text("delete")');
    await s.page.fill('input[placeholder=delete]', 'delete');
    await s.page.click('button:has-text("delete anyway")');
    await s.page.waitForFunction(() => document.querySelector<HTMLElement>('.app-shell')?.dataset.screen === 'onboarding');
    await s.harness.control('switch', { cmd: 'op_log_stats' });
    expect(await invoke(s.harness, 'check_onboarding_complete')).toBe(false);
    expect(await invoke(s.harness, 'get_page_count_for_date', { date: await invoke(s.harness, 'local_today') })).toBe(0);
  });
});
