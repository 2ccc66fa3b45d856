// The phone's settings tab against the real commands in chromium with phone
// emulation: the lock on the journal file, the data note, and sync set-up,
// pairing and the account against the test relay. The page is built with
// its hosted relay endpoint on a fixed loopback port, where one relay here
// listens (VITE_QUORVEL_HOSTED_RELAY when building by hand).
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { type Browser, type Locator, type Page } from 'playwright-core';
import QRCode from 'qrcode';
import { afterAll, describe, expect, it } from 'vitest';
import { invoke, launchChromium, PHONE, settled, startHarness, stopHarness, useSession, type Harness, type Session } from './fixture';

const RELAY_SCRIPT = fileURLToPath(new URL('../../../tests/relay/relay.py', import.meta.url));
// The hosted endpoint the page was built with (ctest passes it; the same
// default as the test build's).
const HOSTED_PORT = Number(new URL(process.env.QUORVEL_HOSTED_RELAY || 'http://127.0.0.1:47311').port);
const SLOW = { timeout: 20000 };
// Relay round trips and the journal's re-keying under a loaded machine.
const LONG = 120000;

interface Relay {
  url: string;
  proc: ChildProcess;
  control(method: string, path: string, body?: unknown): Promise<unknown>;
}
const relays: Relay[] = [];

