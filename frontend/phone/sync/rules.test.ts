import { describe, expect, it } from 'vitest';
import { codedFailure as coded } from '../../shell/testing';
import { DEVICE_LIMIT_TEXT } from '../../views/sync/logic';
import {
  canDeleteAccount,
  connectPlan,
  normalisePhrase,
  pairingErrorText,
  pairingNote,
  phraseValid,
  pollForCode,
  scanErrorState,
  setupErrorText,
  sideOf,
  statusWord,
  type Phase,
  type Side,
  type SyncFacts,
} from './rules';

const facts = (over: Partial<SyncFacts>): SyncFacts => ({
  configured: true,
  enabled: false,
  revoked: false,
  user_id: 'u1',
  device_id: 'd1',
  relay_url: 'https://relay.example.net',
  ...over,
});

describe('status word and side', () => {
  it.each([
    ['none', null, null, 'join'],
    ['not configured', facts({ configured: false, user_id: null }), 'not set up', 'join'],
    ['revoked, even if enabled', facts({ revoked: true, enabled: true }), 'revoked', 'show'],
    ['enabled', facts({ enabled: true }), 'on', 'show'],
    ['paused', facts({}), 'off', 'show'],
    ['configured without a user id', facts({ user_id: null }), 'off', 'join'],
  ] as [string, SyncFacts | null, string | null, Side][])('%s', (_n, s, word, side) => {
    expect(statusWord(s)).toBe(word);
    expect(sideOf(s)).toBe(side);
  });
});

describe('delete account', () => {
  const hosted = 'https://relay.quorvel.test';
  it.each([
    ['the hosted relay', facts({ relay_url: hosted }), true],
    ['trailing slashes on either side', facts({ relay_url: hosted + '//' }), true],
    ['a self-hosted relay', facts({ relay_url: 'https://relay.example.net' }), false],
    ['the hosted host on plain http', facts({ relay_url: 'http://relay.quorvel.test' }), false],
    ['revoked', facts({ relay_url: hosted, revoked: true }), false],
    ['not configured', facts({ relay_url: hosted, configured: false }), false],
    ['no status', null, false],
  ] as [string, SyncFacts | null, boolean][])('%s', (_n, s, offered) => {
    expect(canDeleteAccount(s, hosted)).toBe(offered);
    expect(canDeleteAccount(s, hosted + '/')).toBe(offered);
  });
});

describe('the phrase', () => {
  const words = (n: number) => Array.from({ length: n }, (_, i) => `w${i}`).join(' ');
  it.each([
    [words(24), true],
    [words(23), false],
    [words(25), false],
    [`  ${words(24).toUpperCase().replace(/ /g, '  \n\t')}  `, true],
    ['', false],
    ['   ', false],
  ])('%j valid: %s', (text, valid) => expect(phraseValid(text)).toBe(valid));

  it('is lower-cased and joined by single blanks', () => {
    expect(normalisePhrase('  Abandon\tABILITY \n able  ')).toBe('abandon ability able');
  });
});

describe('set-up failures', () => {
  const SILENT = 'the relay did not answer. check the url, and that this phone is online.';
  it.each([
    ['invalid bip39 phrase: word 3', 'invalid_phrase', 'one of those words is not in the phrase list. check each one.'],
    ['relay returned 404 user_not_found: x', 'user_not_found', 'no account matches this phrase. check the words, or set up a new account instead.'],
    ['relay returned 409 pubkey_mismatch: x', 'pubkey_mismatch', 'a different account owns this relay. check the phrase or relay url.'],
    ['relay returned 409 user_sign_pub_already_registered: x', 'user_sign_pub_already_registered', 'an account already holds this phrase. choose have a phrase to join it.'],
    ['relay returned 409 relay_already_claimed: x', 'relay_already_claimed', 'this relay already has an account. use its phrase, or another relay.'],
    ['relay returned 403 device_limit_reached: x', 'device_limit_reached', DEVICE_LIMIT_TEXT],
    ["can't reach https://r.test: refused", 'relay_unreachable', SILENT],
    ['relay returned 502 Bad Gateway', 'relay_unreachable', SILENT],
    ['decode healthz: not JSON', 'relay_unreachable', SILENT],
    ['transport: operation timed out before the response head arrived', 'relay_timed_out', SILENT],
    ['relay returned 500 (unparseable body): <html>', 'relay_unreadable', SILENT],
    // any other refusal of the relay: it answered, but not as one of ours
    ['relay returned 409 account_exists: x', 'account_exists', SILENT],
    // a failure of this device's own that no row names
    ['disk full', 'folder_not_empty', 'setup did not finish. try again.'],
    // the native url check says what is wrong itself
    ['relay url has no host', 'bad_relay_url', 'relay url has no host'],
    [
      'relay url must use https:// (plain http:// is allowed only for localhost)',
      'bad_relay_url',
      'relay url must use https:// (plain http:// is allowed only for localhost)',
    ],
    ['relay url must start with https://', 'bad_relay_url', 'relay url must start with https://'],
  ])('%s', (error, code, text) => {
    expect(setupErrorText(coded(error, code))).toBe(text);
    // the words alone name nothing
    expect(setupErrorText(error)).toBe('setup did not finish. try again.');
  });
});

