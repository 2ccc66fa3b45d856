// An encrypted journal the launch could not open (no stored key): the unlock
// reloads once, into the journal, and performs what was queued meanwhile.
// The idle lock: a registered flush finishes before `lock` closes the file.
import { rmSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { invoke, settled, startHarness, stopHarness, useSession, type Session } from './fixture';

const PASS = 'correct horse';

async function type(s: Session, text: string) {
  const field = s.page.locator('input[type=password]');
  await field.fill(text);
  await field.press('Enter');
}

async function screenIs(s: Session, want: string) {
  await s.page.waitForFunction((w) => document.querySelector<HTMLElement>('.app-shell')?.dataset.screen === w, want);
}

// The commands the page sends, in order: "start:cmd" when a request leaves,
// "end:cmd" when its answer arrived. The bridge's bodies are blobs, which the
// browser's request events do not show, so the page's fetch is wrapped.
async function trackInvokes(page: Page): Promise<string[]> {
  const log: string[] = [];
  await page.exposeFunction('__invokeSeen', (what: string) => log.push(what));
  await page.addInitScript(() => {
    const seen = (window as unknown as { __invokeSeen(w: string): void }).__invokeSeen;
    const original = window.fetch.bind(window);
    window.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
      if (input !== '/invoke' || !(init?.body instanceof Blob)) return original(input, init);
      const text = await init.body.text();
      const cmd = (JSON.parse(text.slice(0, text.indexOf('\n'))) as { cmd: string }).cmd;
      seen(`start:${cmd}`);
      const answer = await original(input, init);
      seen(`end:${cmd}`);
      return answer;
    };
  });
  return log;
}

