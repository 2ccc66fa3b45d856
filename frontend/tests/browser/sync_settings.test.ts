// The sync section against the test relay, with harnesses as devices:
// set-up on both kinds of relay, pairing by the QR's payload typed and
// scanned through chromium's fake camera, cancel, an expired code,
// revoking, and the pill on relay faults.
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import jsQR from 'jsqr';
import { type Browser, type BrowserContext, type Locator, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { invoke, launchChromium, startHarness, stopHarness, type Harness } from './fixture';
import { readFileSync, writeFileSync } from 'node:fs';

const HOSTS_DIR = process.env.QUORVEL_HOSTS_DIR ?? '';
const RELAY_SCRIPT = fileURLToPath(new URL('../../../tests/relay/relay.py', import.meta.url));
const SHIM = readFileSync(new URL('../harness/shim.js', import.meta.url), 'utf8');
const HOST_PATH = '/tests/hosts/sync.html';
// Relay round trips under a loaded machine.
const SLOW = { timeout: 20000 };

interface Relay {
  url: string;
  proc: ChildProcess;
  control(method: string, path: string, body?: unknown): Promise<unknown>;
}

async function startRelay(mode: 'single_user' | 'multi_user'): Promise<Relay> {
  const proc = spawn('/usr/bin/python3', [RELAY_SCRIPT, '--mode', mode], { stdio: ['pipe', 'pipe', 'inherit'] });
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
  return { url, proc, control };
}

function stopRelay(r: Relay | undefined) {
  if (r && r.proc.exitCode === null) r.proc.stdin!.end();
}

// One device: a harness on its own data directory and a browser context on
// the test host.
interface Device {
  harness: Harness;
  context: BrowserContext;
  page: Page;
}

let browser: Browser;
const browsers: Browser[] = [];
let root: string;
const devices: Device[] = [];
const relays: Relay[] = [];
const problems: string[] = [];
const allowed: string[] = [];

async function device(name: string, on: Browser = browser, harnessArgs: string[] = []): Promise<Device> {
  const harness = await startHarness(join(root, name, 'app.quorvel.Quorvel'), HOSTS_DIR, harnessArgs);
  const context = await on.newContext({ viewport: { width: 1000, height: 900 } });
  await context.grantPermissions(['camera'], { origin: harness.base });
  await context.addInitScript({ content: SHIM });
  const page = await context.newPage();
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.location().url.endsWith('/favicon.ico')) problems.push(`${name} console: ${m.text()}`);
  });
  page.on('pageerror', (e) => problems.push(`${name} page: ${e.message}`));
  await page.goto(harness.base + HOST_PATH);
  await page.getByRole('tab', { name: 'account' }).waitFor();
  const d = { harness, context, page };
  devices.push(d);
  return d;
}

async function relay(mode: 'single_user' | 'multi_user'): Promise<Relay> {
  const r = await startRelay(mode);
  relays.push(r);
  return r;
}

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), 'quorvel-sync-'));
  browser = await launchChromium();
});
afterAll(async () => {
  await browser?.close();
  for (const b of browsers) await b.close();
  for (const d of devices) await stopHarness(d.harness);
  relays.forEach(stopRelay);
  if (root) rmSync(root, { recursive: true, force: true });
});
afterEach(() => {
  const left = problems.filter((p) => !allowed.some((a) => p.includes(a)));
  problems.length = 0;
  allowed.length = 0;
  expect(left).toEqual([]);
});

type Status = { configured: boolean; enabled: boolean; user_id: string | null; relay_url: string | null; device_id: string | null };
const status = (d: Device) => invoke(d.harness, 'sync_status') as Promise<Status>;
const button = (p: Page, name: string) => p.getByRole('button', { name, exact: true });
const alertText = (p: Page) => p.locator('.callout[role=alert] .callout-text').textContent();
// The pill's state now, null while there is no pill (a locator's read would
// wait for one).
const pillState = (p: Page) => p.evaluate(() => document.querySelector('.sync-pill')?.getAttribute('data-state') ?? null);

