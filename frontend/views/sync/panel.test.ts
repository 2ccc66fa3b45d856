import { beforeEach, describe, expect, it, vi } from 'vitest';
import { codedFailure as coded } from '../../shell/testing';

const names = vi.hoisted(() => ['pair_new_join', 'pair_new_complete', 'sync_status', 'sync_switch_relay', 'get_setting'] as const);
const cmd = vi.hoisted(() => ({}) as Record<string, ReturnType<typeof vi.fn>>);
vi.mock('../../shell/commands', () => {
  for (const n of names) cmd[n] = vi.fn();
  return cmd;
});
vi.mock('./joined', () => ({ announceSyncJoined: () => {} }));

import { SyncPanel } from './panel.svelte';
import { URL_SCHEME_TEXT, USER_ID_FORM_TEXT } from './logic';

const TOK = '9f1c2b7e-4d3a-4b8e-9a61-27c5e0d4f8b3';
const UID = '11111111-2222-4333-8444-555555555555';
const WORDS = `${TOK.split('-').join(' ')} 5e0c91aa 07d2f4b6 0a0b0c0d 01020304`;

beforeEach(() => {
  for (const f of Object.values(cmd)) f.mockReset();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

function joining(): SyncPanel {
  const p = new SyncPanel();
  p.startJoining();
  Object.assign(p, { typedRelay: 'https://relay.example.net', typedUserId: UID, typedWords: WORDS });
  return p;
}

describe('a refused join', () => {
  it.each([
    ['typed: beside its field, not in the callout', false, { field: 'userId', text: USER_ID_FORM_TEXT }, ''],
    ['scanned: in the callout', true, null, USER_ID_FORM_TEXT],
  ] as const)('%s', async (_n, scanned, refusal, callout) => {
    const p = joining();
    cmd.pair_new_join!.mockRejectedValue(coded('user_id not a uuid: x', 'bad_user_id'));
    await p.join(scanned ? '{}' : undefined);
    expect([p.pairing, p.joinRefusal, p.shownError]).toEqual(['new_input', refusal, callout]);
  });

  it('a full account says so in the callout once the codes matched', async () => {
    const p = joining();
    cmd.pair_new_join!.mockResolvedValue({ sas: '123456' });
    await p.join();
    expect(p.pairing).toBe('new_sas');
    cmd.pair_new_complete!.mockRejectedValue(coded('relay returned 403 device_limit_reached: x', 'device_limit_reached'));
    await p.newCodesMatch();
    expect([p.pairing, p.deviceLimit]).toEqual(['new_input', true]);
  });
});

describe('the switch-relay dialog', () => {
  it('asks again for an address without a scheme, then confirms before switching', async () => {
    const p = new SyncPanel();
    p.dialog = { kind: 'switch-relay-input', url: ' relay.example.net ', error: '' };
    await p.confirmDialog();
    expect(p.dialog).toEqual({ kind: 'switch-relay-input', url: ' relay.example.net ', error: URL_SCHEME_TEXT });
    p.dialog = { kind: 'switch-relay-input', url: ' https://relay.example.net ', error: '' };
    await p.confirmDialog();
    expect(p.dialog).toEqual({ kind: 'switch-relay-confirm', url: 'https://relay.example.net', error: '' });
    expect(cmd.sync_switch_relay).not.toHaveBeenCalled();
    cmd.sync_switch_relay!.mockRejectedValue('relay returned 503');
    await p.confirmDialog();
    expect([p.dialog?.error, p.busy]).toEqual(['relay returned 503', false]);
  });
});
