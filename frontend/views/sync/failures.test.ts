import { describe, expect, it } from 'vitest';
import { pairingErrorText, PAIR_FAILURES, pollForCode, setupErrorText, SETUP_FAILURES } from '../../phone/sync/rules';
import { failureSays } from './failures';
import { completeError, connectErrorText, emailErrorText, isStorageFull, joinError } from './logic';

import { codedFailure as coded } from '../../shell/testing';

// What each screen showed for a refusal before the codes came, one row per
// relay code, by the text the relay call answers. Absent: the text shown as
// it came.
interface Shown {
  connect?: string;
  join?: string;
  complete?: string;
  deviceLimit?: boolean;
  setup: string;
  pairing: string;
  full?: boolean;
}
const MISMATCH = 'a different account owns this relay. check the phrase or relay url.';
const NO_ACCOUNT = 'no account matches this phrase. check the words, or set up a new account instead.';
const LIMIT =
  'this account already holds as many devices as its plan allows. revoke one under devices on another device, or upgrade the plan.';
const USED_DESKTOP = 'this pair code was already used. on the existing device, hit "add device" again to get a fresh code.';
const USED_PHONE = 'that code has already been used. get a fresh one on the other device.';
const GONE_DESKTOP = 'this pair code is unknown or expired. on the existing device, hit "add device" to get a fresh code.';
const GONE_PHONE = 'that code is unknown or expired. get a fresh one on the other device.';
const UNFINISHED = 'the other device did not finish. start over with a fresh code.';
const SILENT_PHONE = 'the relay did not answer. check the url, and that this phone is online.';
const PAIR_FAILED = 'pairing did not finish. try again.';

const BEFORE: [string, string, Shown][] = [
  ['pubkey_mismatch', 'relay returned 409 pubkey_mismatch: another key', { connect: MISMATCH, setup: MISMATCH, pairing: PAIR_FAILED }],
  ['user_not_found', 'relay returned 404 user_not_found: no such user', { connect: NO_ACCOUNT, setup: NO_ACCOUNT, pairing: PAIR_FAILED }],
  [
    'user_sign_pub_already_registered',
    'relay returned 409 user_sign_pub_already_registered: taken',
    { setup: 'an account already holds this phrase. choose have a phrase to join it.', pairing: PAIR_FAILED },
  ],
  [
    'relay_already_claimed',
    'relay returned 409 relay_already_claimed: claimed',
    { setup: 'this relay already has an account. use its phrase, or another relay.', pairing: PAIR_FAILED },
  ],
  [
    'device_limit_reached',
    'relay returned 403 device_limit_reached: device limit reached',
    { complete: LIMIT, deviceLimit: true, setup: LIMIT, pairing: LIMIT },
  ],
  [
    'pair_token_consumed',
    'relay returned 409 pair_token_consumed: ephemeral_pub already deposited',
    { join: USED_DESKTOP, setup: SILENT_PHONE, pairing: USED_PHONE },
  ],
  ['pair_token_unknown', 'relay returned 404 pair_token_unknown: unknown pair token', { join: GONE_DESKTOP, setup: SILENT_PHONE, pairing: GONE_PHONE }],
  ['pair_token_expired', 'relay returned 410 pair_token_expired: pairing session expired', { join: GONE_DESKTOP, setup: SILENT_PHONE, pairing: GONE_PHONE }],
  [
    'pair_token_state_invalid',
    'relay returned 409 pair_token_state_invalid: not awaiting',
    { complete: UNFINISHED, setup: SILENT_PHONE, pairing: UNFINISHED },
  ],
  [
    'rate_limited',
    'relay returned 429 rate_limited: slow down',
    { setup: SILENT_PHONE, pairing: 'the relay asked for a pause. wait a minute, then try a fresh code.' },
  ],
  ['quota_exceeded', 'relay returned 413 quota_exceeded: storage quota exceeded', { setup: SILENT_PHONE, pairing: PAIR_FAILED, full: true }],
  ['body_too_large', 'relay returned 413 body_too_large: request body too large', { setup: SILENT_PHONE, pairing: PAIR_FAILED, full: true }],
  ['account_exists', 'relay returned 409 account_exists: exists', { setup: SILENT_PHONE, pairing: PAIR_FAILED }],
];

