// The front end's one save queue. Saves run one after another in the order
// they were queued; each carries everything it needs (page, command, trail
// id, JSON, CRDT state), taken when it was queued, so a save queued while
// leaving a page never picks up the next page's mode. A save that fails is
// kept, whoever queued it, and tried again on the retry schedule and at once
// after an unlock, until it lands or its page is gone; a newer save of the
// same page replaces it. Kept saves are mirrored into session storage so the
// reload an unlock may do does not lose them.
import { base64ToBytes, bytesToBase64 } from './bytes';
import * as cmd from '../../shell/commands';
import { saveHealth, type SaveHealthStore } from './health';
import { errorText, isGonePage, retryDelayMs } from './schedule';

export type SaveCommand = 'save_page_content' | 'save_trail_content';
export type SaveOrigin = 'autosave' | 'leave' | 'hide' | 'unmount' | 'pin' | 'link' | 'flush' | 'retry';

export interface SaveJob {
  pageId: string;
  command: SaveCommand;
  trailId: string | null;
  contentJson: string;
  yjsState: Uint8Array | null;
  origin: SaveOrigin;
}

export type SaveOutcome = { ok: true } | { ok: false; error: string; gone: boolean; superseded?: boolean };

export const UNSAVED_KEY = 'quorvel:unsaved';

type Timer = unknown;
export interface QueueDeps {
  send(job: SaveJob): Promise<unknown>;
  setTimer(fn: () => void, ms: number): Timer;
  clearTimer(t: Timer): void;
  storage: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | null;
  health: SaveHealthStore;
  error(...args: unknown[]): void;
  info(...args: unknown[]): void;
}

interface Entry {
  job: SaveJob;
  seq: number;
  resolve(o: SaveOutcome): void;
}

export class SaveQueue {
  private waiting: Entry[] = [];
  private running: Entry | null = null;
  private seq = 0;
  private latest = new Map<string, number>(); // page id → seq of its newest save
  private keptJobs = new Map<string, { job: SaveJob; seq: number }>();
  private timer: Timer | null = null;
  private round = 0;
  private idle: (() => void)[] = [];
  private landedListeners = new Set<(job: SaveJob) => void>();

  constructor(private deps: QueueDeps) {
    this.readStored();
  }

  // Queues a save; answers when it ran.
  enqueue(job: SaveJob): Promise<SaveOutcome> {
    const seq = ++this.seq;
    if (job.origin !== 'retry') this.latest.set(job.pageId, seq);
    return new Promise<SaveOutcome>((resolve) => {
      this.waiting.push({ job, seq, resolve });
      this.pump();
    });
  }

  // A save of the page is queued, running or kept.
  busy(pageId: string): boolean {
    return (
      this.keptJobs.has(pageId) ||
      this.running?.job.pageId === pageId ||
      this.waiting.some((e) => e.job.pageId === pageId)
    );
  }

  // Something is queued or running.
  working(): boolean {
    return this.running !== null || this.waiting.length > 0;
  }

  kept(pageId: string): SaveJob | undefined {
    return this.keptJobs.get(pageId)?.job;
  }

  keptCount(): number {
    return this.keptJobs.size;
  }

  onLanded(listener: (job: SaveJob) => void): () => void {
    this.landedListeners.add(listener);
    return () => this.landedListeners.delete(listener);
  }

  // Tries every kept save now (after an unlock, or before the journal closes).
  retryNow(): Promise<void> {
    if (this.timer !== null) {
      this.deps.clearTimer(this.timer);
      this.timer = null;
    }
    return this.retryKept();
  }

  // Settles when nothing is queued or running.
  drain(): Promise<void> {
    if (!this.running && !this.waiting.length) return Promise.resolve();
    return new Promise((resolve) => this.idle.push(resolve));
  }

  private async retryKept(): Promise<void> {
    const jobs = [...this.keptJobs.values()];
    await Promise.all(jobs.map((k) => this.enqueueRetry(k.job, k.seq)));
  }

  private enqueueRetry(job: SaveJob, keptSeq: number): Promise<SaveOutcome> {
    return new Promise<SaveOutcome>((resolve) => {
      // A retry carries the seq of the save it repeats, so a newer save of
      // the page still wins over it.
      this.waiting.push({ job: { ...job, origin: 'retry' }, seq: keptSeq, resolve });
      this.pump();
    });
  }

  private pump(): void {
    if (this.running) return;
    const next = this.waiting.shift();
    if (!next) {
      const idle = this.idle.splice(0);
      for (const f of idle) f();
      return;
    }
    this.running = next;
    void this.run(next).then((outcome) => {
      this.running = null;
      next.resolve(outcome);
      this.pump();
    });
  }

  private async run(e: Entry): Promise<SaveOutcome> {
    const { job } = e;
    const newest = this.latest.get(job.pageId) ?? 0;
    if (job.origin === 'retry' && (newest > e.seq || this.keptJobs.get(job.pageId)?.seq !== e.seq)) {
      return { ok: false, error: 'superseded', gone: false, superseded: true };
    }
    try {
      await this.deps.send(job);
    } catch (err) {
      return this.failed(e, err);
    }
    this.landed(e);
    return { ok: true };
  }

