import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeWindow, type FakeBridge } from './testing';
import { registerFlush } from './flush';
import { drainLaunchActions, lockNow, idleTick, openFocus, root, showNotice, unlocked } from './root.svelte';

let bridge: FakeBridge;
let events: string[];

beforeEach(() => {
  ({ bridge, events } = installFakeWindow());
  Object.assign(root, { locked: false, lockSettled: true, startupFailure: null, encrypted: false, lockTimeout: 0 });
});

describe('the idle lock', () => {
  it('runs the registered flushes before it closes the journal', async () => {
    const order: string[] = [];
    const stop = registerFlush(async () => {
      await new Promise((r) => setTimeout(r, 10));
      order.push('flush');
    });
    bridge.answers.set('lock', () => {
      order.push('lock');
      return null;
    });
    const p = lockNow();
    expect(root.locked).toBe(true);
    expect(root.lockSettled).toBe(false);
    await p;
    expect(order).toEqual(['flush', 'lock']);
    expect(root.lockSettled).toBe(true);
    stop();
  });

  it('waits at most five seconds for a flush that hangs', async () => {
    vi.useFakeTimers();
    try {
      const stop = registerFlush(() => new Promise(() => {}));
      const p = lockNow();
      await vi.advanceTimersByTimeAsync(4999);
      expect(bridge.calls.map((c) => c.cmd)).not.toContain('lock');
      await vi.advanceTimersByTimeAsync(1);
      await p;
      expect(bridge.calls.map((c) => c.cmd)).toContain('lock');
      stop();
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps the lock screen when lock fails, and lets it take a passphrase', async () => {
    bridge.answers.set('lock', () => {
      throw 'poisoned lock: another task failed inside';
    });
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    await lockNow();
    expect(errors).toHaveBeenCalledWith('lock: could not close the database');
    expect(root.locked).toBe(true);
    expect(root.lockSettled).toBe(true);
    errors.mockRestore();
  });

  it('locks on the tick only past the timeout', () => {
    Object.assign(root, { encrypted: true, lockTimeout: 5, lastActivity: 0 });
    idleTick(300_000);
    expect(root.locked).toBe(false);
    idleTick(300_001);
    expect(root.locked).toBe(true);
  });
});

describe('launch actions and the lock', () => {
  it('stay queued while locked or while the file waits for its passphrase', async () => {
    root.locked = true;
    await drainLaunchActions();
    root.locked = false;
    root.startupFailure = { message: 'm', db_path: '/x', needs_passphrase: true };
    await drainLaunchActions();
    root.startupFailure = { message: 'm', db_path: '/x', needs_passphrase: false };
    await drainLaunchActions();
    expect(bridge.calls.map((c) => c.cmd)).not.toContain('take_desktop_actions');
  });

  it('are drained after unlock, then the page hears it is unlocked', async () => {
    root.locked = true;
    const queue = [{ kind: 'new-page' }];
    bridge.answers.set('take_desktop_actions', () => queue.splice(0));
    bridge.answers.set('create_new_page', (a) => ({ page: { id: 'n', date: (a as { date: string }).date, page_number: 1 } }));
    unlocked();
    expect(root.locked).toBe(false);
    await vi.waitFor(() => expect(events).toContain('quorvel:unlocked'));
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['take_desktop_actions', 'create_new_page']);
    expect(root.continueFocus?.page_id).toBe('n');
  });
});

describe('intents and notices', () => {
  it('counts seq up so the same intent twice is new', () => {
    const focus = { page_id: 'p', date: '2026-12-15', page_number: 1 };
    openFocus(focus, { capture: 'same' });
    const first = root.desktopIntent!.seq;
    openFocus(focus, { capture: 'same' });
    expect(root.desktopIntent).toEqual({ seq: first + 1, pageId: 'p', capture: 'same' });
    expect(root.space).toBe('page');
  });

  it('clears a notice after six seconds, a new one replacing it', () => {
    vi.useFakeTimers();
    try {
      showNotice('one');
      vi.advanceTimersByTime(4000);
      showNotice('two');
      vi.advanceTimersByTime(5999);
      expect(root.notice).toBe('two');
      vi.advanceTimersByTime(1);
      expect(root.notice).toBe('');
    } finally {
      vi.useRealTimers();
    }
  });
});
