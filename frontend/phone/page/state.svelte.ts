// The page tab's state, held by the layout so that it outlives the page
// screen across tab switches: the open page and its header facts, today,
// the pin count and unpinned ids, find, the suggestions, the new-day
// answer, and the commands that open, create, refresh and delete pages.
import type { EditorCore } from '../../editor/core/editorCore';
import { INITIAL_SNAPSHOT, type EditorSnapshot } from '../../editor/core/snapshot';
import * as cmd from '../../shell/commands';
import type { TrailRow } from '../../shell/commands';
import { journal } from '../../shell/journal/store.svelte';
import { parseEditEarlier, subscribeEditEarlier, loadEditEarlier } from '../../shell/editEarlier';
import { earlierMark, isWritable, localDateOf, type WriteFacts } from '../../views/page/rules';
import { isContinuous } from '../../views/rail/trails';
import { pinCountToast, refreshDecision, todayFrom, midnightDue, type Chip } from './rules';
import { stampDayMarker } from '../../editor/blocks/dayMarkers';

export interface PageRecord {
  id: string;
  date: string;
  page_number: number | null;
  what_matters_now: string | null;
  is_open: unknown;
  lineage_id: string | null;
  content_json: string | null;
  yjs_state: number[] | null;
  updated_at: string | null;
}

export interface TrailFacts {
  id: string;
  name: string;
  mode: 'discrete' | 'continuous';
  parents: string[];
}

// What the page needs of the layout around it.
export interface LayoutHooks {
  tab(): string;
  openSheet(tag: string): void;
  closeSheet(tag: string): void;
  toast(message: string): void;
  closeAll(): void;
  showPageTab(): Promise<void>;
  live(): boolean;
}

export interface SuggestionChip {
  chip: Chip;
  pick(): void;
}

export function asRecord(p: unknown): PageRecord | null {
  if (!p || typeof p !== 'object') return null;
  const o = p as Record<string, unknown>;
  if (typeof o.id !== 'string') return null;
  return {
    id: o.id,
    date: typeof o.date === 'string' ? o.date : '',
    page_number: typeof o.page_number === 'number' ? o.page_number : null,
    what_matters_now: typeof o.what_matters_now === 'string' ? o.what_matters_now : null,
    is_open: o.is_open ?? true,
    lineage_id: typeof o.lineage_id === 'string' ? o.lineage_id : null,
    content_json: typeof o.content_json === 'string' ? o.content_json : null,
    yjs_state: Array.isArray(o.yjs_state) ? (o.yjs_state as number[]) : null,
    updated_at: typeof o.updated_at === 'string' ? o.updated_at : null,
  };
}

// A page answer with its lines, or a bare page row.
export function bundlePage(b: unknown): PageRecord | null {
  const inner = (b as { page?: unknown } | null)?.page;
  return asRecord(inner && typeof inner === 'object' ? inner : b);
}

export function ancestorNames(id: string, trails: readonly TrailRow[]): string[] {
  const byId = new Map(trails.map((t) => [t.id, t]));
  const out: string[] = [];
  const seen = new Set<string>([id]);
  let cur = byId.get(id)?.parent_id ?? null;
  while (cur && !seen.has(cur)) {
    seen.add(cur);
    const t = byId.get(cur);
    if (!t) break;
    out.unshift(t.name);
    cur = t.parent_id ?? null;
  }
  return out;
}

// Pin ids the blocks of a document carry (references excepted).
export function carriedPinIds(doc: unknown): string[] {
  const out = new Set<string>();
  const walk = (n: unknown) => {
    if (!n || typeof n !== 'object') return;
    const node = n as { type?: unknown; attrs?: Record<string, unknown>; content?: unknown };
    const id = node.attrs?.pinId;
    if (node.type !== 'pinRef' && typeof id === 'string' && id) out.add(id);
    if (Array.isArray(node.content)) node.content.forEach(walk);
  };
  walk(doc);
  return [...out];
}