async function enrolled(d: Device, r: Relay, label: string) {
  const phrase = (await invoke(d.harness, 'sync_generate_phrase')) as string;
  await invoke(d.harness, 'sync_self_enroll', { phrase, relayUrl: r.url, deviceLabel: label });
  await invoke(d.harness, 'sync_set_enabled', { enabled: true });
  await d.page.reload();
  await d.page.getByRole('tab', { name: 'account' }).waitFor();
}

async function chooseSelfHost(p: Page, url: string, label: string) {
  await p.getByText('choose where your encrypted writing syncs.').waitFor();
  await p.getByRole('button', { name: /^self-host/ }).click();
  await p.getByLabel('relay url').fill(url);
  await p.getByLabel('device label').fill(label);
  await button(p, 'connect').click();
}

// The QR as drawn on the canvas, read back by an independent decoder.
async function decodeQr(p: Page): Promise<Payload> {
  const canvas = p.getByRole('img', { name: 'pairing qr code' });
  await canvas.waitFor();
  await p.waitForFunction(() => {
    const c = document.querySelector<HTMLCanvasElement>('canvas.qr');
    const d = c?.getContext('2d')?.getImageData(0, 0, c.width, c.height).data;
    return !!d && d.some((v, i) => i % 4 === 0 && v < 128);
  });
  const img = await p.evaluate(() => {
    const c = document.querySelector<HTMLCanvasElement>('canvas.qr')!;
    const d = c.getContext('2d')!.getImageData(0, 0, c.width, c.height);
    return { w: d.width, h: d.height, data: Array.from(d.data) };
  });
  const code = jsQR(Uint8ClampedArray.from(img.data), img.w, img.h);
  expect(code).not.toBeNull();
  lastQr = img;
  return JSON.parse(code!.data);
}
let lastQr: { w: number; h: number; data: number[] } | null = null;

// The last decoded QR as a y4m clip for chromium's fake camera: the code in
// the middle of a white 640x480 frame, grey chroma.
function writeY4m(path: string, qr: { w: number; h: number; data: number[] }) {
  const W = 640;
  const H = 480;
  const y = Buffer.alloc(W * H, 235);
  const x0 = (W - qr.w) >> 1;
  const y0 = (H - qr.h) >> 1;
  for (let r = 0; r < qr.h; r++)
    for (let c = 0; c < qr.w; c++) {
      const i = (r * qr.w + c) * 4;
      const luma = 0.299 * qr.data[i]! + 0.587 * qr.data[i + 1]! + 0.114 * qr.data[i + 2]!;
      y[(y0 + r) * W + x0 + c] = Math.round(16 + (luma * 219) / 255);
    }
  const chroma = Buffer.alloc((W / 2) * (H / 2) * 2, 128);
  const frame = Buffer.concat([Buffer.from('FRAME\n'), y, chroma]);
  writeFileSync(path, Buffer.concat([Buffer.from(`YUV4MPEG2 W${W} H${H} F10:1 Ip A1:1 C420jpeg\n`), frame, frame]));
}

type Payload = { relay: string; uid: string; tok: string; sec: string };
async function typePairing(p: Page, payload: Payload, label: string) {
  await button(p, 'pair').click();
  await p.getByLabel('relay url').fill(payload.relay);
  await p.getByLabel('user id (shown on the other device)').fill(payload.uid);
  // Capitals, a hyphen and a double blank all give the same token.
  const groups = [...payload.tok.split('-'), ...payload.sec.split('-')].map((g) => g.toUpperCase());
  await p.getByLabel('pairing words').fill(`${groups[0]} ${groups[1]}-${groups[2]}  ${groups.slice(3).join(' ')}`);
  await p.getByLabel('label for this device').fill(label);
  await button(p, 'join').click();
}

