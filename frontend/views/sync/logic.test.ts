import { describe, expect, it } from 'vitest';
import { codedFailure as coded } from '../../shell/testing';
import {
  ago,
  byteSize,
  clampTyped,
  completeError,
  desktopPairing,
  connectErrorText,
  emailErrorText,
  enrolCommand,
  joinErrorText,
  joinPayload,
  lastSeen,
  lastSyncLabel,
  pairingInfoText,
  pillState,
  pillTitle,
  quotaLine,
  readPairingInfo,
  scannerErrorText,
  shortId,
  storedNumber,
  secretFromWords,
  tokenFromWords,
  payloadSecret,
  wordsOf,
  typedPhrase,
  waitStep,
  type PillStatus,
  joinError,
  joinFieldProblems,
  joinReady,
  RELAY_FORM_TEXT,
  USER_ID_FORM_TEXT,
  WORDS_FORM_TEXT,
} from './logic';
import { countAway, locality, localityMap, withLocality } from './locality';

const UID = '0b6c2f4e-9a1d-4c3b-8e7f-112233445566';
const TOK = '9f1c2b7e-4d3a-4b8e-9a61-27c5e0d4f8b3';
const SEC = '5e0c91aa-07d2f4b6-c81e3a90-2b6d7f15';
const WORDS = `${TOK.split('-').join(' ')} ${SEC.split('-').join(' ')}`;
const SIX = 'apple river stone cloud maple ember';
const HEX = '0123456789abcdef'.repeat(4);

describe('readPairingInfo', () => {
  it.each([
    ['empty', '', { relay: '', userId: '', phrase: '' }],
    ['three labelled lines', `relay: https://r.example\nuser id: ${UID}\nphrase: ${SIX}`, { relay: 'https://r.example', userId: UID, phrase: SIX }],
    ['labels in any case and order, "=" forms', `PHRASE = ${SIX}\nUID=${UID}\nRelay = http://10.0.0.2:8080`, { relay: 'http://10.0.0.2:8080', userId: UID, phrase: SIX }],
    ['userid label', `userid: abc\nphrase: x`, { relay: '', userId: 'abc', phrase: 'x' }],
    ['first labelled value wins', `phrase: one\nphrase: two\nrelay: https://a\nrelay: https://b`, { relay: 'https://a', userId: '', phrase: 'one' }],
    ['free text with a url, a uuid and six words', `relay at https://relay.example/x, account ${UID}. words: ${SIX}!`, { relay: 'https://relay.example/x', userId: UID, phrase: SIX }],
    ['a removed url does not join the words around it', `go https://r.example/ to the blue river stone`, { relay: 'https://r.example/', userId: '', phrase: '' }],
    ['words joined by tabs and hyphens collapse blanks', `say: apple\triver-stone  cloud maple ember`, { relay: '', userId: '', phrase: 'apple river-stone cloud maple ember' }],
    ['five words are not a phrase', 'apple river stone cloud maple', { relay: '', userId: '', phrase: '' }],
    ['64 hex digits', `key ${HEX}`, { relay: '', userId: '', phrase: HEX }],
    ['the earlier of words and hex', `${HEX} then ${SIX}`, { relay: '', userId: '', phrase: HEX }],
    ['token groups as copied, before the uuid rule', `relay: https://r\nuser id: ${UID}\nphrase: ${TOK.split('-').join(' ')}`, { relay: 'https://r', userId: UID, phrase: TOK.split('-').join(' ') }],
    ['token groups unlabelled beside a uuid', `${UID}\n${TOK.split('-').join(' ')}`, { relay: '', userId: UID, phrase: TOK.split('-').join(' ') }],
    ['token and secret groups as copied', `relay: https://r\nuser id: ${UID}\nphrase: ${WORDS}`, { relay: 'https://r', userId: UID, phrase: WORDS }],
    ['token and secret groups unlabelled', `${UID}\n${WORDS}`, { relay: '', userId: UID, phrase: WORDS }],
    ['a long id when no uuid', `id: nothing\nacct_1234567890abcdef`, { relay: '', userId: 'acct_1234567890abcdef', phrase: '' }],
  ])('%s', (_name, text, want) => {
    expect(readPairingInfo(text)).toEqual(want);
  });
});

