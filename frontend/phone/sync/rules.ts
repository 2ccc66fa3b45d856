// The phone's sync screens as plain rules: the status word, which side of a
// pairing this device is on, the phrase as the enrolment takes it, the texts
// for each failure, the pairing notes and when the account can be deleted.
import { hasFailureCode } from '../../shell/call';
import { failureSays, failureText, type FailureName } from '../../views/sync/failures';
import type { FlowScreen } from '../../views/sync/flow.svelte';
import { HOSTED_RELAY, normalisePhrase, phraseValid, waitStep, type Phase, type Side, type SyncFacts } from '../../views/sync/logic';

// The status, the phrase and the connect plan are the shared rules', as the
// flow both screens use takes them.
export {
  connectPlan,
  normalisePhrase,
  phraseValid,
  sideOf,
  statusWord,
  type ConnectPlan,
  type Phase,
  type Side,
  type StatusWord,
  type SyncFacts,
} from '../../views/sync/logic';

const bare = (url: string) => url.replace(/\/+$/, '');

// Only an account on the hosted relay can be deleted from here.
export function canDeleteAccount(s: SyncFacts | null, hosted: string = HOSTED_RELAY): boolean {
  return !!s && s.configured && !s.revoked && !!s.relay_url && bare(s.relay_url) === bare(hosted);
}

// ---- failure texts ----

// The texts are the shared table's (views/sync/failures); these are the
// failures each screen tells apart, first match first.


export const SETUP_FAILURES: readonly FailureName[] = [
  'invalid_phrase',
  'user_not_found',
  'pubkey_mismatch',
  'user_sign_pub_already_registered',
  'relay_already_claimed',
  'device_limit_reached',
  'relay_unreachable',
];

export function setupErrorText(error: unknown): string {
  // the native check of a relay url says itself what is wrong with it
  if (hasFailureCode(error, 'bad_relay_url')) return String(error);
  return failureText(error, SETUP_FAILURES, 'phone') ?? 'setup did not finish. try again.';
}

export const PAIR_TIMED_OUT = failureSays('pair_timed_out', 'phone');

export const PAIR_FAILURES: readonly FailureName[] = [
  'pair_token_consumed',
  'pair_token_unknown',
  'device_limit_reached',
  'never_deposited',
  'never_ready',
  'rate_limited',
  'pair_token_state_invalid',
  'pairing_check',
  'pair_timed_out',
];

export function pairingErrorText(error: unknown): string {
  return failureText(error, PAIR_FAILURES, 'phone') ?? 'pairing did not finish. try again.';
}

// ---- pairing notes ----

const VERIFY_NOTE = 'these digits must match the ones on the other device. if they do not, go back.';
const NOTES: Readonly<Record<string, string>> = {
  'show:starting': 'making a code.',
  'show:waiting': 'scan this on the other device, or type the words under it.',
  'show:verify': VERIFY_NOTE,
  'join:verify': VERIFY_NOTE,
  'show:working': 'adding it.',
  'join:waiting': 'on the device that already has your writing, open settings, sync, add a device. then scan the code it shows.',
  'join:working': 'joining. press codes match on the other device too.',
};

export function pairingNote(side: Side, phase: Phase, syncEnabled: boolean): string {
  if (phase === 'done') return `paired. ${syncEnabled ? 'it syncs from now on.' : 'turn sync on to start.'}`;
  return NOTES[`${side}:${phase}`] ?? '';
}

// ---- the existing device's poll ----

export const POLL_ROUNDS = 120;

// One failed round of the poll: go on at once, after a pause, or stop with
// the text to show. The native timeout already waited; a session that
// expired or a device that cannot pair ends it.
export type PollStep = { kind: 'now' } | { kind: 'pause'; ms: number } | { kind: 'stop'; text: string };
export function pollStep(error: unknown): PollStep {
  const step = waitStep(error);
  return step.kind === 'stop' ? { kind: 'stop', text: pairingErrorText(error) } : step;
}

export interface PollDeps<T> {
  fetch: () => Promise<T>;
  left: () => boolean;
  sleep?: (ms: number) => Promise<void>;
  rounds?: number;
}
export type PollOutcome<T> = { kind: 'code'; code: T } | { kind: 'failed'; text: string } | { kind: 'left' };

const realSleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export async function pollForCode<T>(deps: PollDeps<T>): Promise<PollOutcome<T>> {
  const sleep = deps.sleep ?? realSleep;
  const rounds = deps.rounds ?? POLL_ROUNDS;
  for (let i = 0; i < rounds; i++) {
    if (deps.left()) return { kind: 'left' };
    try {
      const code = await deps.fetch();
      return deps.left() ? { kind: 'left' } : { kind: 'code', code };
    } catch (e) {
      const step = pollStep(e);
      if (deps.left()) return { kind: 'left' };
      if (step.kind === 'stop') return { kind: 'failed', text: step.text };
      if (step.kind === 'pause') await sleep(step.ms);
    }
  }
  return deps.left() ? { kind: 'left' } : { kind: 'failed', text: PAIR_TIMED_OUT };
}

// ---- the scan screen ----

export type ScanState = 'scanning' | 'paused' | 'read' | 'refused' | 'absent' | 'failed';

export function scanErrorState(error: string): 'refused' | 'absent' | 'failed' {
  if (error.includes('NotAllowedError') || error.includes('Permission')) return 'refused';
  if (error.includes('NotFoundError') || error.includes('DevicesNotFound')) return 'absent';
  return 'failed';
}

export const SCAN_NOTES: Readonly<Record<'refused' | 'absent' | 'failed', string>> = {
  refused: 'quorvel has no camera permission. grant it in system settings, then start the camera again.',
  absent: 'no camera on this device.',
  failed: 'the camera did not open. go back and try again.',
};

// ---- the phone's part of the shared flow ----

export const PHRASE_FAILED = 'could not make a phrase. try again.';

export function phoneScreen(refreshPage: () => void): FlowScreen {
  return {
    refreshPage,
    readPhrase: (typed) => (phraseValid(typed) ? normalisePhrase(typed) : null),
    phraseLengthText: 'phrase must be 24 words',
    phraseFailedText: () => PHRASE_FAILED,
    connectErrorText: setupErrorText,
    turnOnErrorText: setupErrorText,
    pairingErrorText: (e) => pairingErrorText(e),
    waitForCode: (fetch, left) => pollForCode({ fetch, left }),
    listDevices: true,
    waitForPull: false,
  };
}