export class PageState {
  page = $state.raw<PageRecord | null>(null);
  todayPageId = $state<string | null>(null);
  trail = $state.raw<TrailFacts | null>(null);
  dayCount = $state(1);
  ordinal = $state(1);
  openedOn = $state<string | null>(null);
  today = $state(localDateOf(new Date()));
  pinCount = $state<number | null>(null);
  unpinned = $state.raw<ReadonlySet<string>>(new Set());
  findOpen = $state(false);
  find = $state.raw({ query: '', total: 0, activeIdx: -1 });
  suggestions = $state.raw<SuggestionChip[]>([]);
  keyboardSeen = $state(false);
  editEarlier = $state(false);
  answered = $state<string | null>(null);
  snapshot = $state.raw<EditorSnapshot>(INITIAL_SNAPSHOT);
  core = $state.raw<EditorCore | null>(null);
  dragging = $state(false);
  // the sheet the page opened last, and what it was opened with
  sheetTag = $state<string | null>(null);
  sheetRequest = $state.raw<unknown>(null);

  // a sync pull must not overwrite a line being typed or saved
  wmInFlight = 0;
  wmEdits = 0;
  private asked = new Set<string>();
  private stopEarlier: (() => void) | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(private hooks: LayoutHooks) {}

  get continuous(): boolean {
    return this.trail?.mode === 'continuous';
  }

  writeFacts(): WriteFacts {
    return { page: this.page, today: this.today, todayPageId: this.todayPageId, continuous: this.continuous, editEarlier: this.editEarlier };
  }

  get writable(): boolean {
    return isWritable(this.writeFacts());
  }

  get mark() {
    return earlierMark(this.writeFacts());
  }

  midnightDue(): boolean {
    return midnightDue({ tab: this.hooks.tab(), pageDate: this.page?.date ?? null, openedOn: this.openedOn, today: this.today, answered: this.answered });
  }

  // ---- life ----

  start(): void {
    this.stopEarlier = subscribeEditEarlier((on) => (this.editEarlier = on));
    void loadEditEarlier();
    void this.loadToday("shell: could not load today's page");
    this.timer = setInterval(() => void this.refreshToday(), 60_000);
  }

  stop(): void {
    this.stopEarlier?.();
    this.stopEarlier = null;
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }

  async refreshToday(): Promise<void> {
    const device = localDateOf(new Date());
    let answer: unknown = null;
    try {
      answer = await cmd.local_today();
    } catch {
      // the device's date stands
    }
    if (this.hooks.live()) this.today = todayFrom(answer, device);
  }

  // ---- opening ----

  private async loadToday(failure: string): Promise<boolean> {
    try {
      const bundle = await cmd.get_or_create_today();
      const page = bundlePage(bundle);
      if (!page || !this.hooks.live()) return false;
      this.todayPageId = page.id;
      await this.refreshToday();
      await this.open(page);
      return true;
    } catch {
      console.warn(failure);
      return false;
    }
  }

  // Today's page from another screen: the stack goes, the page tab shows.
  async openToday(): Promise<void> {
    this.hooks.closeAll();
    await this.hooks.showPageTab();
    await this.loadToday("shell: could not open today's page");
  }

  async open(page: PageRecord): Promise<void> {
    let trail: TrailFacts | null = null;
    if (page.lineage_id) trail = await this.readTrail(page.lineage_id);
    if (!this.hooks.live()) return;
    const changed = this.page?.id !== page.id;
    this.page = page;
    this.trail = trail;
    this.openedOn = this.today;
    this.pinCount = null;
    if (changed) {
      this.findOpen = false;
      this.find = { query: '', total: 0, activeIdx: -1 };
      this.suggestions = [];
    }
    void this.countPins();
    this.lookUpPins(page.content_json);
    await this.readDay(page);
  }

  private async readTrail(id: string): Promise<TrailFacts | null> {
    try {
      const trails = (await journal.loadTrails()) ?? [];
      const t = trails.find((x) => x.id === id);
      if (!t) return null;
      return { id, name: t.name, mode: isContinuous(t) ? 'continuous' : 'discrete', parents: ancestorNames(id, trails) };
    } catch {
      console.warn("shell: could not read the page's trail");
      return null;
    }
  }

  private async readDay(page: PageRecord): Promise<void> {
    try {
      const list = (await cmd.get_focuses_for_date(page.date)) ?? [];
      if (this.page?.id !== page.id) return;
      this.dayCount = list.length;
      this.ordinal = list.findIndex((e) => e.id === page.id) + 1;
    } catch {
      console.warn("shell: could not read the day's pages");
    }
  }

  async openById(id: string, failure = 'shell: could not open that page'): Promise<void> {
    try {
      const page = bundlePage(await cmd.get_page(null, null, id));
      if (page && this.hooks.live()) await this.open(page);
    } catch {
      console.warn(failure);
    }
  }