describe('pairing failures', () => {
  it.each([
    ['relay returned 409 pair_token_consumed: ephemeral_pub already deposited', 'pair_token_consumed', 'that code has already been used. get a fresh one on the other device.'],
    ['relay returned 404 pair_token_unknown: x', 'pair_token_unknown', 'that code is unknown or expired. get a fresh one on the other device.'],
    ['relay returned 410 pair_token_expired: pairing session expired', 'pair_token_expired', 'that code is unknown or expired. get a fresh one on the other device.'],
    ['relay returned 403 device_limit_reached: x', 'device_limit_reached', DEVICE_LIMIT_TEXT],
    ['wrapped bundle never deposited: still pending', 'keys_never_sent', 'the other device did not confirm. press codes match on it, then try a fresh code.'],
    ['pair_status never ready: still pending', 'pair_never_ready', "the other device could not add this one. its screen says why, often the account's device limit."],
    ['relay returned 429 rate_limited: slow down', 'rate_limited', 'the relay asked for a pause. wait a minute, then try a fresh code.'],
    ['relay throttled, retry after 3s', 'rate_limited', 'the relay asked for a pause. wait a minute, then try a fresh code.'],
    ['relay returned 409 pair_token_state_invalid: no wrapped bundle deposited', 'pair_token_state_invalid', 'the other device did not finish. start over with a fresh code.'],
    ['pair_ephemeral timed out: x', 'pair_timed_out', 'timed out. keep the pair screen open on the other device, then try a fresh code.'],
    ['transport: operation timed out while reading the response body', 'relay_timed_out', 'timed out. keep the pair screen open on the other device, then try a fresh code.'],
    ["the joining device's key failed the pairing check; nothing was sent", 'pairing_check_failed', 'the codes did not match, so nothing was sent. start over with a fresh code.'],
    ["the joining device's key came without its pairing check; nothing was sent", 'pairing_check_failed', 'the codes did not match, so nothing was sent. start over with a fresh code.'],
    ['wrapped bundle failed the pairing check', 'pairing_check_failed', 'the codes did not match, so nothing was sent. start over with a fresh code.'],
    ['something odd', 'relay_unreachable', 'pairing did not finish. try again.'],
  ])('%s', (error, code, text) => {
    expect(pairingErrorText(coded(error, code))).toBe(text);
    expect(pairingErrorText(error)).toBe('pairing did not finish. try again.');
  });
});

describe('pairing notes', () => {
  it.each([
    ['show', 'starting', 'making a code.'],
    ['show', 'waiting', 'scan this on the other device, or type the words under it.'],
    ['show', 'verify', 'these digits must match the ones on the other device. if they do not, go back.'],
    ['join', 'verify', 'these digits must match the ones on the other device. if they do not, go back.'],
    ['show', 'working', 'adding it.'],
    ['join', 'waiting', 'on the device that already has your writing, open settings, sync, add a device. then scan the code it shows.'],
    ['join', 'working', 'joining. press codes match on the other device too.'],
    ['join', 'starting', ''],
  ] as [Side, Phase, string][])('%s:%s', (side, phase, note) => expect(pairingNote(side, phase, true)).toBe(note));

  it('done says whether it syncs', () => {
    expect(pairingNote('join', 'done', true)).toBe('paired. it syncs from now on.');
    expect(pairingNote('show', 'done', false)).toBe('paired. turn sync on to start.');
  });
});