describe('set-up', () => {
  it('a new phrase on a single-user relay claims it; sync turns on', async () => {
    const r = await relay('single_user');
    const a = await device('setup-a');
    const p = a.page;
    await button(p, 'generate').click();
    await p.getByText('your recovery phrase. write it down before continuing.').waitFor();
    const phrase = (await p.locator('.copyable').textContent())!.trim();
    expect(phrase.split(' ')).toHaveLength(24);
    await p.locator('.copyable').click();
    await expect.poll(() => p.locator('.toast').textContent(), SLOW).toBe('phrase copied');
    const copied = (await a.harness.calls()).filter((c) => c.op === 'clipboard.write_secret');
    expect(copied).toEqual([{ op: 'clipboard.write_secret', args: { text: phrase } }]);
    await button(p, 'next').click();
    await chooseSelfHost(p, r.url, 'laptop');
    await p.getByText('connected. turn sync on.').waitFor();
    expect(await p.evaluate(() => document.body.dataset.joined)).toBe('1');
    await button(p, 'turn on').click();
    await p.getByTestId('relay-url').waitFor();
    expect(await p.getByTestId('relay-url').textContent()).toBe(r.url);
    const s = await status(a);
    expect([s.configured, s.enabled, s.relay_url]).toEqual([true, true, r.url]);
    await expect.poll(() => pillState(p), { timeout: 20000 }).toMatch(/^(syncing|synced)$/);
  }, 60000);

  it('an existing phrase on a multi-user relay: 24 words, unknown account and another key mapped, then a new account', async () => {
    const r = await relay('multi_user');
    const a = await device('setup-b');
    const p = a.page;
    const phrase = (await invoke(a.harness, 'sync_generate_phrase')) as string;
    await button(p, 'restore').click();
    await p.getByLabel('recovery phrase', { exact: true }).fill(phrase.split(' ').slice(1).join('  '));
    await button(p, 'next').click();
    expect(await alertText(p)).toBe('phrase must be 24 words');
    await p.getByLabel('recovery phrase', { exact: true }).fill(`  ${phrase.split(' ').join('   ')}\n`);
    await button(p, 'next').click();
    await chooseSelfHost(p, r.url, 'desk');
    await expect.poll(() => alertText(p), SLOW).toBe('no account matches this phrase. check the words, or set up a new account instead.');
    await r.control('POST', 'fault', {
      match: { method: 'POST', path: 'devices/recover' },
      action: { status: 409, body: JSON.stringify({ error: { code: 'pubkey_mismatch', message: 'another key' } }) },
    });
    await button(p, 'connect').click();
    await expect.poll(() => alertText(p), SLOW).toBe('a different account owns this relay. check the phrase or relay url.');
    // The fields stayed; a fresh phrase creates the account instead.
    expect(await p.getByLabel('relay url').inputValue()).toBe(r.url);
    await button(p, 'back').click();
    await p.getByRole('radio', { name: 'generate new' }).click();
    await p.getByText('your recovery phrase. write it down before continuing.').waitFor();
    const shown = () => p.locator('.copyable').textContent().then((t) => t!.trim());
    await expect.poll(shown, SLOW).toMatch(/^(\S+ ){23}\S+$/);
    expect(await shown()).not.toBe(phrase);
    await button(p, 'next').click();
    await chooseSelfHost(p, r.url, 'desk');
    await p.getByText('connected. turn sync on.').waitFor();
    expect(await p.evaluate(() => document.body.dataset.joined)).toBeUndefined();
    await button(p, 'turn on').click();
    await p.getByTestId('relay-url').waitFor();
    expect((await status(a)).enabled).toBe(true);
  }, 60000);
});