  async newPage(): Promise<void> {
    try {
      const page = bundlePage(await cmd.create_new_page(this.today));
      if (page && this.hooks.live()) await this.open(page);
    } catch {
      console.warn('shell: could not start a new page');
    }
  }

  // The tab's re-read before it shows again; only the same page is replaced.
  async reread(): Promise<void> {
    const open = this.page;
    if (!open) return;
    const fresh = bundlePage(await cmd.get_page(open.date || null, open.page_number, open.id));
    if (fresh && this.page?.id === fresh.id) {
      this.page = fresh;
    }
  }

  async allowEarlier(): Promise<void> {
    try {
      await cmd.set_setting('edit_earlier_pages', 'true');
      this.editEarlier = parseEditEarlier('true');
      // the shared switch hears it too
      await loadEditEarlier();
    } catch {
      console.warn('shell: could not turn on edit earlier pages');
    }
  }

  // ---- what matters now ----

  async saveWhatMatters(typed: string): Promise<void> {
    const page = this.page;
    if (!page || !this.writable) return;
    const text = typed.trim();
    if (text === (page.what_matters_now ?? '').trim()) return;
    this.page = { ...page, what_matters_now: text === '' ? null : text };
    if (this.continuous) {
      const ed = this.core?.getEditor();
      if (ed && !ed.isDestroyed) stampDayMarker(ed, this.today, text);
    }
    this.wmInFlight++;
    this.wmEdits++;
    try {
      await cmd.update_what_matters_now(page.id, text);
    } catch {
      console.warn('shell: could not save what matters now');
    } finally {
      this.wmInFlight--;
    }
  }

  // ---- pins ----

  async countPins(): Promise<void> {
    const page = this.page;
    const trail = page?.lineage_id ?? null;
    if (!page || !trail) {
      this.pinCount = null;
      return;
    }
    try {
      const pins = ((await journal.loadPins(trail)) ?? []) as unknown[];
      if (this.page?.id === page.id) this.pinCount = pins.length;
    } catch {
      console.warn("shell: could not count the page's pins");
    }
  }

  // After a pin was made: count the trail's pins and say where it joined.
  async pinMade(): Promise<void> {
    const page = this.page;
    const trail = this.trail;
    if (!page || !page.lineage_id || !trail) return;
    try {
      const pins = ((await journal.loadPins(page.lineage_id)) ?? []) as unknown[];
      if (this.page?.id !== page.id) return;
      this.pinCount = pins.length;
      this.hooks.toast(pinCountToast(pins.length, trail.name));
    } catch {
      console.warn("shell: could not count the trail's pins");
    }
  }

  lookUpPins(doc: unknown): void {
    const text = typeof doc === 'string' ? doc : doc ? JSON.stringify(doc) : '';
    if (!text.includes('pinId')) return;
    let parsed: unknown = doc;
    if (typeof doc === 'string') {
      try {
        parsed = JSON.parse(doc);
      } catch {
        return;
      }
    }
    for (const id of carriedPinIds(parsed)) {
      if (this.asked.has(id)) continue;
      this.asked.add(id);
      cmd.get_pin_for_reference(id).then(
        (row) => {
          if (row === null && this.hooks.live()) this.unpinned = new Set([...this.unpinned, id]);
        },
        () => undefined,
      );
    }
  }

  markUnpinned(id: string): void {
    this.unpinned = new Set([...this.unpinned, id]);
  }

  // ---- after a sync pull ----

  async refreshAfterPull(again = true): Promise<void> {
    const open = this.page;
    if (!open) return;
    const edits = this.wmEdits;
    try {
      let fresh: PageRecord | null;
      if (this.continuous && open.lineage_id) fresh = bundlePage(await cmd.get_canonical_trail_page(open.lineage_id));
      else fresh = bundlePage(await cmd.get_page(open.date || null, open.page_number, open.id));
      if (this.page?.id !== open.id || !this.hooks.live()) return;
      const decision = refreshDecision(fresh, open, this.today);
      if (decision === 'retrail' && fresh) {
        await this.open(fresh);
        if (fresh.content_json) this.core?.reloadFromContent(fresh.content_json);
      } else if (decision === 'today') {
        await this.loadToday("shell: could not load today's page");
      } else if (decision === 'reload' && fresh) {
        const core = this.core;
        if (fresh.content_json && core && core.reloadFromContent(fresh.content_json) === 'deferred' && again) {
          await core.flushPendingSave();
          return this.refreshAfterPull(false);
        }
        const cur = this.page!;
        const keepLine = this.wmInFlight > 0 || this.wmEdits !== edits;
        this.page = {
          ...cur,
          what_matters_now: keepLine ? cur.what_matters_now : fresh.what_matters_now,
          is_open: fresh.is_open,
          content_json: fresh.content_json,
          updated_at: fresh.updated_at,
        };
        void this.countPins();
        try {
          if (cur.lineage_id) this.trail = await this.readTrailOrThrow(cur.lineage_id);
          await this.readDayOrThrow(cur);
        } catch {
          console.warn('shell: could not re-read the header after a sync pull');
        }
      }
    } catch {
      console.warn('shell: could not refresh the page after a sync pull');
    }
  }