async function startRelay(mode: 'single_user' | 'multi_user', port = 0): Promise<Relay> {
  const proc = spawn('/usr/bin/python3', [RELAY_SCRIPT, '--mode', mode, '--port', String(port)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const url = await new Promise<string>((resolve, reject) => {
    createInterface({ input: proc.stdout! }).on('line', (l) => {
      const m = /^READY (\S+)/.exec(l);
      if (m) resolve(m[1]!);
    });
    proc.on('exit', (code) => reject(new Error(`the relay ended (${code})`)));
  });
  const control = async (method: string, path: string, body?: unknown) => {
    const r = await fetch(`${url}/_test/${path}`, { method, body: body === undefined ? undefined : JSON.stringify(body) });
    if (!r.ok) throw new Error(`relay control ${path}: ${r.status} ${await r.text()}`);
    return r.json();
  };
  const relay = { url, proc, control };
  relays.push(relay);
  return relay;
}
afterAll(() => {
  for (const r of relays) if (r.proc.exitCode === null) r.proc.stdin!.end();
});

async function phone(s: Session, browser: Browser = s.browser, camera = false): Promise<Page> {
  await invoke(s.harness, 'mark_onboarding_complete');
  await s.open({
    context: PHONE,
    browser,
    withContext: async (context) => {
      if (camera) await context.grantPermissions(['camera'], { origin: s.harness.base });
      // every lock-settings event, in order
      await context.addInitScript(() => {
        const w = window as unknown as { __lockEvents: unknown[] };
        w.__lockEvents = [];
        window.addEventListener('quorvel:lock-settings', (e) => w.__lockEvents.push((e as CustomEvent).detail));
      });
    },
  });
  expect(await settled(s)).toBe('phone');
  await s.page.locator('.shell-tab[data-tab-id=settings]').tap();
  await s.page.locator('.shell-row').first().waitFor();
  return s.page;
}

const top = (p: Page) => p.locator('.shell-stack-entry[data-top=true]');
const row = (p: Page, label: string): Locator =>
  top(p).locator('.shell-row').filter({ has: p.locator('.label').getByText(label, { exact: true }) });
const sheetRow = (p: Page, label: string): Locator =>
  p.locator('.shell-sheet .shell-row').filter({ has: p.locator('.label').getByText(label, { exact: true }) });
const notes = (p: Page) => top(p).locator('.shell-note').allTextContents();
const warm = (p: Page) => top(p).locator('.shell-note[data-tone=warm]').textContent();
const title = (p: Page) => top(p).locator('.shell-navbar-title').textContent();
const primary = (p: Page) => top(p).locator('.shell-primary-action .shell-toolbar-button');
const field = (p: Page, label: string) => top(p).getByLabel(label, { exact: true });
const sent = async (s: Session) => (await s.harness.commands()).map((c) => c.cmd);

function isPlainSqlite(dataDir: string): boolean {
  return readFileSync(join(dataDir, 'vurorov.db')).subarray(0, 16).toString('latin1') === 'SQLite format 3\0';
}

describe('settings and the lock', () => {
  const s = useSession();

  it('the lock: set up encrypts the file, change and off work, a timeout is announced', async () => {
    const p = await phone(s);
    expect(await row(p, 'lock').locator('.value').textContent()).toBe('off');
    await row(p, 'lock').click();
    await row(p, 'set up').click();
    await field(p, 'new passphrase').fill('seven77');
    await field(p, 'the new one again').fill('seven77');
    expect(await warm(p)).toBe('at least 8 characters');
    // not pressable: the row is no button while the form is not ready
    expect(await row(p, 'turn the lock on').evaluate((e) => e.tagName)).toBe('DIV');
    await field(p, 'new passphrase').fill('correct horse');
    await field(p, 'the new one again').fill('correct horsf');
    expect(await warm(p)).toBe('the two do not match');
    await field(p, 'the new one again').fill('correct horse');
    await row(p, 'turn the lock on').click();
    // the lock screen pops and the layout's toast says so
    await expect.poll(() => p.locator('.shell-toast').textContent(), SLOW).toBe('the lock is on, on every device');
    await expect.poll(() => row(p, 'lock').locator('.value').textContent()).toBe('on');
    expect(isPlainSqlite(s.harness.dataDir)).toBe(false);

    await row(p, 'lock').click();
    await row(p, 'change passphrase').click();
    await field(p, 'current passphrase').fill('wrong one');
    await field(p, 'new passphrase').fill('battery staple');
    await field(p, 'the new one again').fill('battery staple');
    await row(p, 'change passphrase').click();
    // the command's own error, the form kept
    await expect.poll(() => warm(p), SLOW).not.toBe('');
    expect(await field(p, 'new passphrase').inputValue()).toBe('battery staple');
    await field(p, 'current passphrase').fill('correct horse');
    expect(await top(p).locator('.shell-note[data-tone=warm]').count()).toBe(0);
    await row(p, 'change passphrase').click();
    await expect.poll(() => p.locator('.shell-toast').textContent(), SLOW).toBe('the passphrase changed, on every device');

    await row(p, 'lock').click();
    await row(p, '15 minutes').click();
    await expect.poll(() => row(p, '15 minutes').locator('.value').textContent()).toBe('in use');
    await expect.poll(() => p.evaluate(() => (window as unknown as { __lockEvents: unknown[] }).__lockEvents)).toEqual([
      { encrypted: true },
      { encrypted: true },
      { timeoutMin: 15 },
    ]);
    expect(await invoke(s.harness, 'get_setting', { key: 'lock_timeout_minutes' })).toBe('15');

    await row(p, 'turn off').click();
    await field(p, 'current passphrase').fill('battery staple');
    await row(p, 'turn the lock off').click();
    await expect.poll(() => p.locator('.shell-toast').textContent(), SLOW).toBe('the lock is off, on every device');
    expect(await invoke(s.harness, 'check_encryption_status')).toBe(false);
    expect(isPlainSqlite(s.harness.dataDir)).toBe(true);
  }, LONG);

  it('"lock now" on the lock screen puts the gate up; the passphrase opens the journal again', async () => {
    await invoke(s.harness, 'setup_encryption', { passphrase: 'correct horse' });
    await invoke(s.harness, 'mark_onboarding_complete');
    await s.open({ context: PHONE });
    expect(await settled(s)).toBe('lock');
    const p = s.page;
    await p.locator('.shell-gate input[type=password]').fill('correct horse');
    await p.locator('.shell-primary-action .shell-toolbar-button').tap();
    await expect.poll(() => s.screen()).toBe('phone');
    await p.locator('.shell-tab[data-tab-id=settings]').tap();
    await row(p, 'lock').click();
    await row(p, 'lock now').click();
    await expect.poll(() => s.screen()).toBe('lock');
    await expect.poll(() => p.locator('.shell-gate input[type=password]').isVisible()).toBe(true);
    expect(await invoke(s.harness, 'set_setting', { key: 'canvas_tone', value: 'white' }).catch((e: Error) => e.message)).toBe(
      'unlock the app first',
    );
    await p.locator('.shell-gate input[type=password]').fill('correct horse');
    await p.locator('.shell-primary-action .shell-toolbar-button').tap();
    await expect.poll(() => s.screen()).toBe('phone');
    await invoke(s.harness, 'remove_encryption', { current: 'correct horse' });
  }, LONG);

  it('the set-up form tells of the system keyring before it asks, in line with the rows', async () => {
    const p = await phone(s);
    await row(p, 'lock').click();
    await row(p, 'set up').click();
    const note = top(p).locator('.shell-note', { hasText: 'system keyring' });
    await expect.poll(() => note.isVisible()).toBe(true);
    expect(await note.textContent()).toBe(
      'the passphrase is kept in the system keyring, so the next launch opens without typing it. your desktop may ask to allow that; if it is refused, each launch asks for the passphrase.',
    );
    const label = (await row(p, 'cancel').locator('.label').boundingBox())!.x;
    expect((await note.boundingBox())!.x).toBeGreaterThanOrEqual(label);
    await row(p, 'cancel').click();
  }, LONG);

  it('the desktop build offers no export on the data screen; a size of 17 shows as medium', async () => {
    await invoke(s.harness, 'set_setting', { key: 'canvas_font_size', value: '17' });
    const p = await phone(s);
    expect(await row(p, 'size').locator('.value').textContent()).toBe('medium');
    await row(p, 'data').click();
    expect(await notes(p)).toEqual(['export works from the laptop for now.']);
    expect(await row(p, 'export').evaluate((e) => e.tagName)).toBe('DIV');
  }, LONG);
});

describe('sync', () => {
  const s = useSession();

  async function openSetup(p: Page) {
    await row(p, 'sync').click();
    await row(p, 'set up sync').click();
    await top(p).getByTestId('setup-words').waitFor(SLOW);
  }

  it('three pushed screens leave the root and the top two in the page; back brings the third again', async () => {
    const p = await phone(s);
    await row(p, 'sync').click();
    await row(p, 'pair this device').click();
    expect(await notes(p)).toContain(
      'on the device that already has your writing, open settings, sync, add a device. then scan the code it shows.',
    );
    await row(p, 'scan a code').click();
    await expect.poll(() => title(p)).toBe('scan');
    const shown = () => p.locator('.shell-stack-entry').evaluateAll((es) => es.map((e) => (e as HTMLElement).dataset.entry));
    expect(await p.locator('.shell-stack').getAttribute('data-depth')).toBe('4');
    expect(await shown()).toEqual(['root:settings', expect.stringMatching(/^sync-pair-/), expect.stringMatching(/^sync-scan-/)]);
    await p.goBack();
    await p.goBack();
    await expect.poll(() => title(p)).toBe('sync');
    expect(await row(p, 'set up sync').count()).toBe(1);
    await p.goBack();
    await expect.poll(() => shown()).toEqual(['root:settings']);
  }, LONG);

  it('the sync and pair notes keep the rows\' inset from the screen edge', async () => {
    const p = await phone(s);
    await row(p, 'sync').click();
    const inset = async (text: string) => {
      const note = top(p).locator('.shell-note', { hasText: text });
      await note.waitFor();
      return (await note.boundingBox())!.x;
    };
    const rowLabel = async (label: string) => (await row(p, label).locator('.label').boundingBox())!.x;
    expect(await inset('this device is not on an account')).toBeGreaterThanOrEqual(await rowLabel('pair this device'));
    await row(p, 'pair this device').click();
    await expect.poll(() => title(p)).toBe('pair');
    expect(await inset('on the device that already has your writing')).toBeGreaterThanOrEqual(await rowLabel('scan a code'));
  }, LONG);

  it('the scan pauses while the page is hidden; a camera without permission shows the refused note', async () => {
    // a fake camera, so the only refusal is the missing grant
    const camera = await launchChromium(['--use-fake-device-for-media-stream']);
    try {
      const p = await phone(s, camera);
      await row(p, 'sync').click();
      await row(p, 'pair this device').click();
      await row(p, 'scan a code').click();
      // hidden, the scan pauses (the scanner and its camera go); shown again, it resumes
      const visibility = (state: string) =>
        p.evaluate((v) => {
          Object.defineProperty(document, 'visibilityState', { value: v, configurable: true });
          document.dispatchEvent(new Event('visibilitychange'));
        }, state);
      await visibility('hidden');
      await expect.poll(() => top(p).getByTestId('scan-band').count()).toBe(0);
      await visibility('visible');
      await top(p).getByTestId('scan-band').getByRole('button', { name: 'start camera' }).click();
      await expect
        .poll(() => warm(p), SLOW)
        .toBe('quorvel has no camera permission. grant it in system settings, then start the camera again.');
      expect(await top(p).getByTestId('scan-band').count()).toBe(0);
      await s.context.close();
    } finally {
      await camera.close();
    }
  }, LONG);

  it('a relay url without a scheme fails with no command', async () => {
    const p = await phone(s);
    await openSetup(p);
    await primary(p).click();
    await top(p).getByRole('radio', { name: 'self-host' }).click();
    await field(p, 'relay url').fill('relay.example.net');
    await s.harness.control('clear', {});
    await primary(p).click();
    expect(await warm(p)).toBe('relay url must start with http:// or https://');
    expect(await sent(s)).toEqual([]);
  }, LONG);

  it('a new account on a single-user relay; leaving the pairing screen stops its polls; disconnect', async () => {
    const r = await startRelay('single_user');
    const p = await phone(s);
    await openSetup(p);
    await primary(p).click();
    await top(p).getByRole('radio', { name: 'self-host' }).click();
    await field(p, 'relay url').fill(`  ${r.url}  `);
    await field(p, 'a name for this device').fill('phone');
    await s.harness.control('clear', {});
    await primary(p).click();
    await expect.poll(() => notes(p), SLOW).toContain('connected. turn sync on.');
    expect(await sent(s)).toContain('sync_self_enroll');
    await primary(p).click();
    await expect.poll(() => title(p), SLOW).toBe('sync');
    await expect.poll(() => row(p, 'sync').locator('input[role=switch]').getAttribute('aria-checked'), SLOW).toBe('true');
    const st = (await invoke(s.harness, 'sync_status')) as { configured: boolean; enabled: boolean; relay_url: string };
    expect([st.configured, st.enabled, st.relay_url]).toEqual([true, true, r.url]);
    // a self-hosted relay offers no account deletion
    expect(await row(p, 'delete account').count()).toBe(0);

    await row(p, 'add a device').click();
    await top(p).getByTestId('pair-words').waitFor(SLOW);
    const words = (await top(p).getByTestId('pair-words').textContent())!;
    expect(words).toMatch(/^[0-9a-f]{8} [0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{4} [0-9a-f]{12}( [0-9a-f]{8})*$/);
    const polls = async () => (await s.harness.commands()).filter((c) => c.cmd === 'pair_existing_fetch_sas').length;
    await expect.poll(polls, SLOW).toBeGreaterThan(0);
    await p.goBack();
    await expect.poll(() => title(p)).toBe('sync');
    const atLeave = await polls();
    await p.waitForTimeout(8000);
    expect(await polls()).toBe(atLeave);

    // back closes the sheet before the screen under it
    await row(p, 'disconnect').click();
    await sheetRow(p, 'keep things as they are').waitFor();
    await p.goBack();
    await expect.poll(() => sheetRow(p, 'disconnect this phone').isVisible()).toBe(false);
    expect(await title(p)).toBe('sync');
    await row(p, 'disconnect').click();
    await sheetRow(p, 'disconnect this phone').click();
    await expect.poll(async () => ((await invoke(s.harness, 'sync_status')) as { configured: boolean }).configured, SLOW).toBe(false);
    await expect.poll(() => row(p, 'set up sync').count(), SLOW).toBe(1);
  }, LONG);

  it('the hosted relay: a new account, a refused deletion reopens its sheet, then the phrase again recovers', async () => {
    const r = await startRelay('multi_user', HOSTED_PORT);
    const p = await phone(s);
    await openSetup(p);
    const phrase = (await top(p).getByTestId('setup-words').textContent())!.trim();
    await primary(p).click();
    expect(await top(p).getByTestId('setup-words').textContent()).toBe(`127.0.0.1:${HOSTED_PORT}`);
    await field(p, 'a name for this device').fill('hosted phone');
    await s.harness.control('clear', {});
    await primary(p).click();
    await expect.poll(() => notes(p), SLOW).toContain('connected. turn sync on.');
    expect(await sent(s)).toEqual(['sync_relay_health', 'sync_init', 'sync_status', 'sync_list_devices']);
    await row(p, 'later').click();
    await expect.poll(() => row(p, 'hosted phone').locator('.value').textContent(), SLOW).toBe('this device');

    await r.control('POST', 'fault', { match: { method: 'DELETE', path: '^/v1/users/' }, action: { status: 503 } });
    await row(p, 'delete account').click();
    await sheetRow(p, 'delete the account').click();
    await expect
      .poll(() => p.locator('.shell-sheet .shell-note').first().textContent(), SLOW)
      .toBe('the relay could not be reached, so nothing was deleted. try again when this phone is online.');
    expect(((await invoke(s.harness, 'sync_status')) as { configured: boolean }).configured).toBe(true);
    await sheetRow(p, 'keep the account').click();

    await row(p, 'disconnect').click();
    await sheetRow(p, 'disconnect this phone').click();
    await expect.poll(() => row(p, 'set up sync').count(), SLOW).toBe(1);
    await row(p, 'set up sync').click();
    await top(p).getByRole('radio', { name: 'have a phrase' }).click();
    await field(p, 'recovery phrase').fill(phrase.split(' ').slice(0, 23).join(' '));
    await primary(p).click();
    expect(await warm(p)).toBe('phrase must be 24 words');
    await field(p, 'recovery phrase').fill(`  ${phrase.toUpperCase().split(' ').join('   ')} `);
    await primary(p).click();
    await s.harness.control('clear', {});
    await primary(p).click();
    await expect.poll(() => notes(p), SLOW).toContain('connected. turn sync on.');
    await primary(p).click();
    await expect.poll(() => title(p), SLOW).toBe('sync');
    await expect.poll(() => sent(s), SLOW).toContain('sync_force_pull');
    // the account now holds the first device and this one
    await expect.poll(() => row(p, 'this device').locator('.value').textContent(), SLOW).toBe('this device');
    expect(await row(p, 'hosted phone').locator('.value').textContent()).toMatch(/^(never seen|seen today)$/);
    const cmds = await sent(s);
    expect(cmds.slice(0, 2)).toEqual(['sync_relay_health', 'sync_recover']);
    expect(cmds).toContain('sync_set_enabled');
  }, LONG);
});

// A QR code of `text` as a y4m clip for chromium's fake camera: black
// modules, six pixels each, in the middle of a white 640x480 frame.
function qrClip(path: string, text: string) {
  const W = 640;
  const H = 480;
  const SCALE = 6;
  const { modules } = QRCode.create(text, { errorCorrectionLevel: 'M' });
  const side = modules.size * SCALE;
  const y = Buffer.alloc(W * H, 235);
  const x0 = (W - side) >> 1;
  const y0 = (H - side) >> 1;
  for (let r = 0; r < side; r++)
    for (let c = 0; c < side; c++) if (modules.get(Math.floor(r / SCALE), Math.floor(c / SCALE))) y[(y0 + r) * W + x0 + c] = 16;
  const chroma = Buffer.alloc((W / 2) * (H / 2) * 2, 128);
  const frame = Buffer.concat([Buffer.from('FRAME\n'), y, chroma]);
  writeFileSync(path, Buffer.concat([Buffer.from(`YUV4MPEG2 W${W} H${H} F10:1 Ip A1:1 C420jpeg\n`), frame, frame]));
}

describe('joining a desktop device', () => {
  const s = useSession();
  let root = '';
  let desktop: Harness | undefined;
  afterAll(async () => {
    await stopHarness(desktop);
    if (root) rmSync(root, { recursive: true, force: true });
  });

  it('the phone scans the code the desktop shows, both show one short code, and it joins the account', async () => {
    const r = await startRelay('single_user');
    root = mkdtempSync(join(tmpdir(), 'quorvel-desktop-'));
    desktop = await startHarness(join(root, 'app.quorvel.Quorvel'));
    const phrase = (await invoke(desktop, 'sync_generate_phrase')) as string;
    await invoke(desktop, 'sync_self_enroll', { phrase, relayUrl: r.url, deviceLabel: 'laptop' });
    await invoke(desktop, 'sync_set_enabled', { enabled: true });
    const account = ((await invoke(desktop, 'sync_status')) as { user_id: string }).user_id;
    // the desktop's "add a device": a code, shown as a QR
    const started = (await invoke(desktop, 'pair_existing_start', { ttlSeconds: 900 })) as { pair_token: string; qr_payload: string };
    const clip = join(root, 'code.y4m');
    qrClip(clip, started.qr_payload);

    const camera = await launchChromium(['--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${clip}`]);
    try {
      const p = await phone(s, camera, true);
      await row(p, 'sync').click();
      await row(p, 'pair this device').click();
      await row(p, 'scan a code').click();
      await expect.poll(() => title(p)).toBe('scan');
      await s.harness.control('clear', {});
      await top(p).getByTestId('scan-band').getByRole('button', { name: 'start camera' }).click();
      // the read pops the scan screen and joins with what it read
      const sas = top(p).getByTestId('pair-sas');
      await sas.waitFor(SLOW);
      expect(await title(p)).toBe('pair');
      const joined = (await s.harness.commands()).find((c) => c.cmd === 'pair_new_join');
      expect(joined?.args).toEqual({ qrPayload: started.qr_payload });
      expect(await notes(p)).toContain('these digits must match the ones on the other device. if they do not, go back.');

      const fetched = (await invoke(desktop, 'pair_existing_fetch_sas', { pairToken: started.pair_token, attempts: 20 })) as { sas: string; ephemeral_pub_b64: string };
      expect((await sas.textContent())?.replace(/\s/g, '')).toBe(fetched.sas.replace(/\s/g, ''));
      await invoke(desktop, 'pair_existing_confirm', { pairToken: started.pair_token, ephemeralPubB64: fetched.ephemeral_pub_b64, newDeviceLabel: 'phone' });
      await row(p, 'the codes match').click();
      await expect.poll(() => notes(p), SLOW).toContainEqual(expect.stringMatching(/^paired\. /));
      const st = (await invoke(s.harness, 'sync_status')) as { configured: boolean; enabled: boolean; user_id: string | null };
      expect([st.configured, st.user_id]).toEqual([true, account]);
      // the note and the added row follow the status read again after the join
      await expect.poll(() => notes(p), SLOW).toContain(`paired. ${st.enabled ? 'it syncs from now on.' : 'turn sync on to start.'}`);
      expect(await row(p, 'this phone').locator('.value').textContent()).toBe(st.enabled ? 'syncing' : 'sync off');
      expect((await s.harness.commands()).map((c) => c.cmd)).toContain('pair_new_complete');
      // the desktop lists the phone by the name it gave it
      await expect
        .poll(async () => ((await invoke(desktop!, 'sync_list_devices')) as { label: string }[]).map((d) => d.label).sort(), SLOW)
        .toEqual(['laptop', 'phone']);
      await s.context.close();
    } finally {
      await camera.close();
    }
  }, LONG);
});
