// The pins screen's state: the screen's trail pins, and every trail's pins
// loaded once, only when the scope "all" asks for them.
import { get_trail_pin_counts } from '../../shell/commands';
import { journal } from '../../shell/journal/store.svelte';
import { initialFilters, type Filters, type Pin } from '../../views/pins/model';
import type { Trail } from '../../views/memory/trails';

export interface PinSource {
  lineages(): Promise<Trail[]>;
  pins(lineageId: string | null): Promise<Pin[]>;
  counts(): Promise<[string | null, number][]>;
}

export const commandSource: PinSource = {
  lineages: async () => await journal.loadTrails(),
  pins: async (id) => (await journal.loadPins(id)) as unknown as Pin[],
  counts: () => get_trail_pin_counts(),
};

export class PinsState {
  trail = $state<string | null>(null);
  trailPins = $state<Pin[]>([]);
  allPins = $state<Pin[] | null>(null);
  allCount = $state(0);
  trails = $state<Trail[] | null>(null);
  loading = $state(false);
  filters = $state<Filters>(initialFilters());
  kindsOpen = $state(false);
  private allRun: Promise<void> | null = null;

  constructor(private source: PinSource = commandSource) {}

  async open(trail: string | null): Promise<void> {
    this.loading = true;
    this.trailPins = [];
    this.allPins = null;
    this.allCount = 0;
    this.allRun = null;
    this.trail = trail;
    const list = Promise.all([this.source.lineages(), this.source.counts()]).then(
      ([trails, counts]) => {
        this.trails = trails;
        this.allCount = counts.reduce((n, [, c]) => n + c, 0);
      },
      () => console.warn('shell: could not read the trails for the pins screen'),
    );
    try {
      this.trailPins = await this.source.pins(trail);
    } catch {
      console.warn('shell: could not read the pins');
    }
    await list;
    this.loading = false;
  }

  /** Loads every trail's pins the first time the scope "all" needs them. */
  ensureAll(): Promise<void> {
    if (this.allPins !== null) return Promise.resolve();
    this.allRun ??= (async () => {
      try {
        const trails = this.trails ?? (await this.source.lineages());
        const lists = await Promise.all([this.source.pins(null), ...trails.map((t) => this.source.pins(t.id))]);
        const seen = new Set<string>();
        this.allPins = lists.flat().filter((p) => (seen.has(p.id) ? false : (seen.add(p.id), true)));
      } catch {
        console.warn("shell: could not read every trail's pins");
        this.allPins = [];
      }
    })();
    return this.allRun;
  }

  setScope(scope: 'trail' | 'all'): void {
    this.filters.scope = scope;
    if (scope === 'all') void this.ensureAll();
  }

  replace(pin: Pin | null, id: string): void {
    const swap = (list: Pin[]) => (pin === null ? list.filter((p) => p.id !== id) : list.map((p) => (p.id === id ? pin : p)));
    this.trailPins = swap(this.trailPins);
    if (this.allPins) this.allPins = swap(this.allPins);
    if (pin === null) this.allCount = Math.max(0, this.allCount - 1);
  }
}
