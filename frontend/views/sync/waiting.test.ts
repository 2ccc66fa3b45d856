import { describe, expect, it } from 'vitest';
import { waitForJoiner, type JoinerCode } from './waiting';

const CODE: JoinerCode = { sas: '123456', ephemeral_pub_b64: 'AAAA' };

// Rounds answer from the script in turn (an error text or the code); the
// pauses taken are recorded.
function run(script: (string | JoinerCode)[], rounds = 120, cancelAfter = Infinity) {
  const pauses: number[] = [];
  let calls = 0;
  const outcome = waitForJoiner({
    rounds,
    cancelled: () => calls >= cancelAfter,
    sleep: async (ms) => void pauses.push(ms),
    fetch: async () => {
      const next = script[Math.min(calls, script.length - 1)]!;
      calls++;
      if (typeof next === 'string') throw next;
      return next;
    },
  });
  return outcome.then((o) => ({ o, pauses, calls: () => calls }));
}

describe('the waiting loop', () => {
  it('starts the next round at once after the native timeout, then shows the code', async () => {
    const { o, pauses } = await run(['pair_ephemeral timed out: relay returned 404 ephemeral_not_ready: x', 'pair_ephemeral timed out: y', CODE]);
    expect(o).toEqual({ kind: 'code', code: CODE });
    expect(pauses).toEqual([]);
  });

  it('pauses 1.5 s after any other failure', async () => {
    const { o, pauses } = await run(['transport: refused', 'transport: refused', CODE]);
    expect(o.kind).toBe('code');
    expect(pauses).toEqual([1500, 1500]);
  });

  it.each([
    ['pair_ephemeral timed out: relay returned 410 pair_token_expired: pairing session expired', 'this pair code expired. start over with a fresh code.'],
    ['device not configured', 'device not configured'],
    ['relay url not set', 'relay url not set'],
    ['pair token not a uuid: x', 'pair token not a uuid: x'],
  ])('ends at the first %j', async (error, text) => {
    const r = await run([error, CODE]);
    expect(r.o).toEqual({ kind: 'failed', text });
    expect(r.calls()).toBe(1);
  });

  it('gives up after its rounds with the timed-out text', async () => {
    const r = await run(['pair_ephemeral timed out: z'], 120);
    expect(r.o).toEqual({ kind: 'failed', text: 'timed out waiting for the other device. start over with a fresh code.' });
    expect(r.calls()).toBe(120);
  });

  it('stops at the next round once cancelled', async () => {
    const r = await run(['pair_ephemeral timed out: z'], 120, 3);
    expect(r.o).toEqual({ kind: 'cancelled' });
    expect(r.calls()).toBe(3);
  });
});
