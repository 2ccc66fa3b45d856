// The texts shown for the sync commands' failures: one table for the
// desktop settings and the phone's sync screens. A failure arrives with a
// code beside its text (the relay's refusal code, or one the native side
// gives its own failures); each row names the codes it stands for, and the
// page reads no failure's wording. Where the two screens word a failure
// differently, the row holds each screen's words; each screen asks for the
// rows it tells apart, in its own order.
import { failureCode } from '../../shell/call';
import { LOCAL_FAILURE_CODES, type FailureCode } from '../../shell/commands.gen';

export type Screen = 'desktop' | 'phone';

export interface FailureRow {
  codes: readonly FailureCode[];
  // also any refusal of the relay, whatever its code: a screen asks for
  // such a row after the refusals it words apart
  otherRelayRefusals?: boolean;
  says: string | Readonly<Partial<Record<Screen, string>>>;
}

export const DEVICE_LIMIT_TEXT =
  'this account already holds as many devices as its plan allows. revoke one under devices on another device, or upgrade the plan.';

const row = (codes: readonly FailureCode[], says: FailureRow['says']): FailureRow => ({ codes, says });

export const FAILURES = {
  // ---- enrolment ----
  pubkey_mismatch: row(['pubkey_mismatch'], 'a different account owns this relay. check the phrase or relay url.'),
  user_not_found: row(['user_not_found'], 'no account matches this phrase. check the words, or set up a new account instead.'),
  user_sign_pub_already_registered: row(['user_sign_pub_already_registered'], {
    phone: 'an account already holds this phrase. choose have a phrase to join it.',
  }),
  relay_already_claimed: row(['relay_already_claimed'], {
    phone: 'this relay already has an account. use its phrase, or another relay.',
  }),
  invalid_phrase: row(['invalid_phrase'], { phone: 'one of those words is not in the phrase list. check each one.' }),
  relay_unreachable: {
    codes: ['relay_unreachable', 'relay_timed_out', 'relay_unreadable'],
    otherRelayRefusals: true,
    says: { phone: 'the relay did not answer. check the url, and that this phone is online.' },
  } as FailureRow,
  device_limit_reached: row(['device_limit_reached'], DEVICE_LIMIT_TEXT),

  // ---- pairing ----
  pair_token_consumed: row(['pair_token_consumed'], {
    desktop: 'this pair code was already used. on the existing device, hit "add device" again to get a fresh code.',
    phone: 'that code has already been used. get a fresh one on the other device.',
  }),
  pair_token_unknown: row(['pair_token_unknown', 'pair_token_expired'], {
    desktop: 'this pair code is unknown or expired. on the existing device, hit "add device" to get a fresh code.',
    phone: 'that code is unknown or expired. get a fresh one on the other device.',
  }),
  pair_token_state_invalid: row(['pair_token_state_invalid'], 'the other device did not finish. start over with a fresh code.'),
  never_deposited: row(['keys_never_sent'], {
    phone: 'the other device did not confirm. press codes match on it, then try a fresh code.',
  }),
  never_ready: row(['pair_never_ready'], {
    phone: "the other device could not add this one. its screen says why, often the account's device limit.",
  }),
  rate_limited: row(['rate_limited'], {
    phone: 'the relay asked for a pause. wait a minute, then try a fresh code.',
  }),
  pairing_check: row(['pairing_check_failed'], {
    phone: 'the codes did not match, so nothing was sent. start over with a fresh code.',
  }),
  // the other device never joined, or never sent the keys, in the time given
  pair_timed_out: row(['pair_timed_out', 'relay_timed_out', 'keys_never_sent'], {
    desktop: 'timed out. make sure the other device still has the pair screen open, then try a fresh code.',
    phone: 'timed out. keep the pair screen open on the other device, then try a fresh code.',
  }),
  join_unreachable: row(['relay_unreachable', 'relay_timed_out'], {
    desktop: 'the relay did not answer. check the address, and that the other device syncs with it.',
  }),
  not_a_pairing_code: row(['not_a_pairing_code'], { desktop: 'this code is not a quorvel pairing code.' }),

  // ---- the relay's storage ----
  storage_full: row(['quota_exceeded', 'body_too_large', 'storage_cap_exceeded', 'storage_full'], {
    desktop: 'storage full — delete data or upgrade your relay',
  }),
} satisfies Record<string, FailureRow>;

export type FailureName = keyof typeof FAILURES;

const LOCAL: ReadonlySet<string> = new Set(LOCAL_FAILURE_CODES);

// The failure is this row's, by the code it carries.
export function failureIs(error: unknown, name: FailureName): boolean {
  const r: FailureRow = FAILURES[name];
  const code = failureCode(error);
  if (code === null) return false;
  if ((r.codes as readonly string[]).includes(code)) return true;
  return r.otherRelayRefusals === true && !LOCAL.has(code);
}

// The stored last error of a sync round (the status's last_error) is a text
// kept without its code, and the status answer has no room for one: for it
// alone the relay's refusal code is found in the words the round wrote down,
// "relay returned 413 quota_exceeded: ...".
const STORED_FULL = /(?<![0-9A-Za-z])413(?![0-9A-Za-z])|storage_cap_exceeded|quota_exceeded|storage_full/i;
export function storedErrorIsFull(text: string): boolean {
  return STORED_FULL.test(text);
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
