// axe-core over the page's screens, desktop and phone, light and dark: any
// serious or critical violation of the WCAG 2.0/2.1 A and AA rules fails.
// One journal and one browser context per size and tone; the screens are
// visited in sequence, ending on the lock screen.
import { createRequire } from 'node:module';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { invoke, PHONE, settled, useSession, type Session } from './fixture';

const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const PASS = 'correct horse';

interface Found {
  id: string;
  impact: string;
  nodes: { target: string[]; failureSummary?: string }[];
}

// "<screen>: <rule> <target> (<summary>)" for each node axe finds serious or critical.
async function audit(page: Page, screen: string): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: AXE });
  // Let fades and transitions finish, so colours are read as they end.
  await page.waitForTimeout(350);
  const found = (await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(ctx: unknown, o: unknown): Promise<{ violations: Found[] }> } }).axe;
    const r = await axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] }, resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => ({ target: n.target, failureSummary: n.failureSummary })) }));
  })) as Found[];
  const out: string[] = [];
  for (const v of found) {
    if (v.impact !== 'serious' && v.impact !== 'critical') continue;
    for (const n of v.nodes) out.push(`${screen}: ${v.id} ${n.target.join(' ')} (${(n.failureSummary ?? '').replace(/\s+/g, ' ').slice(0, 160)})`);
  }
  return out;
}

async function seed(s: Session, tone: 'cream' | 'dark'): Promise<void> {
  const h = s.harness;
  if (tone === 'dark') await invoke(h, 'set_setting', { key: 'canvas_tone', value: 'dark' });
  const trail = (await invoke(h, 'create_lineage', { name: 'work', mode: 'discrete', parentId: null })) as { id: string };
  const today = (await invoke(h, 'local_today')) as string;
  const d = new Date(`${today}T12:00:00Z`);
  d.setUTCDate(d.getUTCDate() - 2);
  const earlier = d.toISOString().slice(0, 10);
  const made = (await invoke(h, 'create_new_page', { date: earlier })) as { page: { id: string } };
  await invoke(h, 'update_what_matters_now', { pageId: made.page.id, text: 'the harbour walk' });
  const doc = { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'we walked past the zephyr boats at dawn' }] }] };
  await invoke(h, 'save_page_content', { pageId: made.page.id, contentJson: JSON.stringify(doc), yjsState: null });
  await invoke(h, 'set_focus_lineage', { pageId: made.page.id, lineageId: trail.id });
  await invoke(h, 'create_pin', { lineageId: trail.id, sourcePageId: made.page.id, objectType: 'note', content: 'keep the tide table', title: 'tides' });
}

const onScreen = (p: Page, name: string) =>
  p.waitForFunction((n) => document.querySelector<HTMLElement>('.app-shell')?.dataset.screen === n, name);

async function lockScreen(s: Session, found: string[], screen: string): Promise<void> {
  await invoke(s.harness, 'setup_encryption', { passphrase: PASS });
  await s.page.reload();
  expect(await settled(s)).toBe('lock');
  await s.page.locator('input[type=password]').waitFor();
  found.push(...(await audit(s.page, screen)));
}

async function desktop(s: Session, tone: 'cream' | 'dark'): Promise<string[]> {
  await seed(s, tone);
  const p = await s.open({ context: { viewport: { width: 1280, height: 800 }, bypassCSP: true } });
  const found: string[] = [];
  expect(await settled(s)).toBe('onboarding');
  found.push(...(await audit(p, 'onboarding')));
  await p.keyboard.press('Escape');
  await onScreen(p, 'page');
  const editor = p.locator('.tiptap');
  await editor.waitFor();
  found.push(...(await audit(p, 'page, empty')));
  await editor.click();
  await p.keyboard.type('a line about the day');
  found.push(...(await audit(p, 'page, with text')));
  await p.keyboard.press('Enter');
  await p.keyboard.type('/');
  await p.locator('.slash-command-menu').waitFor();
  found.push(...(await audit(p, 'slash menu')));
  await p.keyboard.press('Escape');
  await p.locator('.pins-chip').click();
  await p.locator('.pin-panel, [role=dialog]').first().waitFor();
  found.push(...(await audit(p, 'pins panel')));
  await p.locator('.pins-chip').click();
  await p.evaluate(() => window.dispatchEvent(new CustomEvent('quorvel:manage-trail', { detail: { action: 'open' } })));
  await p.getByRole('textbox', { name: 'search or create a trail' }).waitFor();
  found.push(...(await audit(p, 'trail manager')));
  await p.keyboard.press('Escape');
  await p.keyboard.press('Control+ArrowUp');
  await onScreen(p, 'memory');
  await p.locator('[data-testid=count-line]').waitFor();
  found.push(...(await audit(p, 'memory')));
  await p.getByLabel('search your writing').first().fill('zephyr');
  await expect.poll(() => p.locator('.map-title').allTextContents()).toEqual(['the harbour walk']);
  found.push(...(await audit(p, 'memory, search')));
  await p.keyboard.press('Control+ArrowDown');
  await onScreen(p, 'page');
  await p.locator('.page-view button[aria-label=settings]').click();
  await p.getByRole('radiogroup', { name: 'tone' }).waitFor();
  found.push(...(await audit(p, 'settings')));
  await p.getByRole('button', { name: 'sync', exact: true }).click();
  await p.getByRole('button', { name: 'pair', exact: true }).waitFor();
  found.push(...(await audit(p, 'sync settings')));
  await p.getByRole('button', { name: 'pair', exact: true }).click();
  await p.getByRole('button', { name: 'join', exact: true }).waitFor();
  found.push(...(await audit(p, 'pairing')));
  await lockScreen(s, found, 'lock screen');
  return found;
}

