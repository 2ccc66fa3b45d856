// An encrypted journal opened with its stored key: the launch lock and the
// idle lock.
import { describe, expect, it } from 'vitest';
import { invoke, settled, useSession, type Session } from './fixture';

const s = useSession();
const PASS = 'correct horse';
const NOTE = 'wrong passphrase.';
const SYNCED_NOTE = 'wrong passphrase. if it was changed on another device, the one before it still opens this one until it syncs.';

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

describe('the lock screen of a journal with a focus set', () => {
  const t = useSession();

  // Each row a new browser context, so nothing is remembered from the one before.
  it.each([
    ['one that does not sync', false, NOTE],
    ['one that syncs', true, SYNCED_NOTE],
  ])('%s: a wrong passphrase tells of other devices only when there are; the right one leaves the focus in the editor', async (_name, syncs, note) => {
    if (!(await invoke(t.harness, 'check_encryption_status'))) {
      await invoke(t.harness, 'mark_onboarding_complete');
      const today = (await invoke(t.harness, 'get_or_create_today')) as { page: { id: string } };
      await invoke(t.harness, 'update_what_matters_now', { pageId: today.page.id, text: 'the beans' });
      await invoke(t.harness, 'setup_encryption', { passphrase: PASS });
    }
    t.allow('trail chip: could not read trails: no such table');
    await t.open({
      withContext: async (ctx) => {
        await ctx.route('**/invoke', async (route) => {
          const body = route.request().postDataBuffer() ?? Buffer.alloc(0);
          const head = JSON.parse(body.toString('utf8', 0, body.indexOf(10))) as { cmd: string };
          if (head.cmd !== 'sync_status') return route.continue();
          const real = await (await route.fetch()).json();
          const value = real.ok ? { ...real.value, configured: syncs } : real.value;
          await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ...real, value }) });
        });
      },
    });
    expect(await settled(t)).toBe('lock');
    await type(t, PASS);
    await t.page.waitForFunction(() => document.querySelector<HTMLElement>('.app-shell')?.dataset.screen === 'page');
    const editorFocused = () => t.page.evaluate(() => !!document.activeElement?.closest('.page-view .editor-core .ProseMirror'));
    await expect.poll(editorFocused).toBe(true);
    // the page read the sync status once it was open
    await expect.poll(() => t.page.evaluate(() => localStorage.getItem('quorvel:syncs'))).toBe(syncs ? '1' : '0');
    await t.page.reload();
    expect(await settled(t)).toBe('lock');
    await type(t, 'wrong one');
    await expect.poll(() => t.page.locator('[role=alert]').textContent()).toBe(note);
  });
});

