// The page's one journal store: the trail list, pins by scope and the pages
// components hold, read through it and re-read once for everyone when
// `sync-pulled` names them (a payload-less event: everything held) or a
// local write fires `quorvel:trail-mutated`. Components read its fields
// and call its loads; those that keep other reads of their own subscribe
// to hear, after the store's re-reads, what changed. The rules are in
// rules.ts.
import * as cmd from '../commands';
import type { PageWithLines, TrailRow } from '../commands';
import { EV, onWindow } from '../events';
import { listenNative, type Unlisten } from '../host';
import { Coalescer, LOCAL_WRITE, plan, readPulled, type Changes, type HeldPage } from './rules';

// Pin rows as the commands answer them; each reader casts them to its own shape.
type Row = unknown;

export interface PageAddress {
  date: string;
  page_number: number;
  id: string;
}

export interface JournalDeps {
  trails: () => Promise<TrailRow[]>;
  pins: (scope: string | null) => Promise<unknown[]>;
  page: (a: PageAddress) => Promise<PageWithLines | null>;
  listen: (event: string, handler: (payload: unknown) => void) => Promise<Unlisten>;
  onLocalWrite: (handler: () => void) => () => void;
}

const realDeps: JournalDeps = {
  trails: () => cmd.get_lineages(),
  pins: (scope) => cmd.get_pins(scope),
  page: (a) => cmd.get_page(a.date, a.page_number, a.id),
  listen: (event, handler) => listenNative(event, handler),
  onLocalWrite: (handler) => (typeof window === 'undefined' ? () => {} : onWindow(EV.trailMutated, handler)),
};

// The scope key of the pins not on a trail.
const GLOBAL = '';
const scopeKey = (scope: string | null) => scope ?? GLOBAL;
const pageKey = (a: PageAddress) => `${a.id}|${a.date}|${a.page_number}`;

export class JournalStore {
  // null until first read
  trails = $state<TrailRow[] | null>(null);
  pins = $state<Record<string, Row[]>>({});
  pages = $state<Record<string, PageWithLines | null>>({});

  private readonly holds = new Map<string, { address: PageAddress; count: number }>();
  private readonly pinScopes = new Set<string>();
  private trailRead: Promise<TrailRow[]> | null = null;
  private readonly pinRead = new Map<string, Promise<Row[]>>();
  private readonly pageRead = new Map<string, Promise<PageWithLines | null>>();
  private readonly subscribers = new Set<(c: Changes, pulled: boolean) => void>();
  private pullPending = false;
  private notifying = false;
  private readonly coalescer = new Coalescer((c) => this.apply(c));
  private stops: (() => void)[] | null = null;

  constructor(private readonly deps: JournalDeps = realDeps) {}

  // Starts hearing events; every load and subscription calls it.
  start(): void {
    if (this.stops) return;
    const stops: (() => void)[] = [];
    this.stops = stops;
    // A subscriber that passes a re-read on to the page's other listeners
    // (firing the local-write event) starts no second one.
    stops.push(this.deps.onLocalWrite(() => void (this.notifying || this.heard(LOCAL_WRITE))));
    this.deps.listen('sync-pulled', (payload) => {
      this.pullPending = true;
      void this.heard(readPulled(payload));
    }).then(
      (stop) => (this.stops === stops ? stops.push(stop) : stop()),
      (e) => console.error('journal: could not listen for sync pulls', e),
    );
  }

  heard(c: Changes): Promise<void> {
    return this.coalescer.push(c);
  }

  // Settles once the re-reads asked for so far are done.
  settled(): Promise<void> {
    return this.coalescer.idle();
  }

  // Hears what changed, once the store has re-read what it names, and
  // whether a sync pull said so (else only local writes did).
  subscribe(fn: (c: Changes, pulled: boolean) => void): () => void {
    this.start();
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  }