async function phone(s: Session, tone: 'cream' | 'dark'): Promise<string[]> {
  await seed(s, tone);
  await invoke(s.harness, 'mark_onboarding_complete');
  const p = await s.open({ context: { ...PHONE, bypassCSP: true } });
  const found: string[] = [];
  expect(await settled(s)).toBe('phone');
  await p.locator('.shell-tabbar').waitFor();
  const editor = p.locator('.tiptap');
  await editor.waitFor();
  found.push(...(await audit(p, 'phone page, empty')));
  await editor.tap();
  await p.keyboard.type('a line about the day');
  found.push(...(await audit(p, 'phone page, with text')));
  await p.keyboard.press('Enter');
  await p.keyboard.type('/');
  // The phone offers the slash commands in the strip above the keyboard, not in a floating menu.
  await p.locator('.shell-slot-strip [data-button-id="slash:heading 1"], .shell-slot-strip [data-button-id^="slash:"]').first().waitFor();
  found.push(...(await audit(p, 'phone slash')));
  await p.keyboard.press('Backspace');
  await p.locator('.ph-pins').tap();
  await p.locator('.shell-stack-entry[data-top=true]').waitFor();
  found.push(...(await audit(p, 'phone pins')));
  await p.locator('.shell-stack-entry[data-top=true] .shell-navbar-back').tap();
  await p.locator('.shell-tab[data-tab-id=memory]').tap();
  await p.locator('[data-action-id="scope"]').waitFor();
  found.push(...(await audit(p, 'phone memory')));
  const search = p.getByPlaceholder('search your writing…');
  await search.fill('zephyr');
  await p.waitForTimeout(400);
  found.push(...(await audit(p, 'phone memory, search')));
  await p.locator('[data-action-id="scope"]').tap();
  await p.locator('[data-sheet="trail-scope"]').waitFor();
  found.push(...(await audit(p, 'phone trails')));
  await p.keyboard.press('Escape');
  await p.locator('.shell-tab[data-tab-id=settings]').tap();
  await p.locator('.shell-row').first().waitFor();
  found.push(...(await audit(p, 'phone settings')));
  const row = (label: string) => p.locator('.shell-stack-entry[data-top=true] .shell-row').filter({ has: p.locator('.label').getByText(label, { exact: true }) });
  await row('sync').tap();
  await row('pair this device').waitFor();
  found.push(...(await audit(p, 'phone sync settings')));
  await row('pair this device').tap();
  await p.waitForTimeout(300);
  found.push(...(await audit(p, 'phone pairing')));
  await lockScreen(s, found, 'phone lock screen');
  return found;
}

describe('no serious or critical accessibility violation', () => {
  for (const tone of ['cream', 'dark'] as const) {
    describe(`desktop, ${tone}`, () => {
      const s = useSession();
      it('on every screen', async () => expect(await desktop(s, tone)).toEqual([]), 120_000);
    });
    describe(`phone, ${tone}`, () => {
      const s = useSession();
      it('on every screen', async () => expect(await phone(s, tone)).toEqual([]), 120_000);
    });
  }
});

// Where the focus is: "editor" inside the page editor, else the focused
// control's accessible label or text, with the overlay it sits in.
function where(p: Page): Promise<string> {
  return p.evaluate(() => {
    const a = document.activeElement as HTMLElement | null;
    if (!a || a === document.body) return 'nowhere';
    if (a.closest('.tiptap')) return 'editor';
    const inside = a.closest('.pin-panel') ? 'pins: ' : a.closest('.dropdown') ? 'trails: ' : a.closest('.modal-dialog') ? 'dialog: ' : a.closest('.popover') ? 'popover: ' : '';
    return inside + (a.getAttribute('aria-label') ?? a.textContent?.trim() ?? a.tagName);
  });
}