describe('lock now', () => {
  const t = useSession();
  const screenIs = (want: string) =>
    t.page.waitForFunction((w) => document.querySelector<HTMLElement>('.app-shell')?.dataset.screen === w, want);
  const paletteRow = () => t.page.locator('[role=dialog][aria-label="command palette"]').getByText('lock now', { exact: true });

  it('a plain journal offers no "lock now" in the palette', async () => {
    await invoke(t.harness, 'mark_onboarding_complete');
    await t.open();
    expect(await settled(t)).toBe('page');
    await t.page.keyboard.press('Control+k');
    await t.page.locator('[role=dialog][aria-label="command palette"] input').fill('lock');
    // the command rows follow the query within a frame
    await t.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await paletteRow().count()).toBe(0);
  });

  it('the palette\'s "lock now" puts the lock screen up and closes the journal; the passphrase opens it again', async () => {
    // The unlocked page's first reads may still be out when it locks; a
    // locked journal answers them with its missing tables, and the trail
    // chip says so before the page goes.
    t.allow('trail chip: could not read trails: no such table');
    await invoke(t.harness, 'setup_encryption', { passphrase: PASS });
    await t.open();
    expect(await settled(t)).toBe('lock');
    await type(t, PASS);
    await screenIs('page');
    await t.page.keyboard.press('Control+k');
    await t.page.locator('[role=dialog][aria-label="command palette"] input').fill('lock');
    await expect.poll(() => paletteRow().isVisible(), { timeout: 10_000 }).toBe(true);
    // Clicked, not Enter: the editor takes the focus once the unlocked page
    // has loaded, and a key pressed just then would go to it.
    await paletteRow().click();
    await screenIs('lock');
    await t.page.locator('input[type=password][aria-busy=false]').waitFor();
    await expect.poll(() => t.page.locator('input[type=password]').isVisible()).toBe(true);
    expect(await invoke(t.harness, 'set_setting', { key: 'canvas_tone', value: 'white' }).catch((e: Error) => e.message))
      .toBe('unlock the app first');
    await type(t, PASS);
    await screenIs('page');
  });

  it('the settings\' lock section offers "lock now" beside the passphrase; it closes the panel and locks', async () => {
    t.allow('trail chip: could not read trails: no such table');
    await t.open();
    expect(await settled(t)).toBe('lock');
    await type(t, PASS);
    await screenIs('page');
    await t.page.click('.page-view button[aria-label=settings]');
    await t.page.click('.side button:has-text("encryption")');
    const button = t.page.getByRole('button', { name: 'lock now', exact: true });
    await expect.poll(() => button.isVisible()).toBe(true);
    await button.click();
    await screenIs('lock');
    expect(await t.page.locator('[role=dialog] .modal-title').count()).toBe(0);
    await t.page.locator('input[type=password][aria-busy=false]').waitFor();
    expect(await invoke(t.harness, 'set_setting', { key: 'canvas_tone', value: 'white' }).catch((e: Error) => e.message))
      .toBe('unlock the app first');
    await type(t, PASS);
    await screenIs('page');
  });
  it('a palette opened while the unlocked page loads keeps the keyboard; the empty focus line takes it only from nowhere', async () => {
    t.allow('trail chip: could not read trails: no such table');
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    await t.open({
      withContext: async (ctx) => {
        await ctx.route('**/invoke', async (route) => {
          const body = route.request().postDataBuffer() ?? Buffer.alloc(0);
          const head = JSON.parse(body.toString('utf8', 0, body.indexOf(10))) as { cmd: string };
          if (head.cmd === 'get_or_create_today') await held;
          return route.continue();
        });
      },
    });
    expect(await settled(t)).toBe('lock');
    await type(t, PASS);
    await screenIs('page');
    await t.page.keyboard.press('Control+k');
    const input = t.page.locator('[role=dialog][aria-label="command palette"] input');
    await input.fill('lo');
    release();
    await t.page.locator('input.what-matters').waitFor();
    await t.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await t.page.keyboard.type('ck');
    expect(await input.inputValue()).toBe('lock');
    expect(await t.page.locator('input.what-matters').inputValue()).toBe('');
    await expect.poll(() => paletteRow().isVisible()).toBe(true);
  });
});

describe('the passphrase set-up form', () => {
  const t = useSession();

  it('tells of the system keyring before asking it, confirms the encryption and then offers the lock', async () => {
    await invoke(t.harness, 'mark_onboarding_complete');
    await t.open();
    expect(await settled(t)).toBe('page');
    await t.page.click('.page-view button[aria-label=settings]');
    await t.page.click('.side button:has-text("encryption")');
    await t.page.getByRole('button', { name: 'set up', exact: true }).click();
    const form = t.page.getByRole('dialog', { name: 'encrypt your writing' });
    await expect.poll(() => form.getByText('the passphrase is kept in the system keyring', { exact: false }).isVisible()).toBe(true);
    expect(await form.locator('.note').textContent()).toBe(
      'the passphrase is kept in the system keyring, so the next launch opens without typing it. your desktop may ask to allow that; if it is refused, each launch asks for the passphrase.',
    );
    const fields = form.locator('input[type=password]');
    await fields.nth(0).fill(PASS);
    await fields.nth(1).fill(PASS);
    await form.getByRole('button', { name: 'encrypt', exact: true }).click();
    const status = form.getByRole('status');
    await expect.poll(() => status.isVisible(), { timeout: 15000 }).toBe(true);
    // the harness reaches no keyring: once the hand-over has ended, the confirmation says it failed
    await expect.poll(() => status.textContent()).toBe('your writing is encrypted. the passphrase could not be kept on this device, so each launch asks for it.');
    expect(await invoke(t.harness, 'check_encryption_status')).toBe(true);
    // Enter closes it, as the button does
    expect(await form.getByRole('button', { name: 'done', exact: true }).isVisible()).toBe(true);
    await t.page.keyboard.press('Enter');
    await expect.poll(() => form.count()).toBe(0);
    await expect.poll(() => t.page.getByRole('button', { name: 'lock now', exact: true }).isVisible()).toBe(true);
    expect(await t.page.getByRole('button', { name: 'change passphrase', exact: true }).isVisible()).toBe(true);
  });
});
