import { describe, expect, it, vi } from 'vitest';
import { shouldIdleLock } from './idle';
import { installQuitFlush, registerFlush, runFlushes } from './flush';
import { installFakeWindow } from './testing';

describe('shouldIdleLock', () => {
  it.each<[string, boolean, boolean, number, number, boolean]>([
    ['exactly the timeout is not idle', true, false, 5, 300_000, false],
    ['one millisecond more is', true, false, 5, 300_001, true],
    ['a timeout of 0 never locks', true, false, 0, 10 ** 9, false],
    ['a negative timeout never locks', true, false, -5, 10 ** 9, false],
    ['an unencrypted journal never locks', false, false, 5, 10 ** 9, false],
    ['an already locked journal does not lock again', true, true, 5, 10 ** 9, false],
    ['fifteen minutes', true, false, 15, 15 * 60_000 + 1, true],
  ])('%s', (_n, encrypted, locked, timeout, idle, want) => {
    expect(shouldIdleLock(encrypted, locked, timeout, idle)).toBe(want);
  });
});

describe('the flush registry', () => {
  it('waits for every flush, failing ones included', async () => {
    const done: string[] = [];
    const a = registerFlush(async () => {
      await new Promise((r) => setTimeout(r, 5));
      done.push('a');
    });
    const b = registerFlush(async () => {
      done.push('b');
      throw new Error('refused');
    });
    expect(await runFlushes(1000)).toBe('done');
    expect(done.sort()).toEqual(['a', 'b']);
    a();
    b();
  });

  it('gives up after the time limit', async () => {
    vi.useFakeTimers();
    try {
      const stop = registerFlush(() => new Promise(() => {}));
      const result = runFlushes(5000);
      await vi.advanceTimersByTimeAsync(4999);
      let settled = false;
      void result.then(() => (settled = true));
      await Promise.resolve();
      expect(settled).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(await result).toBe('timeout');
      stop();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('the quit flush', () => {
  it('lets the native side run every registered flush and wait for it', async () => {
    const { window: w } = installFakeWindow();
    installQuitFlush();
    const done: string[] = [];
    const stop = registerFlush(async () => {
      done.push('saved');
    });
    const flush = (w as unknown as { __quorvelFlush: (ms?: number) => Promise<string> }).__quorvelFlush;
    expect(await flush(3000)).toBe('done');
    expect(done).toEqual(['saved']);
    stop();
  });
});