describe('pairing', () => {
  let r: Relay;
  let a: Device;
  let b: Device;
  beforeAll(async () => {
    r = await relay('single_user');
    a = await device('pair-a');
    b = await device('pair-b');
    await enrolled(a, r, 'laptop');
  });

  it('cancel returns to the start and shows no error', async () => {
    await a.page.getByRole('tab', { name: 'devices' }).click();
    await button(a.page, 'start').click();
    await a.page.getByRole('img', { name: 'pairing qr code' }).waitFor();
    await button(a.page, 'cancel').click();
    await expect.poll(() => button(a.page, 'start').isEnabled(), SLOW).toBe(true);
    await a.page.waitForTimeout(2000);
    expect(await a.page.getByRole('img', { name: 'pairing qr code' }).count()).toBe(0);
    expect(await a.page.locator('.callout[role=alert]').count()).toBe(0);
  });

  it('an expired code ends the wait on the existing device and is mapped on the new one', async () => {
    await button(a.page, 'start').click();
    const payload = await decodeQr(a.page);
    await r.control('POST', 'clock', { advance_ms: 901_000 });
    await expect.poll(() => alertText(a.page), { timeout: 20000 }).toBe('this pair code expired. start over with a fresh code.');
    await typePairing(b.page, payload, 'phone');
    await expect.poll(() => alertText(b.page), SLOW).toBe('this pair code is unknown or expired. on the existing device, hit "add device" to get a fresh code.');
    // The typed fields stay for a retry.
    expect(await b.page.getByLabel('user id (shown on the other device)').inputValue()).toBe(payload.uid);
    await button(a.page, 'cancel').click();
    await button(b.page, 'cancel').click();
  }, 60000);

  it('a code another device already used is refused with its code and told as before', async () => {
    await button(a.page, 'start').click();
    const payload = await decodeQr(a.page);
    const qrPayload = JSON.stringify(payload);
    await invoke(b.harness, 'pair_new_join', { qrPayload });
    // The existing device hears of the join in its own time and then shows
    // the code; its cancel is clicked once the view stands.
    await a.page.getByTestId('short-code').waitFor({ timeout: 20000 });
    const refused = await b.page.evaluate(async (qrPayload) => {
      try {
        const bridge = (window as unknown as { __QUORVEL__: { invoke(cmd: string, args: unknown): Promise<unknown> } }).__QUORVEL__;
        await bridge.invoke('pair_new_join', { qrPayload });
        return null;
      } catch (e) {
        return { text: String(e), message: (e as Error).message, code: (e as { code?: unknown }).code };
      }
    }, qrPayload);
    const text = 'relay returned 409 pair_token_consumed: ephemeral_pub already deposited';
    expect(refused).toEqual({ text, message: text, code: 'pair_token_consumed' });
    await typePairing(b.page, payload, 'phone');
    await expect.poll(() => alertText(b.page), SLOW).toBe('this pair code was already used. on the existing device, hit "add device" again to get a fresh code.');
    await button(b.page, 'cancel').click();
    await button(a.page, 'cancel').click();
    await expect.poll(() => button(a.page, 'start').isEnabled(), SLOW).toBe(true);
  }, 60000);

  it('the new device joins by the QR payload; both show one code; it gets the account', async () => {
    await button(a.page, 'start').click();
    const payload = await decodeQr(a.page);
    const sa = await status(a);
    expect(payload.relay).toBe(r.url);
    expect(payload.uid).toBe(sa.user_id);
    await a.page.getByLabel('label for the new device (optional)').fill('phone');
    await typePairing(b.page, payload, 'phone');
    const codeB = b.page.getByTestId('short-code');
    await codeB.waitFor();
    const codeA = a.page.getByTestId('short-code');
    await codeA.waitFor({ timeout: 20000 });
    expect(await codeA.textContent()).toMatch(/^\d{6}$/);
    expect(await codeA.textContent()).toBe(await codeB.textContent());
    await button(b.page, 'codes match').click();
    await b.page.getByText('waiting for the other device to add you…').waitFor();
    await button(a.page, 'codes match').click();
    await b.page.getByText('paired. this device now syncs with the others.').waitFor({ timeout: 20000 });
    expect(await b.page.evaluate(() => document.body.dataset.joined)).toBe('1');
    const sb = await status(b);
    expect([sb.configured, sb.user_id]).toEqual([true, sa.user_id]);
    const list = a.page.getByRole('list', { name: 'devices' });
    await expect.poll(() => list.locator('.device-label').allTextContents(), SLOW).toEqual(expect.arrayContaining(['laptop', 'phone']));
    // With the sync engine, a page written on the existing device reaches the new one.
    const today = (await invoke(a.harness, 'get_or_create_today')) as { page: { id: string } };
    await invoke(a.harness, 'save_page_content', {
      pageId: today.page.id,
      contentJson: JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'lanternfish crossing' }] }] }),
    });
    await expect
      .poll(async () => ((await invoke(b.harness, 'search_pages', { query: 'lanternfish' })) as unknown[]).length, { timeout: 60000, interval: 1000 })
      .toBeGreaterThan(0);
  }, 120000);

  it('another new device scans the QR with its camera and joins', async () => {
    await a.page.getByRole('tab', { name: 'devices' }).click();
    await button(a.page, 'start').click();
    const payload = await decodeQr(a.page);
    const clip = join(root, 'qr.y4m');
    writeY4m(clip, lastQr!);
    const camera = await launchChromium(['--use-fake-device-for-media-stream', `--use-file-for-fake-video-capture=${clip}`]);
    browsers.push(camera);
    const c = await device('pair-c', camera);
    await a.page.getByLabel('label for the new device (optional)').fill('tablet');
    await button(c.page, 'pair').click();
    await c.page.getByRole('radio', { name: 'scan qr' }).click();
    await c.page.getByText('the camera reads a qr code from your other device only. nothing is stored or sent. your device will ask permission next.').waitFor();
    await button(c.page, 'start camera').click();
    const codeC = c.page.getByTestId('short-code');
    await codeC.waitFor({ timeout: 20000 });
    const codeA = a.page.getByTestId('short-code');
    await codeA.waitFor({ timeout: 20000 });
    expect(await codeA.textContent()).toBe(await codeC.textContent());
    await button(c.page, 'codes match').click();
    await button(a.page, 'codes match').click();
    await c.page.getByText('paired. this device now syncs with the others.').waitFor({ timeout: 20000 });
    expect((await status(c)).user_id).toBe(payload.uid);
    await expect.poll(() => a.page.locator('li.device .device-label').allTextContents(), SLOW).toEqual(expect.arrayContaining(['tablet']));
  }, 90000);

  it('revoking removes the device from the list; its pill says revoked', async () => {
    const row = a.page.locator('li.device', { hasText: 'phone' });
    await row.getByRole('button', { name: 'revoke' }).click();
    const dialog = a.page.getByRole('dialog', { name: 'revoke "phone"' });
    await dialog.getByText('it will stop syncing.').waitFor();
    await dialog.getByRole('button', { name: 'revoke' }).click();
    await expect.poll(() => a.page.locator('li.device .device-label').allTextContents(), { timeout: 15000 }).toEqual(['laptop', 'tablet']);
    // The revoked device hears it on its next tick, which a save brings on.
    const today = (await invoke(b.harness, 'get_or_create_today')) as { page: { id: string } };
    await invoke(b.harness, 'save_page_content', { pageId: today.page.id, contentJson: JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: 'after' }] }] }) });
    await expect.poll(() => b.page.locator('.sync-pill').getAttribute('data-state'), { timeout: 45000, interval: 500 }).toBe('revoked');
    expect(await b.page.locator('.sync-pill').getAttribute('title')).toBe('this device was revoked — tap to pair again');
  }, 60000);
});