describe('typed pairing words', () => {
  it.each([
    ['9F1C2B7E 4d3a-4b8e  9a61 27c5e0d4f8b3', TOK],
    [`  ${TOK}  `, TOK],
    ['Apple-River  stone', 'apple-river-stone'],
    ['', ''],
  ])('%j -> %j', (typed, want) => {
    expect(tokenFromWords(typed)).toBe(want);
  });

  it('splits typed words into the token and the secret', () => {
    const typed = WORDS.toUpperCase().replace(' ', '-').replace(/ (?=5E0C)/, '  ');
    expect(tokenFromWords(typed)).toBe(TOK);
    expect(secretFromWords(typed)).toBe(SEC);
    expect(wordsOf(TOK, SEC)).toBe(WORDS);
    expect(wordsOf(TOK)).toBe(TOK.split('-').join(' '));
  });

  it('builds the payload from trimmed fields and writes the three lines back', () => {
    expect(JSON.parse(joinPayload(' http://r ', ` ${UID} `, WORDS.toUpperCase()))).toEqual({ relay: 'http://r', uid: UID, tok: TOK, sec: SEC });
    expect(payloadSecret(JSON.stringify({ relay: 'r', uid: UID, tok: TOK, sec: SEC }))).toBe(SEC);
    expect(payloadSecret('not json')).toBe('');
    const lines = pairingInfoText('https://r', UID, TOK, SEC);
    expect(lines).toBe(`relay: https://r\nuser id: ${UID}\nphrase: ${WORDS}`);
    const read = readPairingInfo(lines);
    expect([tokenFromWords(read.phrase), secretFromWords(read.phrase), read.userId]).toEqual([TOK, SEC, UID]);
  });

  it('takes a typed phrase only at 24 words', () => {
    const w = Array.from({ length: 24 }, (_, i) => `w${i}`);
    expect(typedPhrase(`  ${w.join('  ')}\n`)).toBe(w.join(' '));
    expect(typedPhrase(w.slice(1).join(' '))).toBe(null);
  });
});

describe('the relay health mode', () => {
  it.each([
    [{ mode: 'multi_user' }, 'existing', 'sync_recover'],
    [{ mode: 'multi_user' }, 'generate', 'sync_init'],
    [{ mode: 'single_user' }, 'existing', 'sync_self_enroll'],
    [{ ok: true }, 'generate', 'sync_self_enroll'],
    [{ ok: true }, 'existing', 'sync_self_enroll'],
    [null, 'generate', 'sync_self_enroll'],
  ] as const)('%j in %s mode -> %s', (health, mode, want) => {
    expect(enrolCommand(health, mode)).toBe(want);
  });
});

describe('failure texts', () => {
  it.each<[(e: never) => string, unknown, string]>([
    [connectErrorText, coded('relay returned 409 pubkey_mismatch: x', 'pubkey_mismatch'), 'a different account owns this relay. check the phrase or relay url.'],
    [connectErrorText, coded('relay returned 404 user_not_found: x', 'user_not_found'), 'no account matches this phrase. check the words, or set up a new account instead.'],
    [connectErrorText, 'relay returned 404 user_not_found: x', 'relay returned 404 user_not_found: x'],
    [connectErrorText, coded('transport: refused', 'relay_unreachable'), 'transport: refused'],
    [joinErrorText, coded('relay returned 409 pair_token_consumed: ephemeral_pub already deposited', 'pair_token_consumed'), 'this pair code was already used. on the existing device, hit "add device" again to get a fresh code.'],
    [joinErrorText, coded('relay returned 404 pair_token_unknown: x', 'pair_token_unknown'), 'this pair code is unknown or expired. on the existing device, hit "add device" to get a fresh code.'],
    [joinErrorText, coded('relay returned 410 pair_token_expired: x', 'pair_token_expired'), 'this pair code is unknown or expired. on the existing device, hit "add device" to get a fresh code.'],
    [joinErrorText, coded('user_id not a uuid: x', 'bad_user_id'), 'user_id not a uuid: x'],
    [scannerErrorText, 'NotAllowedError: denied', 'camera access was denied. switch to the "type words" tab and enter the pair info manually.'],
    [scannerErrorText, 'Permission dismissed', 'camera access was denied. switch to the "type words" tab and enter the pair info manually.'],
    [scannerErrorText, 'NotFoundError: none', 'no camera found. use the "type words" tab instead.'],
    [scannerErrorText, 'DevicesNotFoundError', 'no camera found. use the "type words" tab instead.'],
    [scannerErrorText, 'OverconstrainedError: Invalid constraint', 'no camera found. use the "type words" tab instead.'],
    [scannerErrorText, 'NotReadableError: busy', 'NotReadableError: busy'],
    [emailErrorText, coded('relay returned 409 email_unavailable: taken', 'email_unavailable'), 'email unavailable.'],
    [emailErrorText, coded('relay returned 400 bad_password: short', 'bad_password'), 'password too short (8 minimum).'],
    [emailErrorText, coded('relay returned 400 bad_email: x', 'bad_email'), 'not an email address.'],
    [emailErrorText, coded('relay returned 502 mail_failed: x', 'mail_failed'), 'could not send the email. try again.'],
    [emailErrorText, 'email_unavailable', 'something failed. try again.'],
    [emailErrorText, coded('transport: refused', 'relay_unreachable'), 'something failed. try again.'],
  ])('%o(%s)', (fn, error, want) => {
    expect(fn(error as never)).toBe(want);
  });

  it.each<[unknown, boolean, string]>([
    [coded('relay returned 403 device_limit_reached: full', 'device_limit_reached'), true, 'this account already holds'],
    [coded('relay returned 409 pair_token_state_invalid: no wrapped bundle deposited', 'pair_token_state_invalid'), false, 'the other device did not finish. start over with a fresh code.'],
    [coded('wrapped bundle never deposited: still pending', 'keys_never_sent'), false, 'timed out. make sure the other device still has the pair screen open, then try a fresh code.'],
    [coded('transport: operation timed out while reading the response body', 'relay_timed_out'), false, 'timed out. make sure'],
    ['transport: timeout', false, 'transport: timeout'],
    ['bundle device_id is not a UUID: x', false, 'bundle device_id is not a UUID: x'],
  ])('completion %s', (error, limit, start) => {
    const r = completeError(error);
    expect(r.deviceLimit).toBe(limit);
    expect(r.text.startsWith(start)).toBe(true);
  });
});

