import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SaveHealthStore } from './health';
import { SaveQueue, UNSAVED_KEY, parseStoredJobs, type SaveJob, type SaveOrigin } from './queue';
import { retryDelayMs } from './schedule';
import { codedFailure } from '../../shell/testing';

class MemStorage {
  map = new Map<string, string>();
  getItem(k: string) {
    return this.map.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, v);
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
}

function job(pageId: string, contentJson: string, extra: Partial<SaveJob> = {}): SaveJob {
  return { pageId, command: 'save_page_content', trailId: null, contentJson, yjsState: null, origin: 'autosave', ...extra };
}

function setup(storage = new MemStorage()) {
  const sent: { at: number; job: SaveJob }[] = [];
  let fail: unknown = null;
  let delay = 0;
  const health = new SaveHealthStore();
  const errors: unknown[][] = [];
  const infos: unknown[][] = [];
  const start = Date.now();
  const q = new SaveQueue({
    send: async (j) => {
      sent.push({ at: Date.now() - start, job: j });
      if (delay) await new Promise((r) => setTimeout(r, delay));
      if (fail) throw fail;
      return null;
    },
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
    storage,
    health,
    error: (...a) => errors.push(a),
    info: (...a) => infos.push(a),
  });
  return {
    q,
    sent,
    health,
    errors,
    infos,
    storage,
    failWith: (t: unknown) => (fail = t),
    slow: (ms: number) => (delay = ms),
  };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('retry schedule', () => {
  it.each([
    [1, 2000],
    [2, 5000],
    [3, 10000],
    [4, 30000],
    [9, 30000],
  ])('round %i waits %i ms', (round, ms) => {
    expect(retryDelayMs(round)).toBe(ms);
  });
});

describe('save queue', () => {
  it('runs saves one after another in the order queued', async () => {
    const t = setup();
    t.slow(100);
    const a = t.q.enqueue(job('p1', 'a'));
    const b = t.q.enqueue(job('p2', 'b'));
    expect(t.q.busy('p2')).toBe(true);
    await vi.advanceTimersByTimeAsync(250);
    await Promise.all([a, b]);
    expect(t.sent.map((s) => s.job.contentJson)).toEqual(['a', 'b']);
    expect(t.sent[1]!.at).toBeGreaterThanOrEqual(100);
    expect(t.q.busy('p2')).toBe(false);
  });

  // Every way a save can be queued keeps its failure.
  it.each<SaveOrigin>(['autosave', 'leave', 'hide', 'unmount', 'pin', 'link', 'flush'])(
    'keeps a failed %s save and retries it after 2, 5, 10, 30, 30 s',
    async (origin) => {
      const t = setup();
      t.failWith('disk is full');
      const out = await t.q.enqueue(job('p1', 'doc', { origin, command: 'save_trail_content', trailId: 't1' }));
      expect(out).toEqual({ ok: false, error: 'disk is full', gone: false });
      expect(t.health.get()).toEqual({ failing: true, attempts: 1 });
      expect(t.q.kept('p1')?.contentJson).toBe('doc');
      expect(JSON.parse(t.storage.getItem(UNSAVED_KEY)!)).toEqual([
        { pageId: 'p1', command: 'save_trail_content', trailId: 't1', contentJson: 'doc', yjsState: null },
      ]);
      const times: number[] = [];
      for (const wait of [2000, 5000, 10000, 30000, 30000]) {
        const before = t.sent.length;
        await vi.advanceTimersByTimeAsync(wait - 1);
        expect(t.sent.length).toBe(before);
        await vi.advanceTimersByTimeAsync(1);
        expect(t.sent.length).toBe(before + 1);
        times.push(t.sent.at(-1)!.at - t.sent.at(-2)!.at);
      }
      expect(times).toEqual([2000, 5000, 10000, 30000, 30000]);
      expect(t.sent.every((s) => s.job.command === 'save_trail_content' && s.job.trailId === 't1')).toBe(true);
      expect(t.health.get().attempts).toBe(6);
      t.failWith(null);
      await vi.advanceTimersByTimeAsync(30000);
      expect(t.health.get()).toEqual({ failing: false, attempts: 0 });
      expect(t.q.kept('p1')).toBeUndefined();
      expect(t.storage.getItem(UNSAVED_KEY)).toBeNull();
      await vi.advanceTimersByTimeAsync(120000);
      expect(t.sent.length).toBe(7);
    },
  );

  it('lets a newer save of the page replace the kept one', async () => {
    const t = setup();
    t.failWith('busy');
    await t.q.enqueue(job('p1', 'old'));
    t.failWith(null);
    await t.q.enqueue(job('p1', 'new'));
    expect(t.q.kept('p1')).toBeUndefined();
    expect(t.health.get().failing).toBe(false);
    await vi.advanceTimersByTimeAsync(60000);
    expect(t.sent.map((s) => s.job.contentJson)).toEqual(['old', 'new']);
  });

  it('keeps the newer one when both fail, and retries only it', async () => {
    const t = setup();
    t.failWith('busy');
    await t.q.enqueue(job('p1', 'old'));
    await t.q.enqueue(job('p1', 'new'));
    expect(t.q.kept('p1')?.contentJson).toBe('new');
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.sent.map((s) => s.job.contentJson)).toEqual(['old', 'new', 'new']);
  });

  it('keeps saves of two pages and stays failing until both landed', async () => {
    const t = setup();
    t.failWith('busy');
    await t.q.enqueue(job('p1', 'a'));
    await t.q.enqueue(job('p2', 'b'));
    expect(t.q.keptCount()).toBe(2);
    t.failWith(null);
    await t.q.enqueue(job('p1', 'a2'));
    expect(t.health.get().failing).toBe(true);
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.sent.map((s) => s.job.contentJson)).toEqual(['a', 'b', 'a2', 'b']);
    expect(t.health.get().failing).toBe(false);
  });

  const GONE = codedFailure('Query returned no rows', 'page_not_found');

  it('drops a save whose page is gone, with a log line and no alert', async () => {
    const t = setup();
    t.failWith(GONE);
    const out = await t.q.enqueue(job('p1', 'x', { origin: 'leave' }));
    expect(out).toMatchObject({ ok: false, gone: true });
    expect(t.q.kept('p1')).toBeUndefined();
    expect(t.health.get().failing).toBe(false);
    expect(t.infos[0]![0]).toBe('left a page that is gone:');
    await vi.advanceTimersByTimeAsync(60000);
    expect(t.sent.length).toBe(1);
  });

  it('stops retrying a kept save once its page is gone', async () => {
    const t = setup();
    t.failWith('busy');
    await t.q.enqueue(job('p1', 'x'));
    t.failWith(GONE);
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.q.keptCount()).toBe(0);
    expect(t.health.get().failing).toBe(false);
    expect(t.storage.getItem(UNSAVED_KEY)).toBeNull();
  });

  // The code decides, not the words: the same text without it is a failure
  // to keep and retry, and another code is not a gone page.
  it.each<[string, unknown, boolean]>([
    ['the code', GONE, true],
    ['the text alone', 'Query returned no rows', false],
    ['another code', codedFailure('pin_not_found', 'pin_not_found'), false],
  ])('a page is gone by %s', async (_, failure, gone) => {
    const t = setup();
    t.failWith(failure);
    const out = await t.q.enqueue(job('p1', 'x'));
    expect(out).toMatchObject({ ok: false, error: String(failure), gone });
    expect(t.q.kept('p1') !== undefined).toBe(!gone);
  });

  it('retries at once when asked (an unlock)', async () => {
    const t = setup();
    t.failWith('unlock the app first');
    await t.q.enqueue(job('p1', 'x'));
    t.failWith(null);
    await t.q.retryNow();
    expect(t.sent.length).toBe(2);
    expect(t.health.get().failing).toBe(false);
    await vi.advanceTimersByTimeAsync(60000);
    expect(t.sent.length).toBe(2);
  });

  it('reads kept saves back after a reload and sends them', async () => {
    const storage = new MemStorage();
    const first = setup(storage);
    first.failWith('unlock the app first');
    await first.q.enqueue(job('p1', 'x', { yjsState: new Uint8Array([1, 2, 255]) }));
    const t = setup(storage);
    expect(t.health.get().failing).toBe(true);
    expect(t.q.busy('p1')).toBe(true);
    expect(Array.from(t.q.kept('p1')!.yjsState!)).toEqual([1, 2, 255]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.sent.length).toBe(1);
    expect(Array.from(t.sent[0]!.job.yjsState!)).toEqual([1, 2, 255]);
    expect(storage.getItem(UNSAVED_KEY)).toBeNull();
  });

  it('drain waits for what is queued', async () => {
    const t = setup();
    t.slow(500);
    void t.q.enqueue(job('p1', 'a'));
    let done = false;
    void t.q.drain().then(() => (done = true));
    await vi.advanceTimersByTimeAsync(499);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(2);
    expect(done).toBe(true);
  });
});

describe('stored kept saves', () => {
  it.each([
    ['not an array', { pageId: 'p' }, 0],
    ['no page id', [{ command: 'save_page_content', contentJson: '{}' }], 0],
    ['unknown command', [{ pageId: 'p', command: 'drop_table', contentJson: '{}' }], 0],
    ['trail save without trail', [{ pageId: 'p', command: 'save_trail_content', contentJson: '{}' }], 0],
    ['good row', [{ pageId: 'p', command: 'save_page_content', contentJson: '{}', trailId: null, yjsState: null }], 1],
  ])('%s', (_name, rows, n) => {
    expect(parseStoredJobs(rows)).toHaveLength(n);
  });
});
