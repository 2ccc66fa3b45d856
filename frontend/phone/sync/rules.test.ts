import { describe, expect, it } from 'vitest';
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
  it.each([
    ['invalid bip39 phrase: word 3', 'one of those words is not in the phrase list. check each one.'],
    ['relay error 404 user_not_found', 'no account matches this phrase. check the words, or set up a new account instead.'],
    ['relay error 409 pubkey_mismatch', 'a different account owns this relay. check the phrase or relay url.'],
    ['user_sign_pub_already_registered', 'an account already holds this phrase. choose have a phrase to join it.'],
    ['relay_already_claimed', 'this relay already has an account. use its phrase, or another relay.'],
    ['403 device_limit_reached', DEVICE_LIMIT_TEXT],
    ["can't reach relay", 'the relay did not answer. check the url, and that this phone is online.'],
    ['relay returned 502', 'the relay did not answer. check the url, and that this phone is online.'],
    ['could not decode healthz', 'the relay did not answer. check the url, and that this phone is online.'],
    ['operation timeout', 'the relay did not answer. check the url, and that this phone is online.'],
    ['error sending request for url', 'the relay did not answer. check the url, and that this phone is online.'],
    // the first entry that matches wins
    ['user_not_found after pubkey_mismatch', 'no account matches this phrase. check the words, or set up a new account instead.'],
    ['disk full', 'setup did not finish. try again.'],
    // the native url check says what is wrong itself
    ['relay url has no host', 'relay url has no host'],
    [
      'relay url must use https:// (plain http:// is allowed only for localhost)',
      'relay url must use https:// (plain http:// is allowed only for localhost)',
    ],
    ['relay url must start with https://', 'relay url must start with https://'],
  ])('%s', (error, text) => expect(setupErrorText(error)).toBe(text));
});

describe('pairing failures', () => {
  it.each([
    ['pair_token_consumed', 'that code has already been used. get a fresh one on the other device.'],
    ['ephemeral_pub already deposited', 'that code has already been used. get a fresh one on the other device.'],
    ['pair_token_unknown', 'that code is unknown or expired. get a fresh one on the other device.'],
    ['pair session expired', 'that code is unknown or expired. get a fresh one on the other device.'],
    ['device_limit_reached', DEVICE_LIMIT_TEXT],
    ['ephemeral key never deposited', 'the other device did not confirm. press codes match on it, then try a fresh code.'],
    ['bundle never ready', "the other device could not add this one. its screen says why, often the account's device limit."],
    ['rate_limited', 'the relay asked for a pause. wait a minute, then try a fresh code.'],
    ['relay error 429', 'the relay asked for a pause. wait a minute, then try a fresh code.'],
    ['no wrapped bundle deposited', 'the other device did not finish. start over with a fresh code.'],
    ['pair_token_state_invalid', 'the other device did not finish. start over with a fresh code.'],
    ['pair_ephemeral timed out', 'timed out. keep the pair screen open on the other device, then try a fresh code.'],
    ["the joining device's key failed the pairing check; nothing was sent", 'the codes did not match, so nothing was sent. start over with a fresh code.'],
    ["the joining device's key came without its pairing check; nothing was sent", 'the codes did not match, so nothing was sent. start over with a fresh code.'],
    ['something odd', 'pairing did not finish. try again.'],
  ])('%s', (error, text) => expect(pairingErrorText(error)).toBe(text));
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
  function run(errors: string[], opts: { leaveAfter?: number; rounds?: number } = {}) {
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

  it('goes on at once after the native timeout, pauses after other failures, then takes the code', async () => {
    const r = await run(['pair_ephemeral timed out', 'relay error 502', 'pair_ephemeral timed out']);
    expect(r).toEqual({ out: { kind: 'code', code: 'code' }, calls: 4, pauses: [1500] });
  });

  it.each([
    ['pair session expired', 'that code is unknown or expired. get a fresh one on the other device.'],
    ['device not configured', 'pairing did not finish. try again.'],
  ])('stops at once on %s', async (error, text) => {
    const r = await run([error, error]);
    expect([r.out, r.calls]).toEqual([{ kind: 'failed', text }, 1]);
  });

  it('ends timed out after its rounds', async () => {
    const r = await run(Array(5).fill('pair_ephemeral timed out'), { rounds: 5 });
    expect(r.out).toEqual({ kind: 'failed', text: 'timed out. keep the pair screen open on the other device, then try a fresh code.' });
  });

  it('stops polling once the screen was left, dropping the late answer', async () => {
    const r = await run(['pair_ephemeral timed out', 'pair_ephemeral timed out', 'pair_ephemeral timed out'], { leaveAfter: 2 });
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