describe('the waiting loop', () => {
  it.each<[unknown, unknown]>([
    [coded('pair_ephemeral timed out: relay returned 404 ephemeral_not_ready: x', 'pair_timed_out'), { kind: 'now' }],
    [coded('pair_ephemeral timed out: relay returned 410 pair_token_expired: pairing session expired', 'pair_token_expired'), { kind: 'stop', text: 'this pair code expired. start over with a fresh code.' }],
    [coded('device not configured', 'device_not_configured'), { kind: 'stop', text: 'device not configured' }],
    [coded('relay url not set', 'relay_url_unset'), { kind: 'stop', text: 'relay url not set' }],
    [coded('pair token not a uuid: zz', 'bad_pair_token'), { kind: 'stop', text: 'pair token not a uuid: zz' }],
    [coded('no pairing was started here for this token', 'pairing_not_started'), { kind: 'stop', text: 'no pairing was started here for this token' }],
    [coded('transport: connection refused', 'relay_unreachable'), { kind: 'pause', ms: 1500 }],
    // the words alone decide nothing
    ['pair_ephemeral timed out: x', { kind: 'pause', ms: 1500 }],
    ['device not configured', { kind: 'pause', ms: 1500 }],
  ])('%s', (error, want) => {
    expect(waitStep(error)).toEqual(want);
  });
});

describe('the status pill', () => {
  const NOW = 1_800_000_000_000;
  const on = (over: Partial<PillStatus>): PillStatus => ({ configured: true, enabled: true, revoked: false, last_sync_at_ms: NOW - 1000, last_error: null, ...over });
  it.each([
    ['no status', null, 'none', ''],
    ['not configured', on({ configured: false }), 'none', ''],
    ['revoked beats paused', on({ revoked: true, enabled: false }), 'revoked', 'this device was revoked — tap to pair again'],
    ['paused', on({ enabled: false, last_error: 'x' }), 'paused', 'sync paused — tap to resume'],
    ['413 as a word', on({ last_error: 'relay returned 413 payload_too_large: x' }), 'full', 'storage full — delete data or upgrade your relay'],
    ['4130 is no 413', on({ last_error: 'relay returned 4130 x' }), 'offline', 'sync error: relay returned 4130 x'],
    ['a413 is no 413', on({ last_error: 'code a413' }), 'offline', 'sync error: code a413'],
    ['storage_full in any case', on({ last_error: 'STORAGE_FULL' }), 'full', 'storage full — delete data or upgrade your relay'],
    ['quota_exceeded', on({ last_error: 'relay returned 507 quota_exceeded: x' }), 'full', 'storage full — delete data or upgrade your relay'],
    ['storage_cap_exceeded', on({ last_error: 'Storage_Cap_Exceeded' }), 'full', 'storage full — delete data or upgrade your relay'],
    ['other error', on({ last_error: 'transport: refused' }), 'offline', 'sync error: transport: refused'],
    ['never synced', on({ last_sync_at_ms: null }), 'syncing', 'waiting for first sync…'],
    ['6 minutes without error', on({ last_sync_at_ms: NOW - 6 * 60_000 }), 'offline', 'last synced 6m ago'],
    ['5 minutes', on({ last_sync_at_ms: NOW - 5 * 60_000 }), 'synced', 'last synced 5m ago'],
    ['just now', on({}), 'synced', 'last synced just now'],
    ['newest keys missing', on({ newest_keys_missing: true, held_no_key: 2 }), 'synced', "this device has not received the account's newest keys"],
    ['held and failed', on({ held_no_key: 2, held_unauthored: 1, failed_merges: 3 }), 'synced', 'last synced just now · held: 2 waiting for keys, 1 refused, 3 failed to merge'],
    ['an error beats the keys note', on({ newest_keys_missing: true, last_error: 'x' }), 'offline', 'sync error: x'],
  ] as const)('%s', (_name, status, state, title) => {
    expect(pillState(status, NOW)).toBe(state);
    expect(pillTitle(status, NOW)).toBe(title);
  });
});

