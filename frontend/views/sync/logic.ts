// The rules of the sync screens as plain functions: reading pasted pairing
// info, the typed pair words, the texts shown for each command failure, the
// status pill's state and title, and the figures' labels. The desktop
// settings and the phone's sync screens share them.

import { failureCode, hasFailureCode } from '../../shell/call';
import { DEVICE_LIMIT_TEXT, failureIs, failureSays, failureText, storedErrorIsFull } from './failures';

export { DEVICE_LIMIT_TEXT };

// ---- the hosted relay ----

// One build setting; the browser tests build the page with a loopback relay.
export const HOSTED_RELAY: string = import.meta.env?.VITE_QUORVEL_HOSTED_RELAY || 'https://relay.quorvel.app';

export function hostOf(url: string): string {
  return url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').replace(/\/+$/, '');
}

// A relay whose health answer says "multi_user" hosts accounts: joining
// one recovers (existing phrase) or creates (new phrase); any other answer,
// or none, is a single-user relay that the phrase claims or joins.
export type EnrolCommand = 'sync_init' | 'sync_recover' | 'sync_self_enroll';
export function enrolCommand(health: unknown, mode: 'generate' | 'existing'): EnrolCommand {
  const multi = typeof health === 'object' && health !== null && (health as { mode?: unknown }).mode === 'multi_user';
  if (!multi) return 'sync_self_enroll';
  return mode === 'existing' ? 'sync_recover' : 'sync_init';
}

export const URL_SCHEME_TEXT = 'relay url must start with http:// or https://';
export function hasHttpScheme(url: string): boolean {
  return url.startsWith('http://') || url.startsWith('https://');
}

export const PHRASE_LENGTH_TEXT = 'phrase must be 24 words';
// The typed phrase as the enrolment takes it, or null unless 24 words.
export function typedPhrase(text: string): string | null {
  const words = text.trim().split(/\s+/).filter(Boolean);
  return words.length === 24 ? words.join(' ') : null;
}

// ---- pairing words ----

// The pairing words are the pair token's five groups (a UUID) followed by
// the pairing secret's four groups of eight hex digits; the secret travels
// only in the payload, never through the relay. Capitals, hyphens and runs
// of blanks all give the same groups.
export function wordGroups(words: string): string[] {
  return words.toLowerCase().trim().split(/[\s-]+/).filter(Boolean);
}

export function tokenFromWords(words: string): string {
  return wordGroups(words).slice(0, 5).join('-');
}

export function secretFromWords(words: string): string {
  return wordGroups(words).slice(5).join('-');
}

// The words as the existing device shows them: token and secret groups
// separated by blanks.
export function wordsOf(token: string, secret = ''): string {
  return [...token.split('-'), ...secret.split('-')].filter(Boolean).join(' ');
}

// The form of the words, not a value: nine groups of 0-9 and a-f, sized as
// the other device shows them.
export const WORDS_PLACEHOLDER = 'xxxxxxxx xxxx xxxx xxxx xxxxxxxxxxxx xxxxxxxx xxxxxxxx xxxxxxxx xxxxxxxx';
export const RELAY_PLACEHOLDER = 'https://…';

// ---- the typed pairing fields ----

export type JoinField = 'relay' | 'userId' | 'words';

const WORD_SIZES = [8, 4, 4, 4, 12, 8, 8, 8, 8];
const HEX_RE = /^[0-9a-f]+$/;
const UUID_ONLY_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

function isLoopback(host: string): boolean {
  const h = host.toLowerCase().replace(/^\[|\]$/g, '');
  return h === 'localhost' || h === '::1' || /^127\.\d+\.\d+\.\d+$/.test(h);
}

export const RELAY_FORM_TEXT = 'the relay address starts with https:// (http:// only for this computer).';
export const USER_ID_FORM_TEXT = 'the user id is five groups of letters and digits, as the other device shows it.';
export const WORDS_FORM_TEXT = 'the pairing words are nine groups of letters and digits, as the other device shows them.';

