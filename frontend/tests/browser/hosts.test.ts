// The test hosts are built and served like the page, under the same policy.
import { describe, expect, it } from 'vitest';
import { useSession } from './fixture';

describe('test hosts', () => {
  const s = useSession(undefined, { hosts: true });

  it('mount one component and reach the real commands', async () => {
    const page = await s.open({ path: '/tests/hosts/smoke.html' });
    await page.waitForFunction(() => document.body.dataset.answer !== undefined);
    expect(await page.locator('.editor-toast').textContent()).toBe('host ready');
    expect(await page.evaluate(() => document.body.dataset.answer)).not.toContain('error');
  });
});
