// The journal store's rules, apart from the store: what a `sync-pulled`
// event or a local write says changed, how several of them add up, and
// which of the held reads that calls for.

// What changed. `all` stands for every page, trail and pin held; settings
// are apart, since a local write of pages, pins or trails never changes them.
export interface Changes {
  all: boolean;
  pages: ReadonlySet<string>;
  trails: ReadonlySet<string>;
  pins: boolean;
  settings: boolean;
}

export const NOTHING: Changes = { all: false, pages: new Set(), trails: new Set(), pins: false, settings: false };
// A payload-less event: anything may have changed.
export const EVERYTHING: Changes = { all: true, pages: new Set(), trails: new Set(), pins: true, settings: true };
// A local write that fired `quorvel:trail-mutated`: it names nothing, and
// may have changed pages, pins or trails.
export const LOCAL_WRITE: Changes = { all: true, pages: new Set(), trails: new Set(), pins: true, settings: false };

function ids(v: unknown): Set<string> | null {
  if (!Array.isArray(v) || !v.every((x) => typeof x === 'string')) return null;
  return new Set(v as string[]);
}

// The payload of `sync-pulled`: {pages, trails, pins, settings}; none, or
// one this page cannot read, means anything may have changed.
export function readPulled(payload: unknown): Changes {
  if (!payload || typeof payload !== 'object' || Array.isArray(payload)) return EVERYTHING;
  const p = payload as Record<string, unknown>;
  const pages = ids(p.pages);
  const trails = ids(p.trails);
  if (!pages || !trails || typeof p.pins !== 'boolean' || typeof p.settings !== 'boolean') return EVERYTHING;
  return { all: false, pages, trails, pins: p.pins, settings: p.settings };
}

export function coalesce(a: Changes, b: Changes): Changes {
  const all = a.all || b.all;
  return {
    all,
    pages: all ? new Set() : new Set([...a.pages, ...b.pages]),
    trails: all ? new Set() : new Set([...a.trails, ...b.trails]),
    pins: a.pins || b.pins,
    settings: a.settings || b.settings,
  };
}

export function isNothing(c: Changes): boolean {
  return !c.all && !c.pins && !c.settings && c.pages.size === 0 && c.trails.size === 0;
}

// Whether a list of pages (recent pages, counts per trail) may read
// differently: a page or a trail changed.
export function touchesPages(c: Changes): boolean {
  return c.all || c.pages.size > 0 || c.trails.size > 0;
}

// A held page: its id and trail as last read (the id of an address not yet
// read may be unknown).
export interface HeldPage {
  id: string | null;
  lineage: string | null;
}

export interface Held {
  pages: ReadonlyMap<string, HeldPage>;
  trails: boolean;
  pinScopes: Iterable<string>;
}

export interface Plan {
  pages: string[];
  trails: boolean;
  pins: string[];
  settings: boolean;
}

// The reads a change calls for among those held:
// - a page named, or held in a named trail (a fold or removal moves it);
// - the trail list when a trail or a page is named (it is ordered by its
//   pages' last saves);
// - every held pin scope when pins changed or a trail did (pins follow
//   their trail).
export function plan(c: Changes, held: Held): Plan {
  const pages: string[] = [];
  for (const [key, p] of held.pages) {
    if (c.all || p.id === null || (p.id !== null && c.pages.has(p.id)) || (p.lineage !== null && c.trails.has(p.lineage)))
      pages.push(key);
  }
  const trails = held.trails && (c.all || c.trails.size > 0 || c.pages.size > 0);
  const pins = c.all || c.pins || c.trails.size > 0 ? [...held.pinScopes] : [];
  return { pages, trails, pins, settings: c.settings };
}

// Runs one re-read at a time: changes that arrive while one runs are added
// up and run once after it.
export class Coalescer {
  private pending: Changes | null = null;
  private running: Promise<void> | null = null;

  constructor(private readonly run: (c: Changes) => Promise<void>) {}

  push(c: Changes): Promise<void> {
    this.pending = this.pending ? coalesce(this.pending, c) : c;
    if (!this.running) this.running = this.drain();
    return this.running;
  }

  // Settles once nothing is pending or running.
  idle(): Promise<void> {
    return this.running ?? Promise.resolve();
  }

  private async drain(): Promise<void> {
    // Events of one task arrive together: let them add up first.
    await Promise.resolve();
    try {
      while (this.pending) {
        const c = this.pending;
        this.pending = null;
        try {
          await this.run(c);
        } catch (e) {
          console.error('journal: re-read failed', e);
        }
      }
    } finally {
      this.running = null;
    }
  }
}
