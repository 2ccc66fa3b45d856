// The phone shell's stack with its real screens, in chromium with phone
// emulation: back closes a sheet before the screen under it, only the root
// and the top two pushed screens are in the page, and swipe back decided
// by real touch events.
import type { CDPSession, Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { invoke, PHONE, settled, useSession, type Session } from './fixture';


async function openPhone(s: Session): Promise<Page> {
  await invoke(s.harness, 'mark_onboarding_complete');
  await s.open({ context: PHONE });
  expect(await settled(s)).toBe('phone');
  await s.page.locator('.shell-tabbar').waitFor();
  return s.page;
}

const depth = (p: Page) => p.locator('.shell-stack').getAttribute('data-depth');
const top = (p: Page) => p.locator('.shell-stack-entry[data-top=true]');
const topId = (p: Page) => top(p).getAttribute('data-entry');
const title = (p: Page) => top(p).locator('.shell-navbar-title').textContent();
const shown = (p: Page) => p.locator('.shell-stack-entry').evaluateAll((es) => es.map((e) => (e as HTMLElement).dataset.entry ?? ''));
// exact label match, so "sync" never picks "set up sync"
const rowIn = (p: Page, scope: string, label: string) =>
  p.locator(scope).locator('.shell-row').filter({ has: p.locator('.label').getByText(label, { exact: true }) });

async function toSettings(p: Page) {
  await p.locator('.shell-tab[data-tab-id=settings]').tap();
  await rowIn(p, '.shell-stack-entry[data-entry="root:settings"]', 'sync').waitFor();
}

describe('back with a sheet over a pushed screen', () => {
  const s = useSession();

  it.each([
    ['the browser back', (p: Page) => p.goBack().then(() => undefined)],
    ['Escape', (p: Page) => p.keyboard.press('Escape')],
  ] as [string, (p: Page) => Promise<void>][])('%s closes the sheet first, then the screen', async (_n, back) => {
    const h = s.harness;
    const trails = (await invoke(h, 'get_lineages')) as { name: string }[];
    if (!trails.some((t) => t.name === 'work')) await invoke(h, 'create_lineage', { name: 'work', mode: 'discrete', parentId: null });
    const p = await openPhone(s);
    await p.locator('.shell-tab[data-tab-id=memory]').tap();
    const scope = p.locator('[data-action-id="scope"]');
    // choosing the trail scopes memory; choosing it again opens its screen
    for (let i = 0; i < 2; i++) {
      await scope.tap();
      await rowIn(p, '[data-sheet="trail-scope"]', 'work').tap();
    }
    await expect.poll(() => topId(p)).toMatch(/^trail-/);
    const screen = await topId(p);
    await rowIn(p, '.shell-stack-entry[data-top=true]', 'delete trail').tap();
    await p.locator('[data-sheet="trail-delete"]').waitFor();

    await back(p);
    await expect.poll(() => p.locator('.shell-sheet').count()).toBe(0);
    // give a second, wrong close the chance to show
    await p.waitForTimeout(300);
    expect([await depth(p), await topId(p)]).toEqual(['2', screen]);
    expect(await invoke(h, 'get_lineages')).toEqual(expect.arrayContaining([expect.objectContaining({ name: 'work' })]));

    await back(p);
    await expect.poll(() => depth(p)).toBe('1');
    expect(await shown(p)).toEqual(['root:memory']);
    await p.locator('.shell-tabbar').waitFor();
  });
});

describe('the stack in the page', () => {
  const s = useSession();

  it('four pushed screens leave the root and the top two; each back shows the one under again', async () => {
    const p = await openPhone(s);
    await toSettings(p);
    await rowIn(p, '.shell-stack-entry[data-top=true]', 'sync').tap();
    await rowIn(p, '.shell-stack-entry[data-top=true]', 'pair this device').tap();
    await rowIn(p, '.shell-stack-entry[data-top=true]', 'scan a code').tap();
    await expect.poll(() => title(p)).toBe('scan');
    // The root stays in the page under the pushed screens; a keyboard
    // reaches its rows, which pushes a fourth screen.
    await rowIn(p, '.shell-stack-entry[data-entry="root:settings"]', 'lock').focus();
    await p.keyboard.press('Enter');
    await expect.poll(() => depth(p)).toBe('5');
    await expect.poll(() => title(p)).toBe('lock');
    expect(await shown(p)).toEqual(['root:settings', expect.stringMatching(/^sync-scan-/), expect.stringMatching(/^lock-/)]);

    // depth counts the root and every pushed screen, rendered or not
    const steps: [string, string[], string][] = [
      ['4', ['root:settings', 'sync-pair-', 'sync-scan-'], 'scan'],
      ['3', ['root:settings', 'sync-', 'sync-pair-'], 'pair'],
      ['2', ['root:settings', 'sync-'], 'sync'],
    ];
    for (const [entries, ids, name] of steps) {
      await p.goBack();
      await expect.poll(() => depth(p)).toBe(entries);
      expect(await shown(p)).toEqual(ids.map((id, i) => (i === 0 ? id : expect.stringMatching(new RegExp(`^${id}\\d+$`)))));
      expect(await title(p)).toBe(name);
    }
    await p.goBack();
    await expect.poll(() => shown(p)).toEqual(['root:settings']);
  });
});

// One finger on the stack, with the event times given to chromium so the
// speed the shell reads is the one planned, whatever the machine's load.
async function swipe(p: Page, cdp: CDPSession, plan: { fromX: number; dx: number; ms: number; holdMs: number; steps: number }) {
  const y = 420;
  const t0 = Date.now();
  const at = async (ms: number) => {
    const wait = t0 + ms - Date.now();
    if (wait > 0) await p.waitForTimeout(wait);
    return (t0 + ms) / 1000;
  };
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: plan.fromX, y }], timestamp: await at(0) });
  for (let i = 1; i <= plan.steps; i++) {
    const x = plan.fromX + Math.round((plan.dx * i) / plan.steps);
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x, y }], timestamp: await at((plan.ms * i) / plan.steps) });
  }
  // the finger rests at the end, so the entry shows where it was dragged to
  await expect.poll(() => top(p).evaluate((e) => (e as HTMLElement).style.transform)).toBe(`translateX(${plan.dx}px)`);
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [], timestamp: await at(plan.ms + plan.holdMs) });
}