  private landed(e: Entry): void {
    const k = this.keptJobs.get(e.job.pageId);
    if (k && k.seq <= e.seq) {
      this.keptJobs.delete(e.job.pageId);
      this.store();
    }
    if (!this.keptJobs.size) {
      this.round = 0;
      if (this.timer !== null) {
        this.deps.clearTimer(this.timer);
        this.timer = null;
      }
      this.deps.health.clear();
    }
    for (const l of [...this.landedListeners]) {
      try {
        l(e.job);
      } catch (err) {
        this.deps.error('save listener threw:', err);
      }
    }
  }

  private failed(e: Entry, err: unknown): SaveOutcome {
    const { job } = e;
    const error = errorText(err);
    if (isGonePage(err)) {
      this.deps.info(job.origin === 'leave' ? 'left a page that is gone:' : 'a save found its page gone:', error);
      const k = this.keptJobs.get(job.pageId);
      if (k && k.seq <= e.seq) {
        this.keptJobs.delete(job.pageId);
        this.store();
      }
      if (!this.keptJobs.size) this.deps.health.clear();
      return { ok: false, error, gone: true };
    }
    this.deps.error('save failed:', error);
    this.deps.health.recordFailure();
    const newest = this.latest.get(job.pageId) ?? 0;
    const k = this.keptJobs.get(job.pageId);
    // Keep it unless a newer save of the page is already on its way.
    if (newest <= e.seq && (!k || k.seq <= e.seq)) {
      this.keptJobs.set(job.pageId, { job: { ...job }, seq: e.seq });
      this.store();
    }
    this.arm();
    return { ok: false, error, gone: false };
  }

  private arm(): void {
    if (this.timer !== null || !this.keptJobs.size) return;
    this.round += 1;
    this.timer = this.deps.setTimer(() => {
      this.timer = null;
      void this.retryKept();
    }, retryDelayMs(this.round));
  }

  private store(): void {
    const s = this.deps.storage;
    if (!s) return;
    try {
      if (!this.keptJobs.size) {
        s.removeItem(UNSAVED_KEY);
        return;
      }
      const rows = [...this.keptJobs.values()].map(({ job }) => ({
        pageId: job.pageId,
        command: job.command,
        trailId: job.trailId,
        contentJson: job.contentJson,
        yjsState: job.yjsState ? bytesToBase64(job.yjsState) : null,
      }));
      s.setItem(UNSAVED_KEY, JSON.stringify(rows));
    } catch (err) {
      this.deps.error('could not keep unsaved writing across a reload:', err);
    }
  }

  private readStored(): void {
    const s = this.deps.storage;
    if (!s) return;
    let rows: unknown;
    try {
      const text = s.getItem(UNSAVED_KEY);
      if (!text) return;
      rows = JSON.parse(text);
    } catch {
      return;
    }
    for (const job of parseStoredJobs(rows)) {
      const seq = ++this.seq;
      this.keptJobs.set(job.pageId, { job, seq });
      this.latest.set(job.pageId, seq);
    }
    if (this.keptJobs.size) {
      this.deps.health.markFailing();
      this.arm();
    }
  }
}

export function parseStoredJobs(rows: unknown): SaveJob[] {
  if (!Array.isArray(rows)) return [];
  const out: SaveJob[] = [];
  for (const r of rows) {
    if (!r || typeof r !== 'object') continue;
    const o = r as Record<string, unknown>;
    if (typeof o.pageId !== 'string' || !o.pageId || typeof o.contentJson !== 'string') continue;
    if (o.command !== 'save_page_content' && o.command !== 'save_trail_content') continue;
    const trailId = typeof o.trailId === 'string' ? o.trailId : null;
    if (o.command === 'save_trail_content' && !trailId) continue;
    const yjsState = typeof o.yjsState === 'string' ? base64ToBytes(o.yjsState) : null;
    out.push({ pageId: o.pageId, command: o.command, trailId, contentJson: o.contentJson, yjsState, origin: 'retry' });
  }
  return out;
}

let shared: SaveQueue | null = null;

// The front end's queue, made on first use; it sends through the command
// wrappers and retries at once when the journal is unlocked.
export function saveQueue(): SaveQueue {
  if (shared) return shared;
  const storage = (() => {
    try {
      return typeof sessionStorage === 'undefined' ? null : sessionStorage;
    } catch {
      return null;
    }
  })();
  shared = new SaveQueue({
    send: sendSave,
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
    storage,
    health: saveHealth,
    error: (...a) => console.error(...a),
    info: (...a) => console.info(...a),
  });
  if (typeof window !== 'undefined') {
    const q = shared;
    window.addEventListener('quorvel:unlocked', () => void q.retryNow());
  }
  return shared;
}

function sendSave(job: SaveJob): Promise<unknown> {
  if (job.command === 'save_trail_content') return cmd.save_trail_content(job.trailId ?? '', job.pageId, job.contentJson);
  return cmd.save_page_content(job.pageId, job.contentJson, job.yjsState);
}