describe('labels', () => {
  const NOW = 1_800_000_000_000;
  it.each([
    [null, '—'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 ** 2, '1.0 MB'],
    [5.25 * 1024 ** 2, '5.3 MB'],
    [1024 ** 3, '1.00 GB'],
    [2.5 * 1024 ** 3, '2.50 GB'],
  ])('bytes %j -> %s', (n, want) => {
    expect(byteSize(n)).toBe(want);
  });

  it.each([
    [null, 'never'],
    [NOW - 59_000, 'just now'],
    [NOW - 60_000, '1m ago'],
    [NOW - 3_599_000, '59m ago'],
    [NOW - 3_600_000, '1h ago'],
    [NOW - 86_399_000, '23h ago'],
    [NOW - 86_400_000, '1d ago'],
    [NOW - 10 * 86_400_000, '10d ago'],
  ])('last sync %j -> %s', (at, want) => {
    expect(lastSyncLabel(at, NOW)).toBe(want);
    if (at !== null) expect(ago(at, NOW)).toBe(want);
  });

  it.each([
    [{ last_seen_ms: null, created_at: NOW - 1000 }, 'never seen', false],
    [{ last_seen_ms: null, created_at: NOW - 2 * 86_400_000 }, 'never seen', true],
    [{ last_seen_ms: NOW - 1000 }, 'seen today', false],
    [{ last_seen_ms: NOW - 86_400_000 }, 'seen yesterday', false],
    [{ last_seen_ms: NOW - 14 * 86_400_000 }, 'seen 14 days ago', false],
    [{ last_seen_ms: NOW - 15 * 86_400_000 }, 'seen 15 days ago', true],
  ])('last seen %j', (device, text, stale) => {
    expect(lastSeen(device, NOW)).toEqual({ text, stale });
  });

  it('shortens ids, counts files and clamps numbers', () => {
    expect(shortId('0123456789abcdef')).toBe('01234567…cdef');
    expect(shortId('0123456789ab')).toBe('0123456789ab');
    expect(shortId(null)).toBe('—');
    expect(countAway([{ blob_hash: 'a', has_local: true }, { blob_hash: 'b', has_local: false }, { blob_hash: null, has_local: false }])).toBe(1);
    expect(quotaLine(50, null)).toEqual({ text: '50 B / ∞', percent: null, warn: false });
    expect(quotaLine(95, 100)).toEqual({ text: '95 B / 100 B', percent: 95, warn: true });
    expect(quotaLine(300, 100).percent).toBe(100);
    expect(quotaLine(1, 3).percent).toBe(33.3);
    expect(storedNumber('', 15)).toBe(15);
    expect(storedNumber('abc', 2000)).toBe(2000);
    expect(storedNumber('40', 15)).toBe(40);
    expect(clampTyped('20000', 0, 10000)).toBe(10000);
    expect(clampTyped('x', 0, 10000)).toBe(0);
    expect(clampTyped('-5', 0, 100)).toBe(0);
  });
});

describe('attachment locality', () => {
  it('maps hashes to here and away, and marks away texts', () => {
    const map = localityMap([{ blob_hash: 'a', has_local: true }, { blob_hash: 'b', has_local: false }, { blob_hash: null }]);
    expect([locality('a', map), locality('b', map), locality('c', map)]).toEqual(['here', 'away', null]);
    expect(withLocality('photo.png', 'away')).toBe('photo.png — not on this device');
    expect(withLocality('', 'away')).toBe('not on this device');
    expect(withLocality('photo.png', 'here')).toBe('photo.png');
    expect(withLocality('photo.png', null)).toBe('photo.png');
  });
});