describe('the pill', () => {
  it('goes full on a 413 and offline on another failure; a click lists the errors', async () => {
    const r = await relay('single_user');
    // The pill follows the worker's own retries, which a short tick brings on sooner.
    const a = await device('pill-a', browser, ['--sync-tick-ms', '1000']);
    await invoke(a.harness, 'set_setting', { key: 'sync_save_debounce_ms', value: '0' });
    await enrolled(a, r, 'laptop');
    const pill = a.page.locator('.sync-pill');
    await expect.poll(() => pillState(a.page), { timeout: 20000 }).toMatch(/^(syncing|synced)$/);
    const today = (await invoke(a.harness, 'get_or_create_today')) as { page: { id: string } };
    const save = (text: string) =>
      invoke(a.harness, 'save_page_content', {
        pageId: today.page.id,
        contentJson: JSON.stringify({ type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text }] }] }),
      });
    await r.control('POST', 'fault', {
      match: { method: 'POST', path: '/ops$' },
      times: 0,
      action: { status: 413, body: JSON.stringify({ error: { code: 'payload_too_large', message: 'too big' } }) },
    });
    await save('one');
    await expect.poll(() => pill.getAttribute('data-state'), { timeout: 30000 }).toBe('full');
    expect(await pill.getAttribute('title')).toBe('storage full — delete data or upgrade your relay');
    await pill.click();
    const list = a.page.getByRole('dialog', { name: 'recent sync errors' });
    await list.waitFor();
    await expect.poll(() => list.locator('.row').count(), SLOW).toBeGreaterThan(0);
    await a.page.getByRole('button', { name: 'close error history' }).click();
    expect(await list.count()).toBe(0);
    // Once the relay takes the writing again the pill says so; the next
    // failure of another kind is no storage trouble.
    await r.control('DELETE', 'faults');
    await expect.poll(() => pill.getAttribute('data-state'), { timeout: 40000, interval: 250 }).toBe('synced');
    await r.control('POST', 'fault', {
      match: { method: 'POST', path: '/ops$' },
      times: 0,
      action: { status: 500, body: JSON.stringify({ error: { code: 'internal', message: 'down' } }) },
    });
    await save('two');
    await expect.poll(() => pill.getAttribute('data-state'), { timeout: 30000 }).toBe('offline');
    expect(await pill.getAttribute('title')).toMatch(/^sync error: .*500/);
  }, 120000);
});