// What is wrong with each typed field, in the user's words; a field left
// empty has nothing said of it yet (but the join waits for it).
export function joinFieldProblems(relay: string, userId: string, words: string): Partial<Record<JoinField, string>> {
  const out: Partial<Record<JoinField, string>> = {};
  const r = relay.trim();
  if (r !== '') {
    const m = /^(https?):\/\/([^/?#\s]+)/i.exec(r);
    const host = m ? m[2]!.replace(/^[^@]*@/, '').replace(/:\d*$/, '') : '';
    if (!m || host === '' || (m[1]!.toLowerCase() === 'http' && !isLoopback(host))) out.relay = RELAY_FORM_TEXT;
  }
  if (userId.trim() !== '' && !UUID_ONLY_RE.test(userId.trim())) out.userId = USER_ID_FORM_TEXT;
  if (words.trim() !== '') {
    const g = wordGroups(words);
    if (g.length !== WORD_SIZES.length || g.some((w, i) => w.length !== WORD_SIZES[i] || !HEX_RE.test(w))) out.words = WORDS_FORM_TEXT;
  }
  return out;
}

// The join is offered once every field is filled and none has a problem.
export function joinReady(relay: string, userId: string, words: string): boolean {
  if (relay.trim() === '' || userId.trim() === '' || words.trim() === '') return false;
  return Object.keys(joinFieldProblems(relay, userId, words)).length === 0;
}

// A refused join, told beside the field it concerns (none: the form as a
// whole), without the parser's words.
export function joinError(error: unknown): { field: JoinField | null; text: string } {
  // a code that was used or ran out is the code's fault, not a typing one
  if (failureIs(error, 'pair_token_consumed') || failureIs(error, 'pair_token_unknown'))
    return { field: null, text: joinErrorText(error) };
  if (hasFailureCode(error, 'bad_user_id')) return { field: 'userId', text: USER_ID_FORM_TEXT };
  if (hasFailureCode(error, 'bad_pair_token', 'bad_pair_secret')) return { field: 'words', text: WORDS_FORM_TEXT };
  if (hasFailureCode(error, 'bad_relay_url', 'relay_url_unset')) return { field: 'relay', text: RELAY_FORM_TEXT };
  if (failureIs(error, 'join_unreachable')) return { field: 'relay', text: failureSays('join_unreachable', 'desktop') };
  if (failureIs(error, 'not_a_pairing_code')) return { field: null, text: failureSays('not_a_pairing_code', 'desktop') };
  return { field: null, text: joinErrorText(error) };
}

export function joinPayload(relay: string, userId: string, words: string): string {
  return JSON.stringify({ relay: relay.trim(), uid: userId.trim(), tok: tokenFromWords(words), sec: secretFromWords(words) });
}

// The secret of a payload the existing device was given ("" if none).
export function payloadSecret(payload: string): string {
  try {
    const sec = (JSON.parse(payload) as { sec?: unknown }).sec;
    return typeof sec === 'string' ? sec : '';
  } catch {
    return '';
  }
}

// The three lines that "copy pairing info" writes.
export function pairingInfoText(relay: string, userId: string, token: string, secret = ''): string {
  return `relay: ${relay}\nuser id: ${userId}\nphrase: ${wordsOf(token, secret)}`;
}

// ---- reading pasted pairing info ----

export interface PairingInfo {
  relay: string;
  userId: string;
  phrase: string;
}

const LABELLED = /^\s*(phrase|relay|user\s?id|userid|uid)\s*[:=]\s*(.*?)\s*$/i;
const URL_RE = /https?:\/\/[^\s"'<>]+/i;
const UUID_RE = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/i;
const TOKEN_GROUPS_RE =
  /(?<![0-9a-f])[0-9a-f]{8}[ \t]+[0-9a-f]{4}[ \t]+[0-9a-f]{4}[ \t]+[0-9a-f]{4}[ \t]+[0-9a-f]{12}(?:[ \t]+[0-9a-f]{8}){0,4}(?![0-9a-f])/i;
const WORD_RUN_RE = /(?<![a-z])[a-z]{2,}(?:[ \t-]+[a-z]{2,}){5,}(?![a-z])/;
const HEX64_RE = /(?<![0-9a-f])[0-9a-f]{64}(?![0-9a-f])/i;
const LONG_ID_RE = /[A-Za-z0-9_-]{16,}/;

export function readPairingInfo(text: string): PairingInfo {
  const out: PairingInfo = { relay: '', userId: '', phrase: '' };
  if (!text) return out;
  const rest: string[] = [];
  for (const line of text.split(/\r?\n/)) {
    const m = LABELLED.exec(line);
    if (!m) {
      rest.push(line);
      continue;
    }
    const label = m[1]!.toLowerCase();
    const value = m[2]!;
    if (label === 'phrase') {
      if (!out.phrase) out.phrase = value;
    } else if (label === 'relay') {
      if (!out.relay) out.relay = value;
    } else if (!out.userId) {
      out.userId = value;
    }
  }
  let body = rest.join('\n');
  const take = (re: RegExp): string => {
    const m = re.exec(body);
    if (!m) return '';
    // A line break in its place, so the words on either side stay apart.
    body = body.slice(0, m.index) + '\n' + body.slice(m.index + m[0].length);
    return m[0];
  };
  if (!out.relay) out.relay = take(URL_RE).replace(/[.,;:!?)\]]+$/, '');
  // The token's groups as "copy pairing info" writes them, before the
  // user-id rule could take a token written with hyphens.
  if (!out.phrase) out.phrase = take(TOKEN_GROUPS_RE).replace(/\s+/g, ' ');
  if (!out.userId) out.userId = take(UUID_RE);
  if (!out.phrase) {
    const words = WORD_RUN_RE.exec(body);
    const hex = HEX64_RE.exec(body);
    const first = words && hex ? (words.index <= hex.index ? words : hex) : (words ?? hex);
    if (first) {
      out.phrase = first === words ? first[0].replace(/\s+/g, ' ') : first[0];
      body = body.slice(0, first.index) + '\n' + body.slice(first.index + first[0].length);
    }
  }
  if (!out.userId) out.userId = take(LONG_ID_RE);
  return out;
}

// ---- failure texts ----

const has = (text: string, ...needles: string[]) => needles.some((n) => text.includes(n));

// The texts themselves are the shared table's (./failures); a failure none
// of its rows names is shown as it came.
export function connectErrorText(error: unknown): string {
  return failureText(error, ['pubkey_mismatch', 'user_not_found'], 'desktop') ?? String(error);
}

export function joinErrorText(error: unknown): string {
  return failureText(error, ['pair_token_consumed', 'pair_token_unknown'], 'desktop') ?? String(error);
}

export function completeError(error: unknown): { text: string; deviceLimit: boolean } {
  if (failureIs(error, 'device_limit_reached')) return { text: DEVICE_LIMIT_TEXT, deviceLimit: true };
  const text = failureText(error, ['pair_token_state_invalid', 'pair_timed_out'], 'desktop');
  return { text: text ?? String(error), deviceLimit: false };
}

export function scannerErrorText(error: string): string {
  if (has(error, 'NotAllowedError', 'Permission'))
    return 'camera access was denied. switch to the "type words" tab and enter the pair info manually.';
  if (isNoCamera(error)) return 'no camera found. use the "type words" tab instead.';
  return error;
}

// A webview with no camera lists no video input and refuses the constraint
// before it asks for permission: that is no camera too.
export function isNoCamera(error: string): boolean {
  return has(error, 'NotFoundError', 'DevicesNotFound', 'OverconstrainedError', 'Invalid constraint');
}

// The relay's refusal of an address, by its code.
export function emailErrorText(error: unknown): string {
  switch (failureCode(error)) {
    case 'email_unavailable':
      return 'email unavailable.';
    case 'bad_password':
      return 'password too short (8 minimum).';
    case 'bad_email':
      return 'not an email address.';
    case 'mail_failed':
      return 'could not send the email. try again.';
    default:
      return 'something failed. try again.';
  }
}

// ---- the existing device's waiting loop ----

export const WAIT_ROUNDS = 120;
export const WAIT_PAUSE_MS = 1500;
export const WAIT_TIMED_OUT_TEXT = 'timed out waiting for the other device. start over with a fresh code.';
export const WAIT_EXPIRED_TEXT = 'this pair code expired. start over with a fresh code.';

// What one failed round of `pair_existing_fetch_sas` means: the native
// timeout already waited, so the next round starts at once; an expired
// session or a device that cannot pair ends the loop; anything else is
// tried again after a pause.
export type WaitStep = { kind: 'now' } | { kind: 'pause'; ms: number } | { kind: 'stop'; text: string };
export function waitStep(error: unknown): WaitStep {
  if (hasFailureCode(error, 'pair_token_expired')) return { kind: 'stop', text: WAIT_EXPIRED_TEXT };
  if (hasFailureCode(error, 'device_not_configured', 'relay_url_unset', 'bad_user_id', 'bad_pair_token', 'pairing_not_started'))
    return { kind: 'stop', text: String(error) };
  if (hasFailureCode(error, 'pair_timed_out')) return { kind: 'now' };
  return { kind: 'pause', ms: WAIT_PAUSE_MS };
}

// ---- labels ----

export function shortId(id: string | null | undefined): string {
  if (!id) return '—';
  return id.length > 12 ? `${id.slice(0, 8)}…${id.slice(-4)}` : id;
}

// "just now", "{m}m ago", "{h}h ago", "{d}d ago" in whole units.
export function ago(thenMs: number, nowMs: number): string {
  const s = Math.max(0, Math.floor((nowMs - thenMs) / 1000));
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86400)}d ago`;
}

export function lastSyncLabel(lastSyncMs: number | null | undefined, nowMs: number): string {
  return lastSyncMs == null ? 'never' : ago(lastSyncMs, nowMs);
}

const DAY_MS = 86_400_000;
export function lastSeen(
  device: { last_seen_ms?: number | null; created_at?: number | null },
  nowMs: number,
): { text: string; stale: boolean } {
  const seen = device.last_seen_ms;
  if (seen == null) return { text: 'never seen', stale: (device.created_at ?? nowMs) < nowMs - DAY_MS };
  const days = Math.max(0, Math.floor((nowMs - seen) / DAY_MS));
  const text = days === 0 ? 'seen today' : days === 1 ? 'seen yesterday' : `seen ${days} days ago`;
  return { text, stale: days > 14 };
}

export function byteSize(n: number | null | undefined): string {
  if (n == null || !Number.isFinite(n)) return '—';
  if (n < 1024) return `${n} B`;
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MB`;
  return `${(n / 1024 ** 3).toFixed(2)} GB`;
}

