import { beforeEach, describe, expect, it, vi } from 'vitest';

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
vi.mock('../../views/sync/copy', () => ({ copyText: async (t: string, secret: boolean) => (copied.push([t, secret]), true) }));

import { SyncFlow } from './flow.svelte';

const PHRASE = Array.from({ length: 24 }, (_, i) => `w${i}`).join(' ');
const status = (over: object = {}) => ({ configured: true, enabled: false, revoked: false, user_id: 'u', device_id: 'd', relay_url: 'x', ...over });

let refreshed = 0;
function flow(): SyncFlow {
  const f = new SyncFlow({ refreshPage: () => (refreshed += 1) });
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
    cmd.sync_relay_health!.mockRejectedValue('relay url must use https:// (plain http:// is allowed only for localhost)');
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
    f.mode = 'existing';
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
    cmd.pair_existing_fetch_sas!.mockRejectedValueOnce('pair_ephemeral timed out').mockResolvedValueOnce({ sas: '123456', ephemeral_pub_b64: 'k' });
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
    cmd.pair_new_complete!.mockRejectedValueOnce('no wrapped bundle deposited');
    await f.confirmJoin();
    expect([f.phase, f.pairError, refreshed]).toEqual(['waiting', 'the other device did not finish. start over with a fresh code.', 0]);
    cmd.pair_new_complete!.mockResolvedValueOnce({});
    await f.confirmJoin();
    expect(cmd.pair_new_complete).toHaveBeenLastCalledWith('{"tok":"t"}', 'this device', 120);
    expect([f.phase, f.finished, refreshed]).toEqual(['done', 'join', 1]);
  });
});
