import { beforeEach, describe, expect, it, vi } from 'vitest';
import { codedFailure as coded } from '../../shell/testing';

const names = vi.hoisted(() => [
  'pair_existing_confirm',
  'pair_existing_fetch_sas',
  'pair_existing_start',
  'pair_new_complete',
  'pair_new_join',
  'sync_delete_account',
  'sync_force_pull',
  'sync_generate_phrase',
  'sync_init',
  'sync_list_devices',
  'sync_recover',
  'sync_relay_health',
  'sync_reset',
  'sync_self_enroll',
  'sync_set_enabled',
  'sync_status',
] as const);
const cmd = vi.hoisted(() => ({}) as Record<string, ReturnType<typeof vi.fn>>);
vi.mock('../../shell/commands', () => {
  for (const n of names) cmd[n] = vi.fn();
  return cmd;
});
const copied = vi.hoisted(() => [] as [string, boolean][]);
vi.mock('./copy', () => ({ copyText: async (t: string, secret: boolean) => (copied.push([t, secret]), true) }));

const joined = vi.hoisted(() => ({ count: 0 }));
vi.mock('./joined', () => ({ announceSyncJoined: () => (joined.count += 1) }));

import { phoneScreen } from '../../phone/sync/rules';
import { desktopScreen } from './desktop';
import { DEVICE_LIMIT_TEXT } from './failures';
import { SyncFlow } from './flow.svelte';
import { WAIT_EXPIRED_TEXT } from './logic';

const PHRASE = Array.from({ length: 24 }, (_, i) => `w${i}`).join(' ');
const status = (over: object = {}) => ({ configured: true, enabled: false, revoked: false, user_id: 'u', device_id: 'd', relay_url: 'x', ...over });

let refreshed = 0;
function flow(): SyncFlow {
  const f = new SyncFlow(phoneScreen(() => (refreshed += 1)));
  f.resetSetup();
  return f;
}
// which commands were called (in the list's order)
const called = () => names.flatMap((n) => cmd[n]!.mock.calls.map(() => n));