export function quotaLine(used: number, cap: number | null): { text: string; percent: number | null; warn: boolean } {
  if (cap == null) return { text: `${byteSize(used)} / ∞`, percent: null, warn: false };
  const percent = cap > 0 ? Math.min(100, Math.round((used / cap) * 1000) / 10) : 100;
  return { text: `${byteSize(used)} / ${byteSize(cap)}`, percent, warn: percent > 90 };
}

// Numbers kept in settings: an empty or unparsable text keeps the default.
export function storedNumber(text: string | null | undefined, fallback: number): number {
  if (text == null || text.trim() === '') return fallback;
  const n = Number.parseInt(text, 10);
  return Number.isFinite(n) ? n : fallback;
}

// A typed number clamped to its range; unparsable is 0.
export function clampTyped(text: string, lo: number, hi: number): number {
  const n = Number.parseInt(text, 10);
  return Math.min(hi, Math.max(lo, Number.isFinite(n) ? n : 0));
}

// ---- the status pill ----

export interface PillStatus {
  configured: boolean;
  enabled: boolean;
  revoked: boolean;
  last_sync_at_ms: number | null;
  last_error: string | null;
  newest_keys_missing?: boolean;
  held_no_key?: number;
  held_unopened?: number;
  held_unauthored?: number;
  failed_merges?: number;
}
export type PillState = 'none' | 'revoked' | 'paused' | 'full' | 'offline' | 'syncing' | 'synced';