describe('the typed join fields', () => {
  const RELAY = 'https://relay.example.org';
  it.each<[string, [string, string, string], Record<string, string>, boolean]>([
    ['all empty: nothing said, no join', ['', '', ''], {}, false],
    ['all well formed', [RELAY, UID, WORDS], {}, true],
    ['capitals, hyphens and double blanks in the words', [` ${RELAY} `, ` ${UID.toUpperCase()} `, WORDS.toUpperCase().replace(' ', '-').replace(' ', '  ')], {}, true],
    ['plain http to this computer', ['http://127.0.0.1:8787', UID, WORDS], {}, true],
    ['plain http to another machine', ['http://192.168.1.20:8787', UID, WORDS], { relay: RELAY_FORM_TEXT }, false],
    ['no scheme', ['relay.example.org', UID, WORDS], { relay: RELAY_FORM_TEXT }, false],
    ['no host', ['https://', UID, WORDS], { relay: RELAY_FORM_TEXT }, false],
    ['a user id cut short', [RELAY, UID.slice(0, 20), WORDS], { userId: USER_ID_FORM_TEXT }, false],
    ['the token alone, no secret groups', [RELAY, UID, TOK], { words: WORDS_FORM_TEXT }, false],
    ['a group that is no hex', [RELAY, UID, WORDS.replace(/^\S+/, 'zzzzzzzz')], { words: WORDS_FORM_TEXT }, false],
    ['one field missing', [RELAY, '', WORDS], {}, false],
  ])('%s', (_n, [relay, uid, words], problems, ready) => {
    expect(joinFieldProblems(relay, uid, words)).toEqual(problems);
    expect(joinReady(relay, uid, words)).toBe(ready);
  });

  it.each<[unknown, ReturnType<typeof joinError>]>([
    [coded('user_id not a uuid: invalid length 0', 'bad_user_id'), { field: 'userId', text: USER_ID_FORM_TEXT }],
    [coded('pair token not a uuid: invalid character', 'bad_pair_token'), { field: 'words', text: WORDS_FORM_TEXT }],
    [coded('pair secret not 32 hex digits', 'bad_pair_secret'), { field: 'words', text: WORDS_FORM_TEXT }],
    [coded('relay url must use https:// (plain http:// is allowed only for localhost)', 'bad_relay_url'), { field: 'relay', text: RELAY_FORM_TEXT }],
    [coded('transport: Could not connect to server', 'relay_unreachable'), { field: 'relay', text: 'the relay did not answer. check the address, and that the other device syncs with it.' }],
    [coded('relay returned 410 pair_token_unknown: gone', 'pair_token_unknown'), { field: null, text: 'this pair code is unknown or expired. on the existing device, hit "add device" to get a fresh code.' }],
    [coded('qr payload not JSON: expected an object', 'not_a_pairing_code'), { field: null, text: 'this code is not a quorvel pairing code.' }],
    ['something else', { field: null, text: 'something else' }],
    ['user_id not a uuid: invalid length 0', { field: null, text: 'user_id not a uuid: invalid length 0' }],
  ])('a refused join %s is told where it belongs', (error, want) => {
    expect(joinError(error)).toEqual(want);
  });
});

describe("the desktop's pairing panels", () => {
  const at = (over: Partial<Parameters<typeof desktopPairing>[0]>) =>
    desktopPairing({ open: true, side: 'show', phase: 'waiting', payload: '{}', out: null, ...over });
  it.each([
    ['closed', { open: false, phase: 'verify' }, 'none'],
    ['a code being made', { phase: 'starting', payload: '', out: 'start' }, 'none'],
    ['a start that failed', { payload: '' }, 'none'],
    ['the code shown', {}, 'existing_qr'],
    ['the digits to compare', { phase: 'verify' }, 'existing_sas'],
    ['adding the device', { phase: 'working', out: 'confirm' }, 'existing_sas'],
    ['added', { phase: 'done' }, 'none'],
    ['the fields to fill', { side: 'join', payload: '' }, 'new_input'],
    ['a join out', { side: 'join', phase: 'working', out: 'join' }, 'new_input'],
    ['the digits, joining', { side: 'join', phase: 'verify' }, 'new_sas'],
    ['waiting to be added', { side: 'join', phase: 'working', out: 'complete' }, 'new_waiting'],
    ['joined', { side: 'join', phase: 'done' }, 'new_done'],
  ] as const)('%s', (_n, over, panel) => {
    expect(at(over)).toBe(panel);
  });
});
