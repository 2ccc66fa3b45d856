// The existing device's wait for the joining device: rounds of
// `pair_existing_fetch_sas`, each of which polls the relay a few times
// itself. The loop stops at the first code, when cancelled, on a failure
// that no retry can mend, or after its rounds.
import { WAIT_ROUNDS, WAIT_TIMED_OUT_TEXT, waitStep } from './logic';

export interface JoinerCode {
  sas: string;
  ephemeral_pub_b64: string;
}
export type WaitOutcome = { kind: 'code'; code: JoinerCode } | { kind: 'failed'; text: string } | { kind: 'cancelled' };

export interface WaitDeps {
  fetch: () => Promise<JoinerCode>;
  cancelled: () => boolean;
  sleep?: (ms: number) => Promise<void>;
  rounds?: number;
}

const realSleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

export async function waitForJoiner(deps: WaitDeps): Promise<WaitOutcome> {
  const sleep = deps.sleep ?? realSleep;
  const rounds = deps.rounds ?? WAIT_ROUNDS;
  for (let i = 0; i < rounds; i++) {
    if (deps.cancelled()) return { kind: 'cancelled' };
    try {
      const code = await deps.fetch();
      if (deps.cancelled()) return { kind: 'cancelled' };
      return { kind: 'code', code };
    } catch (e) {
      const step = waitStep(e);
      if (step.kind === 'stop') return deps.cancelled() ? { kind: 'cancelled' } : { kind: 'failed', text: step.text };
      if (step.kind === 'pause') await sleep(step.ms);
    }
  }
  return deps.cancelled() ? { kind: 'cancelled' } : { kind: 'failed', text: WAIT_TIMED_OUT_TEXT };
}