const STALE_MS = 5 * 60_000;

// The stored last error carries no code (./failures says how it is read).
export function isStorageFull(error: string): boolean {
  return storedErrorIsFull(error);
}

export function pillState(status: PillStatus | null, nowMs: number): PillState {
  if (!status || !status.configured) return 'none';
  if (status.revoked) return 'revoked';
  if (!status.enabled) return 'paused';
  if (status.last_error) return isStorageFull(status.last_error) ? 'full' : 'offline';
  if (status.last_sync_at_ms == null) return 'syncing';
  return nowMs - status.last_sync_at_ms > STALE_MS ? 'offline' : 'synced';
}

export function pillTitle(status: PillStatus | null, nowMs: number): string {
  if (!status || !status.configured) return '';
  if (status.revoked) return 'this device was revoked — tap to pair again';
  if (!status.enabled) return 'sync paused — tap to resume';
  if (status.last_error)
    return isStorageFull(status.last_error) ? failureSays('storage_full', 'desktop') : `sync error: ${status.last_error}`;
  if (status.newest_keys_missing) return "this device has not received the account's newest keys";
  if (status.last_sync_at_ms == null) return 'waiting for first sync…';
  return `last synced ${ago(status.last_sync_at_ms, nowMs)}${heldNote(status)}`;
}

