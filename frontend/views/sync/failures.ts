// The texts shown for the sync commands' failures: one table for the
// desktop settings and the phone's sync screens. A refusal of the relay
// arrives with the relay's code beside its text; each row names the codes it
// stands for, and the fragments by which a text without a code is known (a
// stored last error, a refusal another one wraps, this device's own
// refusals). Where the two screens word a failure differently, the row
// holds each screen's words; each screen asks for the rows it tells apart,
// in its own order.
import { failureCode } from '../../shell/call';

export type Screen = 'desktop' | 'phone';

export interface FailureRow {
  codes: readonly string[];
  fragments: readonly string[];
  pattern?: RegExp;
  says: string | Readonly<Partial<Record<Screen, string>>>;
}

export const DEVICE_LIMIT_TEXT =
  'this account already holds as many devices as its plan allows. revoke one under devices on another device, or upgrade the plan.';

const row = (codes: readonly string[], fragments: readonly string[], says: FailureRow['says']): FailureRow => ({
  codes,
  fragments,
  says,
});

export const FAILURES = {
  // ---- enrolment ----
  pubkey_mismatch: row(['pubkey_mismatch'], ['pubkey_mismatch'], 'a different account owns this relay. check the phrase or relay url.'),
  user_not_found: row(
    ['user_not_found'],
    ['user_not_found'],
    'no account matches this phrase. check the words, or set up a new account instead.',
  ),
  user_sign_pub_already_registered: row(['user_sign_pub_already_registered'], ['user_sign_pub_already_registered'], {
    phone: 'an account already holds this phrase. choose have a phrase to join it.',
  }),
  relay_already_claimed: row(['relay_already_claimed'], ['relay_already_claimed'], {
    phone: 'this relay already has an account. use its phrase, or another relay.',
  }),
  invalid_phrase: row([], ['invalid bip39 phrase'], { phone: 'one of those words is not in the phrase list. check each one.' }),
  relay_unreachable: row([], ["can't reach", 'relay returned', 'decode healthz', 'timed out', 'timeout', 'error sending request'], {
    phone: 'the relay did not answer. check the url, and that this phone is online.',
  }),
  device_limit_reached: row(['device_limit_reached'], ['device_limit_reached'], DEVICE_LIMIT_TEXT),

  // ---- pairing ----
  pair_token_consumed: row(['pair_token_consumed'], ['pair_token_consumed', 'ephemeral_pub already deposited'], {
    desktop: 'this pair code was already used. on the existing device, hit "add device" again to get a fresh code.',
    phone: 'that code has already been used. get a fresh one on the other device.',
  }),
  pair_token_unknown: row(['pair_token_unknown', 'pair_token_expired'], ['pair_token_unknown', 'expired'], {
    desktop: 'this pair code is unknown or expired. on the existing device, hit "add device" to get a fresh code.',
    phone: 'that code is unknown or expired. get a fresh one on the other device.',
  }),
  pair_token_state_invalid: row(
    ['pair_token_state_invalid'],
    ['no wrapped bundle deposited', 'pair_token_state_invalid'],
    'the other device did not finish. start over with a fresh code.',
  ),
  never_deposited: row([], ['never deposited'], {
    phone: 'the other device did not confirm. press codes match on it, then try a fresh code.',
  }),
  never_ready: row([], ['never ready'], {
    phone: "the other device could not add this one. its screen says why, often the account's device limit.",
  }),
  rate_limited: row(['rate_limited'], ['rate_limited', '429'], {
    phone: 'the relay asked for a pause. wait a minute, then try a fresh code.',
  }),
  pairing_check: row([], ['pairing check'], {
    phone: 'the codes did not match, so nothing was sent. start over with a fresh code.',
  }),
  pair_timed_out: row([], ['timed out', 'timeout'], {
    desktop: 'timed out. make sure the other device still has the pair screen open, then try a fresh code.',
    phone: 'timed out. keep the pair screen open on the other device, then try a fresh code.',
  }),
  join_unreachable: row([], ['transport: '], {
    desktop: 'the relay did not answer. check the address, and that the other device syncs with it.',
  }),
  not_a_pairing_code: row([], ['qr payload not JSON'], { desktop: 'this code is not a quorvel pairing code.' }),

  // ---- the relay's storage ----
  storage_full: {
    codes: ['quota_exceeded', 'body_too_large', 'storage_cap_exceeded', 'storage_full'],
    fragments: [],
    pattern: /(?<![0-9A-Za-z])413(?![0-9A-Za-z])|storage_cap_exceeded|quota_exceeded|storage_full/i,
    says: { desktop: 'storage full — delete data or upgrade your relay' },
  } as FailureRow,
} satisfies Record<string, FailureRow>;

export type FailureName = keyof typeof FAILURES;

// The failure is this row's: by the code it carries, or by its text. A coded
// refusal's text is the one it always had, so the code decides nothing the
// text did not; it only no longer hangs on the wording.
export function failureIs(error: unknown, name: FailureName): boolean {
  const r: FailureRow = FAILURES[name];
  const code = failureCode(error);
  if (code !== null && r.codes.includes(code)) return true;
  const text = String(error);
  return r.fragments.some((f) => text.includes(f)) || (r.pattern?.test(text) ?? false);
}

// The row's words on `screen`.
export function failureSays(name: FailureName, screen: Screen): string {
  const says = FAILURES[name].says;
  const text = typeof says === 'string' ? says : says[screen];
  if (text === undefined) throw new Error(`no ${screen} text for ${name}`);
  return text;
}

// The words of the first of `names` the failure is; null for none.
export function failureText(error: unknown, names: readonly FailureName[], screen: Screen): string | null {
  const name = names.find((n) => failureIs(error, n));
  return name === undefined ? null : failureSays(name, screen);
}
