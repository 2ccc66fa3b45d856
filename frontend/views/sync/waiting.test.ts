import { describe, expect, it } from 'vitest';
import { codedFailure as coded } from '../../shell/testing';
import { waitForJoiner, type JoinerCode } from './waiting';

const CODE: JoinerCode = { sas: '123456', ephemeral_pub_b64: 'AAAA' };

const isCode = (x: unknown): x is JoinerCode => typeof x === 'object' && x !== null && 'sas' in x;

// Rounds answer from the script in turn (a failure or the code); the
// pauses taken are recorded.
function run(script: unknown[], rounds = 120, cancelAfter = Infinity) {
  const pauses: number[] = [];
  let calls = 0;
  const outcome = waitForJoiner({
    rounds,
    cancelled: () => calls >= cancelAfter,
    sleep: async (ms) => void pauses.push(ms),
    fetch: async () => {
      const next = script[Math.min(calls, script.length - 1)]!;
      calls++;
      if (!isCode(next)) throw next;
      return next;
    },
  });
  return outcome.then((o) => ({ o, pauses, calls: () => calls }));
}

describe('the waiting loop', () => {
  it('starts the next round at once after the native timeout, then shows the code', async () => {
    const { o, pauses } = await run([
      coded('pair_ephemeral timed out: relay returned 404 ephemeral_not_ready: x', 'pair_timed_out'),
      coded('pair_ephemeral timed out: y', 'pair_timed_out'),
      CODE,
    ]);
    expect(o).toEqual({ kind: 'code', code: CODE });
    expect(pauses).toEqual([]);
  });

  it('pauses 1.5 s after any other failure', async () => {
    const { o, pauses } = await run([coded('transport: refused', 'relay_unreachable'), 'pair_ephemeral timed out: as text alone', CODE]);
    expect(o.kind).toBe('code');
    expect(pauses).toEqual([1500, 1500]);
  });

  it.each([
    [coded('pair_ephemeral timed out: relay returned 410 pair_token_expired: pairing session expired', 'pair_token_expired'), 'this pair code expired. start over with a fresh code.'],
    [coded('device not configured', 'device_not_configured'), 'device not configured'],
    [coded('relay url not set', 'relay_url_unset'), 'relay url not set'],
    [coded('pair token not a uuid: x', 'bad_pair_token'), 'pair token not a uuid: x'],
    [coded('user_id not a uuid: x', 'bad_user_id'), 'user_id not a uuid: x'],
    [coded('no pairing was started here for this token', 'pairing_not_started'), 'no pairing was started here for this token'],
  ])('ends at the first %s', async (error, text) => {
    const r = await run([error, CODE]);
    expect(r.o).toEqual({ kind: 'failed', text });
    expect(r.calls()).toBe(1);
  });

  it('gives up after its rounds with the timed-out text', async () => {
    const r = await run([coded('pair_ephemeral timed out: z', 'pair_timed_out')], 120);
    expect(r.o).toEqual({ kind: 'failed', text: 'timed out waiting for the other device. start over with a fresh code.' });
    expect(r.calls()).toBe(120);
  });

  it('stops at the next round once cancelled', async () => {
    const r = await run([coded('pair_ephemeral timed out: z', 'pair_timed_out')], 120, 3);
    expect(r.o).toEqual({ kind: 'cancelled' });
    expect(r.calls()).toBe(3);
  });
});