// Received operations not taken in yet, and merges that keep failing.
function heldNote(status: PillStatus): string {
  const parts: string[] = [];
  if (status.held_no_key) parts.push(`${status.held_no_key} waiting for keys`);
  if (status.held_unopened) parts.push(`${status.held_unopened} not opening`);
  if (status.held_unauthored) parts.push(`${status.held_unauthored} refused`);
  if (status.failed_merges) parts.push(`${status.failed_merges} failed to merge`);
  return parts.length ? ` · held: ${parts.join(', ')}` : '';
}

export function errorTagTone(kind: string): 'red' | 'amber' | 'plain' {
  if (kind === 'quota' || kind === 'rate_limit') return 'red';
  if (kind === 'network' || kind === 'auth') return 'amber';
  return 'plain';
}

// ---- the set-up and pairing flow ----

export interface SyncFacts {
  configured: boolean;
  enabled: boolean;
  revoked: boolean;
  user_id: string | null;
  device_id: string | null;
  relay_url: string | null;
}

export type StatusWord = 'not set up' | 'revoked' | 'on' | 'off';

export function statusWord(s: SyncFacts | null): StatusWord | null {
  if (!s) return null;
  if (!s.configured) return 'not set up';
  if (s.revoked) return 'revoked';
  return s.enabled ? 'on' : 'off';
}

export type Side = 'join' | 'show';

export function sideOf(s: SyncFacts | null): Side {
  return s?.configured && s.user_id ? 'show' : 'join';
}

// ---- the phrase ----

export function normalisePhrase(text: string): string {
  return text.toLowerCase().trim().split(/\s+/).filter(Boolean).join(' ');
}

export function phraseValid(text: string): boolean {
  const n = normalisePhrase(text);
  return n !== '' && n.split(' ').length === 24;
}

// ---- pairing ----

export type Phase = 'waiting' | 'starting' | 'verify' | 'working' | 'done';

// The pairing command whose answer the flow waits for.
export type PairCommand = 'start' | 'confirm' | 'join' | 'complete';

// The desktop's pairing panels, read from the shared flow: adding a device
// (this one shows the code) or joining (this one types or scans it). A
// failed start shows no panel, only its error; a finished addition closes.
export type DesktopPairing = 'none' | 'existing_qr' | 'existing_sas' | 'new_input' | 'new_sas' | 'new_waiting' | 'new_done';
export function desktopPairing(f: {
  open: boolean;
  side: Side;
  phase: Phase;
  payload: string;
  out: PairCommand | null;
}): DesktopPairing {
  if (!f.open) return 'none';
  if (f.side === 'show') {
    if (f.phase === 'verify' || f.phase === 'working') return 'existing_sas';
    return f.phase === 'waiting' && f.payload !== '' ? 'existing_qr' : 'none';
  }
  if (f.phase === 'waiting' || f.out === 'join') return 'new_input';
  if (f.phase === 'verify') return 'new_sas';
  return f.phase === 'done' ? 'new_done' : 'new_waiting';
}

// ---- connecting ----

export interface ConnectPlan {
  url: string;
  phrase: string;
  name: string;
}

export function connectPlan(
  f: { relay: 'hosted' | 'self'; typedUrl: string; mode: 'generate' | 'existing'; typed: string; generated: string; name: string },
  hosted: string = HOSTED_RELAY,
  read: (typed: string) => string = normalisePhrase,
): { ok: true; plan: ConnectPlan } | { ok: false; error: string } {
  const url = f.relay === 'hosted' ? hosted : f.typedUrl.trim();
  if (!hasHttpScheme(url)) return { ok: false, error: URL_SCHEME_TEXT };
  const phrase = f.mode === 'existing' ? read(f.typed) : f.generated;
  return { ok: true, plan: { url, phrase, name: f.name.trim() || 'this device' } };
}