beforeEach(() => {
  for (const n of names) cmd[n]!.mockReset();
  cmd.sync_status!.mockResolvedValue(status());
  cmd.sync_list_devices!.mockResolvedValue([]);
  refreshed = 0;
  joined.count = 0;
  copied.length = 0;
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('connecting', () => {
  it.each([
    ['a single-user relay, new phrase', { mode: 'single_user' }, 'generate', 'sync_self_enroll', 1],
    ['no mode at all, typed phrase', null, 'existing', 'sync_self_enroll', 1],
    ['a multi-user relay, new phrase', { mode: 'multi_user' }, 'generate', 'sync_init', 0],
    ['a multi-user relay, typed phrase', { mode: 'multi_user' }, 'existing', 'sync_recover', 1],
  ] as const)('%s enrols with %s', async (_n, health, mode, enrol, refreshes) => {
    const f = flow();
    Object.assign(f, { mode, generated: PHRASE, typed: `  ${PHRASE.toUpperCase()}  `, relay: 'self', relayUrl: ' http://127.0.0.1:9 ' });
    cmd.sync_relay_health!.mockResolvedValue(health);
    cmd[enrol]!.mockResolvedValue({});
    await f.connect();
    expect(cmd[enrol]).toHaveBeenCalledWith(PHRASE, 'http://127.0.0.1:9', 'this device');
    expect([f.step, f.generated, f.typed, f.setupError, f.working, refreshed]).toEqual(['done', '', '', '', false, refreshes]);
  });

  it('a refusal shows its mapped text and keeps the step', async () => {
    const f = flow();
    Object.assign(f, { generated: PHRASE, relay: 'self', relayUrl: 'http://127.0.0.1:9', step: 'relay' });
    cmd.sync_relay_health!.mockRejectedValue(coded('relay url must use https:// (plain http:// is allowed only for localhost)', 'bad_relay_url'));
    await f.connect();
    expect([f.step, f.setupError]).toEqual(['relay', 'relay url must use https:// (plain http:// is allowed only for localhost)']);
  });

  it('answers after the screen was left change nothing', async () => {
    const f = flow();
    Object.assign(f, { generated: PHRASE, relay: 'self', relayUrl: 'http://127.0.0.1:9', step: 'relay' });
    let answer: (v: unknown) => void = () => {};
    cmd.sync_relay_health!.mockReturnValue(new Promise((r) => (answer = r)));
    const done = f.connect();
    f.setupLeft = true;
    answer({ mode: 'single_user' });
    await done;
    expect(cmd.sync_self_enroll).not.toHaveBeenCalled();
    expect(f.step).toBe('relay');
  });

  it('turning on a recovered device pulls without waiting for it', async () => {
    const f = flow();
    Object.assign(f, { mode: 'existing', step: 'done' });
    cmd.sync_set_enabled!.mockResolvedValue(null);
    cmd.sync_force_pull!.mockReturnValue(new Promise(() => {}));
    expect(await f.turnOn()).toBe(true);
    expect(called()).toEqual(['sync_force_pull', 'sync_list_devices', 'sync_set_enabled', 'sync_status']);
  });

  it('copies the phrase as a secret', async () => {
    const f = flow();
    f.generated = PHRASE;
    await f.copyPhrase();
    expect(copied).toEqual([[PHRASE, true]]);
  });
});

describe('the account', () => {
  it('a refused deletion answers that the sheet opens again with its note; nothing changes here', async () => {
    const f = flow();
    cmd.sync_delete_account!.mockRejectedValueOnce('relay returned 503');
    expect(await f.deleteAccount()).toBe(true);
    expect([f.deleteFailed, f.status?.configured]).toEqual([true, true]);
    cmd.sync_delete_account!.mockResolvedValueOnce(null);
    cmd.sync_status!.mockResolvedValue(status({ configured: false, user_id: null }));
    f.phase = 'done';
    expect(await f.deleteAccount()).toBe(false);
    expect([f.status?.configured, f.phase]).toEqual([false, 'waiting']);
  });

  it('a second deletion while one runs does nothing', async () => {
    const f = flow();
    cmd.sync_delete_account!.mockReturnValue(new Promise(() => {}));
    void f.deleteAccount();
    expect(await f.deleteAccount()).toBe(false);
    expect(cmd.sync_delete_account).toHaveBeenCalledTimes(1);
  });
});

describe('pairing', () => {
  it('shows the token and secret groups as words, then the code from the poll', async () => {
    const f = flow();
    f.resetPairing();
    const tok = '9f1c2b7e-4d3a-4b8e-9a61-27c5e0d4f8b3';
    cmd.pair_existing_start!.mockResolvedValue({ pair_token: tok, qr_payload: JSON.stringify({ tok, sec: '5e0c91aa-07d2f4b6' }) });
    cmd.pair_existing_fetch_sas!.mockRejectedValueOnce(coded('pair_ephemeral timed out: x', 'pair_timed_out')).mockResolvedValueOnce({ sas: '123456', ephemeral_pub_b64: 'k' });
    await f.startCode();
    expect(f.words).toBe('9f1c2b7e 4d3a 4b8e 9a61 27c5e0d4f8b3 5e0c91aa 07d2f4b6');
    expect(cmd.pair_existing_start).toHaveBeenCalledWith(900);
    expect(cmd.pair_existing_fetch_sas).toHaveBeenCalledWith(tok, 5);
    expect([f.phase, f.sas]).toEqual(['verify', '123456']);
    f.otherName = '  ';
    cmd.pair_existing_confirm!.mockResolvedValue(null);
    await f.confirmShow();
    expect(cmd.pair_existing_confirm).toHaveBeenCalledWith({ pairToken: tok, ephemeralPubB64: 'k', newDeviceLabel: 'another device' });
    expect([f.phase, f.finished]).toEqual(['done', 'show']);
  });

  it('joining refreshes the open page once done', async () => {
    const f = flow();
    f.resetPairing();
    cmd.pair_new_join!.mockResolvedValue({ sas: '654321' });
    await f.join('{"tok":"t"}');
    expect([f.phase, f.sas]).toEqual(['verify', '654321']);
    cmd.pair_new_complete!.mockRejectedValueOnce(coded('relay returned 409 pair_token_state_invalid: no wrapped bundle deposited', 'pair_token_state_invalid'));
    await f.confirmJoin();
    expect([f.phase, f.pairError, refreshed]).toEqual(['waiting', 'the other device did not finish. start over with a fresh code.', 0]);
    cmd.pair_new_complete!.mockResolvedValueOnce({});
    await f.confirmJoin();
    expect(cmd.pair_new_complete).toHaveBeenLastCalledWith('{"tok":"t"}', 'this device', 120);
    expect([f.phase, f.finished, refreshed]).toEqual(['done', 'join', 1]);
  });
});

// The same transitions on both screens; only the words and the waits differ.
const unread: unknown[] = [];
const screens = {
  phone: () => new SyncFlow(phoneScreen(() => (refreshed += 1))),
  desktop: () => new SyncFlow(desktopScreen((e) => unread.push(e))),
};
const refreshes = { phone: () => refreshed, desktop: () => joined.count };
type Name = keyof typeof screens;
const TOK = '9f1c2b7e-4d3a-4b8e-9a61-27c5e0d4f8b3';

describe('the flow on each screen', () => {
  it.each([
    ['phone', 'that code has already been used. get a fresh one on the other device.'],
    ['desktop', 'this pair code was already used. on the existing device, hit "add device" again to get a fresh code.'],
  ] as [Name, string][])('%s: a refused join goes back to the code with its words', async (name, text) => {
    const f = screens[name]();
    f.resetPairing();
    const refusal = coded('relay returned 409 pair_token_consumed: x', 'pair_token_consumed');
    cmd.pair_new_join!.mockRejectedValue(refusal);
    await f.join('{"tok":"t"}');
    expect([f.phase, f.out, f.pairError, f.pairFailure]).toEqual(['waiting', null, text, refusal]);
  });

  it.each(['phone', 'desktop'] as Name[])('%s: a full account refuses the completion with the limit', async (name) => {
    const f = screens[name]();
    f.resetPairing();
    f.payload = '{}';
    cmd.pair_new_complete!.mockRejectedValue(coded('relay returned 403 device_limit_reached: x', 'device_limit_reached'));
    await f.confirmJoin();
    expect([f.phase, f.pairError, refreshes[name]()]).toEqual(['waiting', DEVICE_LIMIT_TEXT, 0]);
  });

  it.each([
    ['phone', 'that code is unknown or expired. get a fresh one on the other device.'],
    ['desktop', WAIT_EXPIRED_TEXT],
  ] as [Name, string][])('%s: an expired code ends the wait with its words', async (name, text) => {
    const f = screens[name]();
    f.resetPairing();
    cmd.pair_existing_start!.mockResolvedValue({ pair_token: TOK, qr_payload: '{}' });
    cmd.pair_existing_fetch_sas!.mockRejectedValue(coded('relay returned 410 pair_token_expired: pairing session expired', 'pair_token_expired'));
    await f.startCode();
    expect([f.phase, f.pairError, f.payload]).toEqual(['waiting', text, '{}']);
  });

  it.each([
    ['phone', 'w'],
    ['desktop', 'W'],
  ] as [Name, string][])('%s: a typed phrase enrols as the screen reads it', async (name, first) => {
    const f = screens[name]();
    f.resetSetup();
    Object.assign(f, { mode: 'existing', typed: `  ${PHRASE.toUpperCase()}  `, relay: 'self', relayUrl: 'http://127.0.0.1:9' });
    f.next();
    expect([f.step, f.setupError]).toEqual(['relay', '']);
    cmd.sync_relay_health!.mockResolvedValue({ mode: 'multi_user' });
    cmd.sync_recover!.mockResolvedValue({});
    await f.connect();
    const phrase = cmd.sync_recover!.mock.calls[0]![0] as string;
    expect([phrase.split(' ').length, phrase[0], f.step, refreshes[name]()]).toEqual([24, first, 'done', 1]);
  });

  it.each([
    ['phone', 'phrase must be 24 words'],
    ['desktop', 'phrase must be 24 words'],
  ] as [Name, string][])('%s: a short phrase keeps the phrase step', (name, text) => {
    const f = screens[name]();
    f.resetSetup();
    Object.assign(f, { mode: 'existing', typed: 'one two' });
    f.next();
    expect([f.step, f.setupError]).toEqual(['phrase', text]);
  });

  it.each([
    ['phone', 'could not make a phrase. try again.', 'phrase'],
    ['desktop', 'relay returned 503', 'idle'],
  ] as [Name, string, string][])('%s: a phrase that could not be made is told', async (name, text, step) => {
    const f = screens[name]();
    f.resetSetup(name === 'phone' ? 'phrase' : 'idle');
    cmd.sync_generate_phrase!.mockRejectedValue('relay returned 503');
    await f.makePhrase();
    expect([f.step, f.setupError, f.working]).toEqual([step, text, false]);
    cmd.sync_generate_phrase!.mockResolvedValue(PHRASE);
    await f.makePhrase();
    expect([f.step, f.generated]).toEqual(['phrase', PHRASE]);
  });

  it.each([
    ['phone', 1],
    ['desktop', 2],
  ] as [Name, number][])('%s: turning a recovered device on pulls, the desktop waiting for it', async (name, reads) => {
    const f = screens[name]();
    f.resetSetup();
    Object.assign(f, { mode: 'existing', step: 'done' });
    cmd.sync_set_enabled!.mockResolvedValue(null);
    cmd.sync_force_pull!.mockResolvedValue(null);
    expect(await f.turnOn()).toBe(true);
    expect([cmd.sync_force_pull!.mock.calls.length, cmd.sync_status!.mock.calls.length, f.step]).toEqual([1, reads, 'idle']);
  });

  it.each(['phone', 'desktop'] as Name[])('%s: a pairing opened again drops the answers of the one before', async (name) => {
    const f = screens[name]();
    f.resetPairing();
    let answer: (v: unknown) => void = () => {};
    cmd.pair_new_join!.mockReturnValueOnce(new Promise((r) => (answer = r)));
    const first = f.join('{"tok":"old"}');
    f.resetPairing();
    answer({ sas: '111111' });
    await first;
    expect([f.phase, f.sas, f.out]).toEqual(['waiting', '', null]);
  });

  it.each(['phone', 'desktop'] as Name[])('%s: a join completed after leaving reads the status again', async (name) => {
    const f = screens[name]();
    f.resetPairing();
    let answer: (v: unknown) => void = () => {};
    cmd.pair_new_complete!.mockReturnValueOnce(new Promise((r) => (answer = r)));
    const done = f.confirmJoin();
    f.leavePairing();
    answer({});
    await done;
    await Promise.resolve();
    expect([f.finished, refreshes[name](), cmd.sync_status!.mock.calls.length]).toEqual([null, 0, 1]);
  });

  it('the desktop keeps the status it had when it cannot read it', async () => {
    const f = screens.desktop();
    await f.load();
    cmd.sync_status!.mockRejectedValueOnce('database locked');
    await f.load();
    expect([f.status?.configured, unread, cmd.sync_list_devices!.mock.calls.length]).toEqual([true, ['database locked'], 0]);
  });
});