describe('swipe back by touch', () => {
  const s = useSession();

  it.each([
    // 39 px in 65 ms, released at once
    ['a 0.6 px/ms flick over 10 % commits', 0.1, 'flick', true],
    ['a slow drag to 39 % cancels', 0.39, 'slow', false],
    ['a slow drag to 40 % commits', 0.4, 'slow', true],
  ] as [string, number, 'flick' | 'slow', boolean][])('%s', async (_n, share, pace, pops) => {
    const p = await openPhone(s);
    await toSettings(p);
    await rowIn(p, '.shell-stack-entry[data-top=true]', 'lock').tap();
    await expect.poll(() => depth(p)).toBe('2');
    const width = await p.locator('.shell-stack').evaluate((e) => e.clientWidth);
    expect(width).toBeGreaterThan(0);
    // whole pixels on the right side of the line: 40 % reached, 39 % short of it
    const dx = share >= 0.4 ? Math.ceil(width * share) : Math.floor(width * share);
    const plan =
      pace === 'flick'
        ? { fromX: 10, dx, ms: dx / 0.6, holdMs: 0, steps: 4 }
        : { fromX: 10, dx, ms: dx / 0.1, holdMs: 200, steps: 10 };
    const cdp = await p.context().newCDPSession(p);
    try {
      await swipe(p, cdp, plan);
    } finally {
      await cdp.detach();
    }
    if (pops) {
      await expect.poll(() => depth(p)).toBe('1');
      expect(await shown(p)).toEqual(['root:settings']);
      await p.locator('.shell-tabbar').waitFor();
    } else {
      await expect.poll(() => top(p).getAttribute('data-settle')).toBe('cancel');
      await expect.poll(() => top(p).getAttribute('data-settle')).toBeNull();
      expect([await depth(p), await top(p).evaluate((e) => (e as HTMLElement).style.transform)]).toEqual(['2', '']);
      expect(await title(p)).toBe('lock');
    }
  });
});