describe('the poll for the other device', () => {
  function run(errors: unknown[], opts: { leaveAfter?: number; rounds?: number } = {}) {
    const pauses: number[] = [];
    let calls = 0;
    const done = pollForCode({
      fetch: async () => {
        calls += 1;
        const e = errors[calls - 1];
        if (e === undefined) return 'code';
        throw e;
      },
      left: () => opts.leaveAfter !== undefined && calls >= opts.leaveAfter,
      sleep: async (ms) => void pauses.push(ms),
      rounds: opts.rounds,
    });
    return done.then((out) => ({ out, calls, pauses }));
  }
  const TIMED_OUT = coded('pair_ephemeral timed out: x', 'pair_timed_out');

  it('goes on at once after the native timeout, pauses after other failures, then takes the code', async () => {
    const r = await run([TIMED_OUT, coded('relay returned 502 x: y', 'x'), 'pair_ephemeral timed out: words alone', TIMED_OUT]);
    expect(r).toEqual({ out: { kind: 'code', code: 'code' }, calls: 5, pauses: [1500, 1500] });
  });

  it.each([
    [coded('pair_ephemeral timed out: relay returned 410 pair_token_expired: pairing session expired', 'pair_token_expired'), 'that code is unknown or expired. get a fresh one on the other device.'],
    [coded('device not configured', 'device_not_configured'), 'pairing did not finish. try again.'],
  ])('stops at once on %s', async (error, text) => {
    const r = await run([error, error]);
    expect([r.out, r.calls]).toEqual([{ kind: 'failed', text }, 1]);
  });

  it('ends timed out after its rounds', async () => {
    const r = await run(Array(5).fill(TIMED_OUT), { rounds: 5 });
    expect(r.out).toEqual({ kind: 'failed', text: 'timed out. keep the pair screen open on the other device, then try a fresh code.' });
  });

  it('stops polling once the screen was left, dropping the late answer', async () => {
    const r = await run([TIMED_OUT, TIMED_OUT, TIMED_OUT], { leaveAfter: 2 });
    expect([r.out, r.calls]).toEqual([{ kind: 'left' }, 2]);
    const late = await run([], { leaveAfter: 1 });
    expect(late.out).toEqual({ kind: 'left' });
  });
});

describe('the camera', () => {
  it.each([
    ['NotAllowedError: Permission denied', 'refused'],
    ['Permission dismissed', 'refused'],
    ['NotFoundError: Requested device not found', 'absent'],
    ['DevicesNotFoundError', 'absent'],
    ['NotReadableError: Could not start video source', 'failed'],
  ])('%s', (error, state) => expect(scanErrorState(error)).toBe(state));
});

describe('connecting', () => {
  const base = { relay: 'self' as const, typedUrl: '', mode: 'existing' as const, typed: ' A  b ', generated: 'gen', name: '' };
  it.each([
    ['a url without a scheme', { typedUrl: 'relay.example.net' }, { ok: false, error: 'relay url must start with http:// or https://' }],
    ['ftp', { typedUrl: 'ftp://relay.example.net' }, { ok: false, error: 'relay url must start with http:// or https://' }],
    [
      'a trimmed self-hosted url and the normalised phrase',
      { typedUrl: '  http://127.0.0.1:9/ ', name: '  pixel ' },
      { ok: true, plan: { url: 'http://127.0.0.1:9/', phrase: 'a b', name: 'pixel' } },
    ],
    [
      'the hosted endpoint and the generated phrase',
      { relay: 'hosted' as const, typedUrl: 'ignored', mode: 'generate' as const, name: '   ' },
      { ok: true, plan: { url: 'https://hosted.test', phrase: 'gen', name: 'this device' } },
    ],
  ])('%s', (_n, over, want) => expect(connectPlan({ ...base, ...over }, 'https://hosted.test')).toEqual(want));
});
