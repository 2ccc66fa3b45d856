// Memory's state on the phone. It lives as long as the layout, so the
// filters, scope, mode and search survive tab switches.
import {
  get_focuses_for_date,
  get_thread,
  get_trail_page_counts,
  get_trail_pin_counts,
  search_pages,
} from '../../shell/commands';
import { journal } from '../../shell/journal/store.svelte';
import { POOL_CAP } from '../../views/memory/filters';
import type { Trail } from '../../views/memory/trails';
import { initialMemory, type MemoryFilters, type MemoryPin, type PoolPage } from './rules';

const SEARCH_DELAY_MS = 200;

/** Global pins and each trail's pins, repeated ids dropped. */
export async function everyPin(trails: readonly Trail[]): Promise<MemoryPin[]> {
  const lists = await Promise.all([journal.loadPins(null), ...trails.map((t) => journal.loadPins(t.id))]);
  const seen = new Set<string>();
  const out: MemoryPin[] = [];
  for (const list of lists)
    for (const p of list as unknown as MemoryPin[]) {
      if (seen.has(p.id)) continue;
      seen.add(p.id);
      out.push(p);
    }
  return out;
}

export class MemoryState {
  pool = $state<PoolPage[]>([]);
  pins = $state<MemoryPin[]>([]);
  trails = $state<Trail[]>([]);
  pageCounts = $state<Map<string, number> | null>(null);
  pinCounts = $state<Map<string | null, number> | null>(null);
  loading = $state(false);
  loaded = $state(false);
  filters = $state<MemoryFilters>(initialMemory());
  results = $state<PoolPage[]>([]);
  matching = $state<Set<string> | null>(null);
  dayPages = $state<PoolPage[]>([]);
  calendarMonth = $state('');

  private searchTimer: ReturnType<typeof setTimeout> | null = null;
  private searchSeq = 0;
  private loadSeq = 0;

  async load(quiet = false): Promise<void> {
    const seq = ++this.loadSeq;
    if (!quiet) this.loading = true;
    try {
      const [pool, trails] = await Promise.all([get_thread(POOL_CAP, 0, this.filters.sort), journal.loadTrails()]);
      if (seq !== this.loadSeq) return;
      this.pool = pool as unknown as PoolPage[];
      this.trails = trails;
      const pins = await everyPin(this.trails);
      if (seq !== this.loadSeq) return;
      this.pins = pins;
      this.loaded = true;
      await Promise.all([
        get_trail_page_counts().then(
          (rows) => seq === this.loadSeq && (this.pageCounts = new Map(rows)),
          () => console.warn("shell: could not count each trail's pages"),
        ),
        get_trail_pin_counts().then(
          (rows) => seq === this.loadSeq && (this.pinCounts = new Map(rows)),
          () => console.warn("shell: could not count each trail's pins"),
        ),
      ]);
    } catch {
      console.warn('shell: could not read memory');
    } finally {
      if (seq === this.loadSeq) this.loading = false;
    }
  }

  setQuery(text: string): void {
    this.filters.query = text;
    if (this.searchTimer) clearTimeout(this.searchTimer);
    this.searchTimer = null;
    const seq = ++this.searchSeq;
    const q = text.trim();
    if (q === '') {
      this.results = [];
      this.matching = null;
      return;
    }
    this.searchTimer = setTimeout(() => {
      this.searchTimer = null;
      search_pages(q).then(
        (rows) => {
          if (seq !== this.searchSeq) return;
          this.results = rows as unknown as PoolPage[];
          this.matching = new Set(this.results.map((p) => p.id));
        },
        () => console.warn('shell: could not search'),
      );
    }, SEARCH_DELAY_MS);
  }

  chooseDay(day: string | null): void {
    this.filters.day = day;
    this.dayPages = [];
    if (day === null) return;
    get_focuses_for_date(day).then(
      (rows) => {
        if (this.filters.day === day) this.dayPages = rows as unknown as PoolPage[];
      },
      () => console.warn('shell: could not read that day for memory'),
    );
  }

  setFilters(next: MemoryFilters): void {
    const sortChanged = next.sort !== this.filters.sort;
    const dayChanged = next.day !== this.filters.day;
    const queryChanged = next.query !== this.filters.query;
    this.filters = { ...next, day: this.filters.day, query: this.filters.query };
    if (dayChanged) this.chooseDay(next.day);
    if (queryChanged) this.setQuery(next.query);
    if (sortChanged) void this.load();
  }

  /** Puts a changed pin in the list (or drops it with null). */
  replacePin(id: string, pin: MemoryPin | null): void {
    if (pin === null) this.pins = this.pins.filter((p) => p.id !== id);
    else this.pins = this.pins.map((p) => (p.id === id ? pin : p));
  }

  dispose(): void {
    if (this.searchTimer) clearTimeout(this.searchTimer);
    this.searchSeq++;
    this.loadSeq++;
  }
}