// Presses Tab (or Shift+Tab) until the focus is where `want` says, at most
// 40 times; passing through the editor takes Escape first, as its list keeps Tab.
async function tabTo(p: Page, want: RegExp, back = false): Promise<string> {
  for (let i = 0; i < 40; i++) {
    const at = await where(p);
    if (want.test(at)) return at;
    if (at === 'editor') await p.keyboard.press('Escape');
    await p.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  return where(p);
}

describe('the keyboard alone', () => {
  const s = useSession();

  it('reaches the editor, leaves it, opens each overlay and comes back to its control', async () => {
    await invoke(s.harness, 'mark_onboarding_complete');
    const p = await s.open({ width: 1280, height: 800 });
    expect(await settled(s)).toBe('page');
    await p.locator('.tiptap').waitFor();

    // In, and out with Tab from a paragraph; Shift+Tab from there comes back.
    expect(await tabTo(p, /^editor$/)).toBe('editor');
    await p.keyboard.type('plain words');
    await p.keyboard.press('Tab');
    const after = await where(p);
    expect(after).not.toBe('editor');
    expect(after).not.toBe('nowhere');
    await p.keyboard.press('Shift+Tab');
    expect(await where(p)).toBe('editor');
    await p.keyboard.press('Shift+Tab');
    expect(await where(p)).not.toBe('editor');
    await p.keyboard.press('Tab');
    expect(await where(p)).toBe('editor');

    // In a list Tab indents; Escape, then Tab, leaves.
    await p.keyboard.press('End');
    await p.keyboard.press('Enter');
    await p.keyboard.type('- one');
    await p.keyboard.press('Enter');
    await p.keyboard.type('two');
    await p.keyboard.press('Tab');
    expect(await where(p)).toBe('editor');
    await expect.poll(() => p.locator('.tiptap li li').count()).toBe(1);
    await p.keyboard.press('Escape');
    await p.keyboard.press('Tab');
    expect(await where(p)).toBe(after);
    await p.keyboard.press('Shift+Tab');
    expect(await where(p)).toBe('editor');
    await p.keyboard.press('Escape');
    await p.keyboard.press('Shift+Tab');
    const before = await where(p);
    expect(before).not.toMatch(/^(editor|nowhere)$/);

    // The pins panel takes the focus on its first control and gives it back to its chip.
    expect(await tabTo(p, /^pins/, true)).toBe('pins');
    await p.keyboard.press('Enter');
    await expect.poll(() => where(p)).toMatch(/^pins: /);
    await tabTo(p, /^pins: close pins$/);
    await p.keyboard.press('Enter');
    await expect.poll(() => p.locator('.pin-panel').count()).toBe(0);
    expect(await where(p)).toBe('pins');

    // The trail manager: Escape closes it on its chip; Tab past its end closes it too.
    expect(await tabTo(p, /^(pick trail|change trail)/, true)).toMatch(/trail/);
    const chip = await where(p);
    await p.keyboard.press('Enter');
    await expect.poll(() => where(p)).toBe('trails: search or create a trail');
    await p.keyboard.press('Escape');
    await expect.poll(() => p.locator('.dropdown').count()).toBe(0);
    expect(await where(p)).toBe(chip);
    await p.keyboard.press('Enter');
    await expect.poll(() => where(p)).toBe('trails: search or create a trail');
    for (let i = 0; i < 40 && (await where(p)).startsWith('trails: '); i++) await p.keyboard.press('Tab');
    expect(await where(p)).not.toMatch(/^(trails: |nowhere)/);
    expect(await p.locator('.dropdown').count()).toBe(0);

    // Settings give the focus back to the button that opened them.
    expect(await tabTo(p, /^settings$/)).toBe('settings');
    await p.keyboard.press('Enter');
    await expect.poll(() => where(p)).toMatch(/^dialog: /);
    await p.keyboard.press('Escape');
    await expect.poll(() => p.locator('.modal-dialog').count()).toBe(0);
    await expect.poll(() => where(p)).toBe('settings');

    // The shortcuts panel names the way out of the editor and gives the focus back to "?".
    expect(await tabTo(p, /^keyboard shortcuts$/)).toBe('keyboard shortcuts');
    await p.keyboard.press('Enter');
    await p.getByTestId('shortcuts').getByText('leave the editor for the next control').waitFor();
    await p.keyboard.press('Escape');
    await expect.poll(() => p.getByTestId('shortcuts').count()).toBe(0);
    expect(await where(p)).toBe('keyboard shortcuts');

    // Too narrow to dock, the pins panel overlays the page; Tab past its end closes it on its chip.
    await p.setViewportSize({ width: 1000, height: 800 });
    expect(await tabTo(p, /^pins$/, true)).toBe('pins');
    await p.keyboard.press('Enter');
    await expect.poll(() => p.locator('.pins-scrim').count()).toBe(1);
    await expect.poll(() => where(p)).toMatch(/^pins: /);
    for (let i = 0; i < 40 && (await where(p)).startsWith('pins: '); i++) await p.keyboard.press('Tab');
    await expect.poll(() => p.locator('.pin-panel').count()).toBe(0);
    expect(await where(p)).toBe('pins');
  });
});
