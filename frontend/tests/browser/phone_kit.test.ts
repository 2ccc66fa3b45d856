// The phone kit on its own test host: strips that fit or scroll, the tap
// that opens a sheet not landing on it, one sheet at a time, the back
// stack, dragging by the handle, a sheet that cannot be dismissed, and the
// calendars.
import { describe, expect, it } from 'vitest';
import { useSession } from './fixture';

describe('phone kit', () => {
  const s = useSession(undefined, { hosts: true });
  const open = async () => {
    const page = await s.open({ path: '/tests/hosts/phone-kit.html', width: 390, height: 844 });
    await page.locator('.six .shell-toolbar-strip').waitFor();
    return page;
  };
  const log = async () => (await s.page.locator('.log').textContent()) ?? '';

  it('six buttons fit, seven scroll', async () => {
    const page = await open();
    expect(await page.locator('.six .shell-toolbar-strip').getAttribute('class')).toContain('fits');
    expect(await page.locator('.seven .shell-toolbar-strip').getAttribute('class')).not.toContain('fits');
    expect(await page.locator('.six [data-button-id=strike]').getAttribute('aria-label')).toBe('strike');
  });

  it('the buttons of a strip keep clear of the screen edges, at either end of a scrolling strip', async () => {
    const page = await open();
    const width = page.viewportSize()!.width;
    for (const strip of ['.six', '.seven']) {
      const buttons = page.locator(`${strip} .shell-toolbar-strip .shell-toolbar-button`);
      expect((await buttons.first().boundingBox())!.x, strip).toBeGreaterThanOrEqual(8);
      await page.locator(`${strip} .shell-toolbar-strip`).evaluate((el) => (el.scrollLeft = el.scrollWidth));
      const last = (await buttons.last().boundingBox())!;
      expect(last.x + last.width, strip).toBeLessThanOrEqual(width - 8);
    }
  });

  it('the tap that opens a sheet presses nothing in it; opening another dismisses it; back closes the top', async () => {
    const page = await open();
    const box = (await page.locator('.six [data-button-id=insert]').boundingBox())!;
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    const a = page.locator('.shell-sheet[data-sheet=a]');
    await a.waitFor();
    expect(await a.getAttribute('data-detent')).toBe('half');
    await page.waitForTimeout(100);
    expect(await log()).toBe('');
    await page.locator('.shell-row', { hasText: 'first' }).click();
    expect(await log()).toBe('first pressed');
    await page.locator('.shell-row', { hasText: 'open b' }).click();
    await page.locator('.shell-sheet[data-sheet=b][data-detent=full]').waitFor();
    expect(await page.locator('.shell-sheet').count()).toBe(1);
    expect(await log()).toBe('first pressed|a dismissed');
    await page.goBack();
    await expect.poll(() => page.locator('.shell-sheet').count()).toBe(0);
    expect(await log()).toBe('first pressed|a dismissed|b dismissed');
  });

  it('on a touch screen the opening tap does not land on the new scrim; the next tap on it dismisses', async () => {
    const page = await open();
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
    const tap = async (x: number, y: number) => {
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
      await page.waitForTimeout(50);
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    };
    const box = (await page.locator('.six [data-button-id=insert]').boundingBox())!;
    await tap(box.x + box.width / 2, box.y + box.height / 2);
    await page.locator('.shell-sheet[data-sheet=a]').waitFor();
    await page.waitForTimeout(300);
    expect(await page.locator('.shell-sheet[data-sheet=a]').count()).toBe(1);
    expect(await log()).toBe('');
    await tap(box.x + box.width / 2, box.y + box.height / 2);
    await expect.poll(() => page.locator('.shell-sheet').count()).toBe(0);
    expect(await log()).toBe('a dismissed');
    await cdp.detach();
  });

  it.each([
    ['a slow drag of 40 % springs back', 0.4, 1000, 1],
    ['a slow drag of 60 % dismisses', 0.6, 1000, 0],
  ])('sheet handle: %s', async (_n, share, ms, left) => {
    const page = await open();
    await page.locator('.six [data-button-id=insert]').click();
    const sheet = page.locator('.shell-sheet[data-sheet=a]');
    await sheet.waitFor();
    await page.waitForTimeout(350); // the opening animation
    const height = (await sheet.boundingBox())!.height;
    const handle = (await page.locator('.shell-sheet-handle').boundingBox())!;
    const x = handle.x + handle.width / 2;
    const y = handle.y + handle.height / 2;
    const steps = 10;
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (let i = 1; i <= steps; i++) {
      await page.waitForTimeout(ms / steps);
      await page.mouse.move(x, y + (height * share * i) / steps);
    }
    await page.mouse.up();
    await page.waitForTimeout(100);
    expect(await page.locator('.shell-sheet[data-sheet=a]').count()).toBe(left);
  });

  it('a sheet that cannot be dismissed ignores its scrim', async () => {
    const page = await open();
    await page.locator('.open-fixed').click();
    await page.locator('.shell-sheet[data-sheet=fixed]').waitFor();
    await page.locator('.shell-sheet-scrim').click({ position: { x: 20, y: 20 } });
    await page.locator('.shell-sheet-scrim').click({ position: { x: 20, y: 20 } });
    expect(await page.locator('.shell-sheet[data-sheet=fixed]').count()).toBe(1);
    expect(await log()).toBe('');
  });

  it('calendars start on Sunday', async () => {
    const page = await open();
    expect(await page.locator('.feb .weekday').allTextContents()).toEqual(['s', 'm', 't', 'w', 't', 'f', 's']);
    const feb = await page.locator('.feb .day').evaluateAll((els) => els.map((e) => [e.getAttribute('data-date'), e.getAttribute('data-outside')]));
    expect(feb).toHaveLength(28);
    expect(feb.every(([, outside]) => outside === null)).toBe(true);
    expect(feb[0]![0]).toBe('2026-02-01');
    const nov = page.locator('.nov .day');
    expect(await nov.first().textContent()).toBe('26');
    expect(await nov.first().getAttribute('data-outside')).toBe('true');
    expect(await nov.last().textContent()).toBe('6');
    expect(await page.locator('.nov [data-date]').evaluateAll((els) => els.map((e) => e.getAttribute('data-date')))).toEqual([
      '2025-11-03',
      '2025-11-20',
    ]);
    await page.locator('.nov [data-date="2025-11-03"]').click();
    expect(await log()).toBe('pick 2025-11-03');
  });
});
