// An encrypted journal opened with its stored key: the launch lock and the
// idle lock.
import { describe, expect, it } from 'vitest';
import { invoke, settled, useSession, type Session } from './fixture';

const s = useSession();
const PASS = 'correct horse';
const NOTE = 'wrong passphrase. if it was changed on another device, the one before it still opens this one until it syncs.';

async function type(s: Session, text: string) {
  const field = s.page.locator('input[type=password]');
  await field.fill(text);
  await field.press('Enter');
}

describe('an encrypted journal', () => {
  it('opens behind the lock screen; a wrong passphrase shows the note and clears the field', async () => {
    await invoke(s.harness, 'mark_onboarding_complete');
    await invoke(s.harness, 'setup_encryption', { passphrase: PASS });
    await s.open();
    expect(await settled(s)).toBe('lock');
    await type(s, 'wrong one');
    await expect.poll(() => s.page.locator('[role=alert]').textContent()).toBe(NOTE);
    await expect.poll(() => s.page.locator('input[type=password]').inputValue()).toBe('');
    await type(s, PASS);
    await s.page.waitForFunction(() => document.querySelector<HTMLElement>('.app-shell')?.dataset.screen === 'page');
    await s.page.reload();
    expect(await settled(s)).toBe('lock');
  });

  it('locks when idle between 5:00 and 5:30; writes then wait for the passphrase', async () => {
    await invoke(s.harness, 'set_lock_timeout', { minutes: 5 });
    await invoke(s.harness, 'set_setting', { key: 'lock_timeout_minutes', value: '5' });
    await s.open({ beforeLoad: (p) => p.clock.install() });
    expect(await settled(s)).toBe('lock');
    await type(s, PASS);
    await s.page.waitForFunction(() => document.querySelector<HTMLElement>('.app-shell')?.dataset.screen === 'page');
    await s.page.clock.runFor(300_000);
    expect(await s.screen()).toBe('page');
    await s.page.clock.runFor(30_000);
    await s.page.waitForFunction(() => document.querySelector<HTMLElement>('.app-shell')?.dataset.screen === 'lock');
    // The screen goes up before the journal is closed; the field is ready once it is.
    await s.page.locator('input[type=password][aria-busy=false]').waitFor();
    expect(await invoke(s.harness, 'set_setting', { key: 'canvas_tone', value: 'white' }).catch((e: Error) => e.message))
      .toBe('unlock the app first');
    await type(s, PASS);
    await s.page.waitForFunction(() => document.querySelector<HTMLElement>('.app-shell')?.dataset.screen === 'page');
    expect(await invoke(s.harness, 'get_setting', { key: 'canvas_tone' })).toBe(null);
  });
});