function shown(e: unknown) {
  const join = joinError(e);
  const complete = completeError(e);
  return {
    connect: connectErrorText(e),
    join: join.text,
    joinField: join.field,
    complete: complete.text,
    deviceLimit: complete.deviceLimit,
    setup: setupErrorText(e),
    pairing: pairingErrorText(e),
    full: isStorageFull(String(e)),
  };
}

describe('the one table of failure texts', () => {
  it.each(BEFORE)('%s: both screens show what they showed before the codes', (code, text, was) => {
    const want = {
      connect: was.connect ?? text,
      join: was.join ?? text,
      joinField: null,
      complete: was.complete ?? text,
      deviceLimit: was.deviceLimit ?? false,
      setup: was.setup,
      pairing: was.pairing,
      full: was.full ?? false,
    };
    expect(shown(coded(text, code))).toEqual(want);
  });

  // The words alone name nothing: the same texts without their codes are
  // shown as they came, or as each screen's plain failure.
  it.each(BEFORE)('%s: the text alone is not read', (_, text, was) => {
    expect(shown(text)).toEqual({
      connect: text,
      join: text,
      joinField: null,
      complete: text,
      deviceLimit: false,
      setup: 'setup did not finish. try again.',
      pairing: PAIR_FAILED,
      full: was.full ?? false,
    });
  });

  // The code decides where the wording no longer says it.
  it.each<[string, (e: unknown) => unknown, unknown]>([
    ['pubkey_mismatch', connectErrorText, MISMATCH],
    ['pubkey_mismatch', setupErrorText, MISMATCH],
    ['user_not_found', connectErrorText, NO_ACCOUNT],
    ['user_not_found', setupErrorText, NO_ACCOUNT],
    ['device_limit_reached', completeError, { text: LIMIT, deviceLimit: true }],
    ['device_limit_reached', pairingErrorText, LIMIT],
    ['pair_token_consumed', joinError, { field: null, text: USED_DESKTOP }],
    ['pair_token_consumed', pairingErrorText, USED_PHONE],
    ['pair_token_expired', joinError, { field: null, text: GONE_DESKTOP }],
    ['pair_token_expired', pairingErrorText, GONE_PHONE],
    ['pair_token_state_invalid', completeError, { text: UNFINISHED, deviceLimit: false }],
    ['rate_limited', pairingErrorText, 'the relay asked for a pause. wait a minute, then try a fresh code.'],
    ['relay_already_claimed', setupErrorText, 'this relay already has an account. use its phrase, or another relay.'],
    ['email_unavailable', emailErrorText, 'email unavailable.'],
  ])('%s alone names the failure (%o)', (code, text, want) => {
    expect(text(coded('refused', code))).toEqual(want);
  });

  it('a coded failure without a row of its own is shown as it came', () => {
    const e = coded('relay returned 409 account_exists: exists', 'account_exists');
    expect(connectErrorText(e)).toBe('relay returned 409 account_exists: exists');
    expect(completeError(e)).toEqual({ text: 'relay returned 409 account_exists: exists', deviceLimit: false });
  });

  it('every failure the phone tells apart has the phone words', () => {
    for (const name of [...SETUP_FAILURES, ...PAIR_FAILURES]) expect(failureSays(name, 'phone')).not.toBe('');
  });

  it("the phone's poll maps a coded refusal that ends it", async () => {
    const out = await pollForCode({
      fetch: () => Promise.reject(coded('relay returned 410 pair_token_expired: pairing session expired', 'pair_token_expired')),
      left: () => false,
      sleep: () => Promise.resolve(),
      rounds: 3,
    });
    expect(out).toEqual({ kind: 'failed', text: GONE_PHONE });
  });
});