  private async readTrailOrThrow(id: string): Promise<TrailFacts | null> {
    const trails = (await journal.loadTrails()) ?? [];
    const t = trails.find((x) => x.id === id);
    return t ? { id, name: t.name, mode: isContinuous(t) ? 'continuous' : 'discrete', parents: ancestorNames(id, trails) } : null;
  }

  private async readDayOrThrow(page: PageRecord): Promise<void> {
    const list = (await cmd.get_focuses_for_date(page.date)) ?? [];
    if (this.page?.id !== page.id) return;
    this.dayCount = list.length;
    this.ordinal = list.findIndex((e) => e.id === page.id) + 1;
  }

  // The trail screen changed a trail the page may be on.
  async rereadHeader(): Promise<void> {
    const page = this.page;
    if (!page?.lineage_id) return;
    const trail = await this.readTrail(page.lineage_id);
    if (this.page?.id === page.id) this.trail = trail;
  }

  // The page's trail was deleted: the page stays, on no trail.
  async reopenWithoutTrail(): Promise<void> {
    const page = this.page;
    if (!page) return;
    await this.open({ ...page, lineage_id: null });
  }

  // ---- the pages sheet's delete ----

  // What is typed is saved first, and the editor forgets the page only once
  // the delete went through, so a refused delete keeps the writing.
  async deleteOpen(): Promise<void> {
    const page = this.page;
    if (!page) return;
    const core = this.core;
    try {
      await core?.flushPendingSave();
    } catch {
      // the save queue keeps what it could not send
    }
    let neighbour: PageRecord | null = null;
    for (const dir of ['prev', 'next'] as const) {
      try {
        neighbour = bundlePage(await cmd.get_adjacent_page(page.id, dir));
      } catch {
        neighbour = null;
      }
      if (neighbour) break;
    }
    try {
      await cmd.delete_focus(page.id);
    } catch {
      console.warn('shell: could not delete that page');
      return;
    }
    core?.forgetPage(page.id);
    if (!this.hooks.live()) return;
    if (neighbour) await this.open(neighbour);
    else await this.loadToday('shell: could not delete that page');
  }

  // A pin write changed the stored document under the editor.
  async reloadShown(): Promise<void> {
    const open = this.page;
    if (!open) return;
    try {
      const fresh = bundlePage(await cmd.get_page(open.date || null, open.page_number, open.id));
      if (!fresh || this.page?.id !== fresh.id) return;
      const core = this.core;
      if (fresh.content_json && core && core.reloadFromContent(fresh.content_json) === 'deferred') {
        await core.flushPendingSave();
        core.reloadFromContent(fresh.content_json);
      }
      this.page = { ...this.page, content_json: fresh.content_json, updated_at: fresh.updated_at };
    } catch {
      console.warn('shell: could not re-read the page');
    }
  }

  // "put on page" from the pins screen: the pin's nodes, pin ids kept.
  putPin(nodes: unknown[]): number {
    const core = this.core;
    if (!core || !this.writable) return 0;
    return core.appendNodesToDoc(nodes);
  }

  async startToday(): Promise<void> {
    await this.loadToday('shell: could not open that day');
  }

  // ---- the new day ----

  answerMidnight(): void {
    this.answered = this.today;
  }

  async startFresh(): Promise<void> {
    try {
      const page = bundlePage(await cmd.get_or_create_today());
      if (!page || !this.hooks.live()) return;
      this.todayPageId = page.id;
      await this.refreshToday();
      await this.open(page);
    } catch {
      console.warn("shell: could not start the new day's page");
    }
  }

  // ---- suggestions ----

  setSuggestions(list: SuggestionChip[]): void {
    this.suggestions = list;
  }
}