describe('the typed pairing form', () => {
  const UID = '0b6c2f4e-9a1d-4c3b-8e7f-112233445566';
  const WORDS = '9f1c2b7e 4d3a 4b8e 9a61 27c5e0d4f8b3 5e0c91aa 07d2f4b6 c81e3a90 2b6d7f15';
  const inView = (l: Locator) =>
    l.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;
    });

  it('offers join once the fields can be valid, tells a problem beside its field and brings a refusal into view', async () => {
    const d = await device('pair-form');
    const p = d.page;
    await p.setViewportSize({ width: 1000, height: 420 });
    await button(p, 'pair').click();
    const relayField = p.getByLabel('relay url');
    const uid = p.getByLabel('user id (shown on the other device)');
    const words = p.getByLabel('pairing words');
    await relayField.waitFor();
    expect(await button(p, 'join').isDisabled()).toBe(true);
    // placeholders that show a form, not a value one could take for typed
    expect(await relayField.getAttribute('placeholder')).toBe('https://…');
    expect(await words.getAttribute('placeholder')).toBe('xxxxxxxx xxxx xxxx xxxx xxxxxxxxxxxx xxxxxxxx xxxxxxxx xxxxxxxx xxxxxxxx');

    await uid.fill('0b6c2f4e');
    await uid.blur();
    const uidError = p.locator('#join-userId-error');
    await expect.poll(() => uidError.textContent()).toBe('the user id is five groups of letters and digits, as the other device shows it.');
    expect(await uid.getAttribute('aria-invalid')).toBe('true');
    expect(await button(p, 'join').isDisabled()).toBe(true);
    await uid.fill(UID);
    await expect.poll(() => uidError.count()).toBe(0);

    // nothing answers on this port: the refusal is the relay's field's
    await relayField.fill('http://127.0.0.1:9');
    await words.fill(WORDS);
    await expect.poll(() => button(p, 'join').isEnabled()).toBe(true);
    await p.evaluate(() => window.scrollTo(0, 0));
    await button(p, 'join').click();
    const relayError = p.locator('#join-relay-error');
    await expect.poll(() => relayError.textContent(), { timeout: 20000 }).toBe(
      'the relay did not answer. check the address, and that the other device syncs with it.',
    );
    await expect.poll(() => inView(relayError)).toBe(true);
    expect(await relayError.textContent()).not.toMatch(/transport|uuid/);
    expect(await p.locator('.callout[role=alert]').count()).toBe(0);
    // typing in the field takes the refusal away
    await relayField.fill('http://127.0.0.1:10');
    await expect.poll(() => relayError.count()).toBe(0);
  }, 60000);
});