describe('an encrypted journal without a stored key', () => {
  const s = useSession();

  it('unlocks with one reload, shows no second lock screen and performs the action queued while locked', async () => {
    await invoke(s.harness, 'mark_onboarding_complete');
    await invoke(s.harness, 'setup_encryption', { passphrase: PASS });
    // A new launch on the same data directory, with no key left behind.
    const dataDir = s.harness.dataDir;
    await stopHarness(s.harness);
    for (const f of readdirSync(dataDir)) if (f.startsWith('.dbkey')) rmSync(join(dataDir, f));
    s.harness = await startHarness(dataDir);
    expect(await invoke(s.harness, 'startup_failure')).toMatchObject({ needs_passphrase: true });

    const screens: string[] = [];
    let loads = 0;
    let sent: string[] = [];
    await s.open({
      beforeLoad: async (p) => {
        await p.exposeFunction('__screenSeen', (v: string) => screens.push(v));
        await p.addInitScript(() => {
          let last: string | undefined;
          new MutationObserver(() => {
            const v = document.querySelector<HTMLElement>('.app-shell')?.dataset.screen;
            if (v && v !== last) {
              last = v;
              (window as unknown as { __screenSeen(v: string): void }).__screenSeen(v);
            }
          }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-screen'] });
        });
        p.on('load', () => (loads += 1));
        sent = await trackInvokes(p);
      },
    });
    expect(await settled(s)).toBe('launch-lock');

    // A second launch asks for a new page while the file waits for its passphrase.
    await s.harness.control('launch', ['--new-page']);
    await new Promise((r) => setTimeout(r, 500));
    expect(await s.screen()).toBe('launch-lock');
    expect(sent.filter((c) => c === 'start:create_new_page' || c === 'start:take_desktop_actions')).toEqual([]);

    await type(s, PASS);
    const focus = s.page.locator('.page-view');
    await expect.poll(async () => (await focus.count()) && (await focus.getAttribute('data-page-id')), { timeout: 15000 }).toBeTruthy();
    expect(await s.screen()).toBe('page');
    expect(loads).toBe(2);
    expect(screens.filter((v) => v === 'lock')).toEqual([]);
    expect(screens.filter((v) => v === 'launch-lock')).toEqual(['launch-lock']);
    expect(screens.at(-1)).toBe('page');
    expect(sent.filter((c) => c === 'start:create_new_page')).toEqual(['start:create_new_page']);

    // the page the queued action made is the one shown
    const made = () => sent.filter((c) => c === 'start:create_new_page').length;
    expect(made()).toBe(1);
    const date = (await invoke(s.harness, 'local_today')) as string;
    const count = (await invoke(s.harness, 'get_page_count_for_date', { date })) as number;
    await expect.poll(async () => {
      const pageId = await focus.getAttribute('data-page-id');
      const b = (await invoke(s.harness, 'get_page', { pageId })) as { page: { id: string; page_number: number } } | null;
      return b?.page.page_number;
    }).toBe(count);
    expect(await invoke(s.harness, 'take_desktop_actions')).toEqual([]);
    expect(await invoke(s.harness, 'startup_failure')).toBe(null);
  }, 60_000);
});

describe('the tone of an encrypted journal without a stored key', () => {
  const s = useSession();

  it('the lock screen wears the dark tone the journal was last shown in', async () => {
    await invoke(s.harness, 'mark_onboarding_complete');
    await invoke(s.harness, 'set_setting', { key: 'canvas_tone', value: 'dark' });
    await invoke(s.harness, 'setup_encryption', { passphrase: PASS });
    await s.open();
    expect(await settled(s)).toBe('lock');
    await type(s, PASS);
    await screenIs(s, 'page');
    // The web view keeps its storage across launches: carried over to the
    // next harness's address.
    const kept = await s.context.storageState();
    await s.context.close();

    const dataDir = s.harness.dataDir;
    await stopHarness(s.harness);
    for (const f of readdirSync(dataDir)) if (f.startsWith('.dbkey')) rmSync(join(dataDir, f));
    s.harness = await startHarness(dataDir);
    const storageState = { ...kept, origins: kept.origins.map((o) => ({ ...o, origin: s.harness.base })) };
    await s.open({ context: { viewport: { width: 1200, height: 820 }, storageState } });
    expect(await settled(s)).toBe('launch-lock');
    const look = () =>
      s.page.evaluate(() => [document.documentElement.dataset.tone, getComputedStyle(document.querySelector('.lock-screen')!).backgroundColor]);
    // #181614, the dark canvas
    expect(await look()).toEqual(['dark', 'rgb(24, 22, 20)']);

    await type(s, PASS);
    await expect.poll(() => s.screen(), { timeout: 15000 }).toBe('page');
    expect(await s.page.evaluate(() => document.documentElement.dataset.tone)).toBe('dark');
  }, 60_000);
});

describe('the idle lock', () => {
  const s = useSession(undefined, { hosts: true });

  it('waits for a registered flush to finish before it calls lock', async () => {
    await invoke(s.harness, 'mark_onboarding_complete');
    await invoke(s.harness, 'setup_encryption', { passphrase: PASS });
    await invoke(s.harness, 'set_lock_timeout', { minutes: 5 });
    await invoke(s.harness, 'set_setting', { key: 'lock_timeout_minutes', value: '5' });
    let sent: string[] = [];
    await s.open({
      path: '/tests/hosts/idle_flush.html',
      beforeLoad: async (p) => {
        await p.clock.install();
        sent = await trackInvokes(p);
      },
    });
    expect(await settled(s)).toBe('lock');
    await type(s, PASS);
    await screenIs(s, 'page');

    // The flush's write is answered late, well within the five seconds the
    // idle lock gives it.
    await s.harness.control('switch', { cmd: 'set_setting', delayMs: 1500 });
    await s.page.clock.runFor(300_000);
    expect(await s.screen()).toBe('page');
    // Small steps, so no later timer (the flush's time limit) fires early.
    for (let i = 0; i < 40 && (await s.screen()) !== 'lock'; i++) await s.page.clock.runFor(1000);
    expect(await s.screen()).toBe('lock');
    await expect.poll(() => sent.includes('end:lock'), { timeout: 10000 }).toBe(true);
    await s.harness.control('switch', { cmd: 'set_setting', delayMs: 0 });

    const flushed = sent.indexOf('end:set_setting');
    expect(flushed).toBeGreaterThanOrEqual(0);
    expect(sent.indexOf('start:set_setting')).toBeLessThan(flushed);
    expect(flushed).toBeLessThan(sent.indexOf('start:lock'));
    expect(sent.filter((c) => c === 'start:lock')).toEqual(['start:lock']);

    await type(s, PASS);
    await screenIs(s, 'page');
    expect(await invoke(s.harness, 'get_setting', { key: 'test_flush' })).toBe('written');
  }, 60_000);
});
