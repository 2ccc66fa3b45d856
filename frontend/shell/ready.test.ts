import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeWindow } from './testing';

let frames: FrameRequestCallback[];

beforeEach(() => {
  vi.useFakeTimers();
  vi.resetModules();
  frames = [];
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('the first screen shown', () => {
  it('tells the shell once, after the frame that shows it', async () => {
    const { window: w } = installFakeWindow();
    let told = 0;
    let times: { scriptMs: number; shownMs: number } | null = null;
    (w.__QUORVEL__ as Record<string, unknown>).app = {
      getVersion: async () => '0',
      ready: async (t: { scriptMs: number; shownMs: number }) => ((times = t), (told += 1)),
    };
    const { firstScreenShown } = await import('./ready');
    firstScreenShown();
    firstScreenShown();
    expect(told).toBe(0);
    frames.splice(0).forEach((f) => f(0));
    expect(told).toBe(0); // the frame is still being made
    vi.runAllTimers();
    expect(told).toBe(1);
    expect(times!.shownMs).toBeGreaterThanOrEqual(times!.scriptMs);
    firstScreenShown();
    frames.splice(0).forEach((f) => f(0));
    vi.runAllTimers();
    expect(told).toBe(1);
  });

  it('asks nothing of a shell without the call, nor of a page without a shell', async () => {
    const { window: w } = installFakeWindow();
    (w.__QUORVEL__ as Record<string, unknown>).app = { getVersion: async () => '0' };
    const { firstScreenShown } = await import('./ready');
    firstScreenShown();
    frames.splice(0).forEach((f) => f(0));
    expect(() => vi.runAllTimers()).not.toThrow();
    delete w.__QUORVEL__;
    vi.resetModules();
    const again = await import('./ready');
    again.firstScreenShown();
    frames.splice(0).forEach((f) => f(0));
    expect(() => vi.runAllTimers()).not.toThrow();
  });

  it('holds the work kept off the first screen until the shell was told, then runs it at once', async () => {
    const { window: w } = installFakeWindow();
    const order: string[] = [];
    (w.__QUORVEL__ as Record<string, unknown>).app = { getVersion: async () => '0', ready: async () => order.push('told') };
    const { afterFirstScreen, firstScreenShown } = await import('./ready');
    afterFirstScreen(() => order.push('a'));
    afterFirstScreen(() => order.push('b'));
    firstScreenShown();
    frames.splice(0).forEach((f) => f(0));
    expect(order).toEqual([]);
    vi.runAllTimers();
    expect(order).toEqual(['told', 'a', 'b']);
    afterFirstScreen(() => order.push('c'));
    expect(order).toEqual(['told', 'a', 'b', 'c']);
  });

  it('runs the held work at once where no frame ever comes', async () => {
    installFakeWindow();
    vi.stubGlobal('requestAnimationFrame', undefined);
    const { afterFirstScreen, firstScreenShown } = await import('./ready');
    const ran: string[] = [];
    afterFirstScreen(() => ran.push('a'));
    firstScreenShown();
    expect(ran).toEqual(['a']);
  });
});