  // The trail list read now, shared with a read already under way; a
  // failure rejects and leaves the list held as it was.
  loadTrails(): Promise<TrailRow[]> {
    this.start();
    if (!this.trailRead) {
      const read = this.deps.trails().then((rows) => {
        const list = rows ?? [];
        if (this.trailRead === read) this.trails = list;
        return list;
      });
      this.trailRead = read;
      const done = () => {
        if (this.trailRead === read) this.trailRead = null;
      };
      read.then(done, done);
    }
    return this.trailRead;
  }

  // The pins of a scope (null: those on no trail), read now and held.
  loadPins(scope: string | null): Promise<Row[]> {
    this.start();
    const key = scopeKey(scope);
    this.pinScopes.add(key);
    let read = this.pinRead.get(key);
    if (!read) {
      const mine = this.deps.pins(scope).then((rows) => {
        const list = rows ?? [];
        if (this.pinRead.get(key) === mine) this.pins = { ...this.pins, [key]: list };
        return list;
      });
      read = mine;
      this.pinRead.set(key, mine);
      const done = () => {
        if (this.pinRead.get(key) === mine) this.pinRead.delete(key);
      };
      mine.then(done, done);
    }
    return read;
  }

  pinsHeld(scope: string | null): Row[] | undefined {
    return this.pins[scopeKey(scope)];
  }

  // Holds a page while a component shows it: read now, re-read when an
  // event names it; release when done.
  holdPage(address: PageAddress): { key: string; read: Promise<PageWithLines | null>; release: () => void } {
    this.start();
    const key = pageKey(address);
    const held = this.holds.get(key);
    if (held) held.count += 1;
    else this.holds.set(key, { address, count: 1 });
    let released = false;
    return {
      key,
      read: this.readPage(key),
      release: () => {
        if (released) return;
        released = true;
        const h = this.holds.get(key);
        if (!h || --h.count > 0) return;
        this.holds.delete(key);
        const { [key]: _gone, ...rest } = this.pages;
        this.pages = rest;
      },
    };
  }

  private readPage(key: string): Promise<PageWithLines | null> {
    const h = this.holds.get(key);
    if (!h) return Promise.resolve(null);
    let read = this.pageRead.get(key);
    if (!read) {
      const mine = this.deps.page(h.address).then((b) => {
        if (this.pageRead.get(key) === mine && this.holds.has(key)) this.pages = { ...this.pages, [key]: b ?? null };
        return b ?? null;
      });
      read = mine;
      this.pageRead.set(key, mine);
      const done = () => {
        if (this.pageRead.get(key) === mine) this.pageRead.delete(key);
      };
      mine.then(done, done);
    }
    return read;
  }

  private heldPages(): Map<string, HeldPage> {
    const out = new Map<string, HeldPage>();
    for (const [key, h] of this.holds) {
      const page = this.pages[key]?.page;
      out.set(key, { id: page?.id ?? h.address.id, lineage: page?.lineage_id ?? null });
    }
    return out;
  }

  private async apply(c: Changes): Promise<void> {
    const pulled = this.pullPending;
    this.pullPending = false;
    const p = plan(c, { pages: this.heldPages(), trails: this.trails !== null, pinScopes: this.pinScopes });
    const quiet = <T>(r: Promise<T>) => r.then(() => {}, () => {});
    // A re-read starts afresh, not joining one begun before the change.
    if (p.trails) this.trailRead = null;
    for (const s of p.pins) this.pinRead.delete(s);
    for (const k of p.pages) this.pageRead.delete(k);
    await Promise.all([
      p.trails ? quiet(this.loadTrails()) : Promise.resolve(),
      ...p.pins.map((s) => quiet(this.loadPins(s === GLOBAL ? null : s))),
      ...p.pages.map((k) => quiet(this.readPage(k))),
    ]);
    this.notifying = true;
    try {
      for (const fn of [...this.subscribers]) {
        try {
          fn(c, pulled);
        } catch (e) {
          console.error('journal: a subscriber failed', e);
        }
      }
    } finally {
      this.notifying = false;
    }
  }
}

export const journal = new JournalStore();
