// The desktop page's state: the shown page and its day, its trail, the
// focus list, the pin count, the overlays it opens, the day turning, and
// the commands that show, create, move, join and delete pages. The
// component mounts one and wires it to the DOM; the decisions are in
// ./rules.
import { tick } from 'svelte';
import * as cmd from '../../shell/commands';
import { journal } from '../../shell/journal/store.svelte';
import type { PageWithLines, TrailRow } from '../../shell/commands';
import type { ContinueFocus, DesktopIntent } from '../../shell/actions';
import { EV, fire, fireTrailMutated, onWindow } from '../../shell/events';
import type { Changes } from '../../shell/journal/rules';
import { afterFirstScreen, firstScreenShown } from '../../shell/ready';
import { matches, QUERY } from '../../shell/viewport';
import { subscribeOverlays } from '../../shell/backstack';
import { subscribeKeyboard } from '../../shell/keyboard';
import { loadEditEarlier, subscribeEditEarlier } from '../../shell/editEarlier';
import { saveHealth } from '../../editor/persist/health';
import { pageAddress } from '../../editor/blocks/kinds';
import { pinsToCarry } from '../pins/model';
import type { NodeJSON } from '../../editor/schema/json';
import type { PageEditor } from './editorHandle';
import { makeTrailWithPage } from './newTrail';
import {
  buildFocusList,
  carryForwardNodes,
  continueWanted,
  dateChoice,
  dayTurn,
  earlierMark,
  IntentGate,
  intentPlan,
  isAtLast,
  isWritable,
  joinPlan,
  localDateOf,
  navStep,
  opensCanonical,
  pageLink,
  pageOrdinal,
  paletteChoice,
  pullReads,
  reloadShown,
  slideDirection,
  stampJoin,
  trailChoice,
  trailFacts,
  trailWarning,
  withFocusText,
  WARN,
  type FocusEntry,
  type KeyAction,
  type ShownPage,
} from './rules';

const DATE_CHECK_MS = 60_000;
const SWAP_MS = 50;
const WARNING_MS = 2500;
const REVEAL_TRIES = 24;

export interface ViewHooks {
  clock(): Date;
  navigateMemory(): void;
}

type MentionRow = { lineage_id: string | null; lineage_mode?: string | null; date: string; page_number: number; page_id?: string };

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

function addressOf(e: { date: string; page_number: number; id: string }): [string, number | null, string | null] {
  const a = pageAddress(e);
  return [a.date, a.pageNumber, a.id];
}

export class PageViewState {
  bundle = $state<PageWithLines | null>(null);
  // The focus text as last loaded, apart from the copy typing changes.
  storedFocus = $state<string | null>(null);
  shownDate = $state('');
  today = $state('');
  todayPageId = $state<string | null>(null);
  focusList = $state<FocusEntry[]>([]);
  totalPages = $state(1);
  trailName = $state('');
  trailMode = $state<'discrete' | 'continuous'>('discrete');
  trails = $state<TrailRow[]>([]);
  earliestDate = $state<string | null>(null);
  pinCount = $state(0);
  editor = $state.raw<PageEditor | null>(null);
  loading = $state(true);
  errorText = $state<string | null>(null);
  transitioning = $state(false);
  slideDir = $state<1 | -1>(1);
  paletteOpen = $state(false);
  trailIndexOpen = $state(false);
  markers = $state<{ date: string; whatMatters: string; pos: number }[]>([]);
  midnight = $state<{ open: boolean; pageId: string | null }>({ open: false, pageId: null });
  warning = $state('');
  warningFading = $state(false);
  wordCount = $state(0);
  editEarlier = $state(false);
  saveFailing = $state(false);
  overlayDepth = $state(0);
  keyboardOpen = $state(false);
  phone = $state(matches(QUERY.phoneLike));
  narrow = $state(matches(QUERY.narrow));
  pinsOpen = $state(false);
  pinToOpen = $state<string | null>(null);
  pinsToken = $state(0);
  // The shown document for the pin panel, followed change by change only
  // while the panel is open: the whole page as JSON is too dear per key.
  editorDoc = $state.raw<NodeJSON | null>(null);
  // Only the first page shown takes the keyboard to its empty focus line.
  firstShownId = $state<string | null>(null);

  page = $derived<ShownPage | null>(this.bundle?.page ? (this.bundle.page as unknown as ShownPage) : null);
  continuous = $derived(this.trailMode === 'continuous');
  facts = $derived({ page: this.page, today: this.today, todayPageId: this.todayPageId, continuous: this.continuous, editEarlier: this.editEarlier });
  writable = $derived(isWritable(this.facts));
  mark = $derived(earlierMark(this.facts));
  ordinal = $derived(pageOrdinal(this.focusList, this.page));
  atLast = $derived(isAtLast(this.focusList, this.page));
  currentTrail = $derived(this.writable && this.page?.lineage_id ? { id: this.page.lineage_id, name: this.trailName } : null);
  yjsState = $derived((this.bundle?.page.yjs_state as number[] | null | undefined) ?? null);

  private rememberedDate = '';
  private gone = false;
  private warnTimer: ReturnType<typeof setTimeout> | null = null;
  private intents = new IntentGate();
  private lastFocusObject: ContinueFocus | null = null;
  private started = false;
  private stops: (() => void)[] = [];
  // Each way to a page takes a turn when it starts; a page answered for an
  // older turn is dropped, so a late answer never replaces a newer choice.
  private turn = 0;

  constructor(private hooks: ViewHooks) {}

  private begin = () => ++this.turn;
  private nowDate = () => localDateOf(this.hooks.clock());

  // ---- the editor's callbacks ----

  // The frame's document callback, only while the pin panel follows it.
  get onDocChange(): ((json: NodeJSON) => void) | undefined {
    return this.pinsOpen ? this.docChanged : undefined;
  }

  readonly docChanged = (json: NodeJSON): void => {
    this.editorDoc = json;
  };

  readonly wordsCounted = (n: number): void => {
    this.wordCount = n;
  };

  // ---- small helpers ----

  warn(text: string): void {
    this.warning = text;
    this.warningFading = false;
    if (this.warnTimer) clearTimeout(this.warnTimer);
    requestAnimationFrame(() => (this.warningFading = true));
    this.warnTimer = setTimeout(() => {
      this.warning = '';
      this.warningFading = false;
      this.warnTimer = null;
    }, WARNING_MS);
  }

  private async readTrails(): Promise<TrailRow[]> {
    try {
      this.trails = (await journal.loadTrails()) ?? [];
    } catch {
      // keeps the list it had
    }
    return this.trails;
  }

  // Name and mode of a page's trail, read before the page is handed to the
  // editor, which saves a continuous trail's page its own way.
  private async trailOf(lineageId: string | null | undefined): Promise<{ name: string; mode: 'discrete' | 'continuous' }> {
    if (!lineageId) return trailFacts(this.trails, lineageId);
    if (!this.trails.some((x) => x.id === lineageId)) await this.readTrails();
    return trailFacts(this.trails, lineageId);
  }

  async readPinCount(lineageId: string | null | undefined): Promise<void> {
    this.pinCount = await this.pinCountOf(lineageId);
  }

  // Answers once the trails are read too.
  private async pinCountOf(lineageId: string | null | undefined): Promise<number> {
    const trails = this.readTrails();
    let count = 0;
    try {
      const [global, mine] = await Promise.all([journal.loadPins(null), lineageId ? journal.loadPins(lineageId) : null]);
      count = ((lineageId ? mine : global) ?? []).length;
    } catch {
      // none shown
    }
    await trails;
    return count;
  }

  private async refreshTrail(): Promise<void> {
    const t = await this.trailOf(this.page?.lineage_id);
    this.trailName = t.name;
    this.trailMode = t.mode;
    await this.readPinCount(this.page?.lineage_id);
  }

  // null when it could not be read.
  private async pageCountOf(date: string): Promise<number | null> {
    try {
      return await cmd.get_page_count_for_date(date);
    } catch {
      return null;
    }
  }

  // `listing`: the date's list asked for already, beside other reads.
  private async rebuildList(listing?: { date: string; read: Promise<unknown> }): Promise<void> {
    const date = listing?.date ?? this.shownDate;
    try {
      const listed = ((await (listing?.read ?? cmd.get_focuses_for_date(date))) ?? []) as FocusEntry[];
      const read = await Promise.all(this.trails.filter((x) => x.mode === 'continuous').map((t) => cmd.get_canonical_trail_page(t.id)));
      const canonicals: { page: ShownPage; content_json: unknown }[] = [];
      for (const c of read)
        if (c?.page) canonicals.push({ page: c.page as unknown as ShownPage, content_json: c.page.content_json });
      if (date !== this.shownDate) return;
      this.focusList = buildFocusList({ listed, canonicals, shownDate: date, current: this.page, continuous: this.continuous });
    } catch {
      this.focusList = [];
    }
  }

  // The lower bound answers every date written, a long list in a long
  // journal: it is read once the first screen is out.
  private async readEarliest(): Promise<void> {
    await new Promise<void>((r) => afterFirstScreen(r));
    if (this.gone) return;
    try {
      const g = (await cmd.get_ground_data()) as { first_write_date?: string | null } | null;
      this.earliestDate = g?.first_write_date ?? null;
    } catch {
      // the picker opens without a lower bound
    }
  }

  // ---- showing pages ----

  private async show(b: PageWithLines, date?: string | null, mine = this.begin()): Promise<void> {
    if (mine !== this.turn) return;
    // The swap's slide has nothing to slide away before the first page.
    const swapping = this.bundle !== null;
    this.transitioning = true;
    if (swapping) await wait(SWAP_MS);
    if (this.gone || mine !== this.turn) return;
    // The page's reads go out together, each answered on its own; the
    // shown state changes once they are in, in the order the page takes
    // them. The date's list takes its trails from the pin count's read.
    const shownDate = date || b.page.date;
    const trail = this.trailOf(b.page.lineage_id);
    const pins = this.pinCountOf(b.page.lineage_id);
    const count = this.pageCountOf(shownDate);
    const listing = { date: shownDate, read: cmd.get_focuses_for_date(shownDate) };
    listing.read.catch(() => {});
    const t = await trail;
    if (this.gone || mine !== this.turn) return;
    this.trailName = t.name;
    this.trailMode = t.mode;
    this.bundle = b;
    this.firstShownId ??= b.page.id;
    this.storedFocus = b.page.what_matters_now ?? null;
    this.errorText = null;
    // A write, kept off the first screen's way.
    const shownId = b.page.id;
    afterFirstScreen(() => void cmd.set_setting('last_open_page_id', shownId).catch(() => {}));
    this.shownDate = shownDate;
    this.today = this.nowDate();
    const [pinCount, total] = await Promise.all([pins, count]);
    this.pinCount = pinCount;
    this.totalPages = total ?? this.page?.page_number ?? 1;
    await this.rebuildList(listing);
    this.loading = false;
    this.transitioning = false;
    firstScreenShown();
  }

  async loadToday(): Promise<void> {
    const mine = this.begin();
    try {
      const b = await cmd.get_or_create_today();
      this.todayPageId = b.page.id;
      await this.show(b, this.nowDate(), mine);
      void this.readEarliest();
      const todayId = b.page.id;
      afterFirstScreen(() => void cmd.check_and_add_session_marker(todayId).catch(() => {}));
    } catch (e) {
      if (mine === this.turn) this.errorText = String(e);
    } finally {
      this.loading = false;
      this.transitioning = false;
    }
  }

  // A page by its mention row; a continuous trail's page opens as the
  // trail's living document.
  private async bundleForRow(row: MentionRow): Promise<PageWithLines | null> {
    if (opensCanonical(row)) {
      const c = await cmd.get_canonical_trail_page(row.lineage_id!);
      if (c) return c;
    }
    return cmd.get_page(row.date, row.page_number, row.page_id ?? null);
  }

  async openEntry(entry: FocusEntry): Promise<void> {
    this.slideDir = slideDirection(this.focusList, this.page?.id ?? null, entry.id);
    const date = this.shownDate;
    try {
      const b =
        entry.isContinuousCanonical && entry.lineage_id
          ? await cmd.get_canonical_trail_page(entry.lineage_id)
          : await cmd.get_page(...addressOf(entry));
      if (b) await this.show(b, date);
    } catch (e) {
      console.warn('page: could not open that page:', e);
    }
  }

  async openEntryById(id: string): Promise<void> {
    const e = this.focusList.find((x) => x.id === id);
    if (e) await this.openEntry(e);
  }

  private async createToday(): Promise<boolean> {
    try {
      this.slideDir = 1;
      const b = await cmd.create_new_page(this.nowDate());
      const mine = this.begin();
      await this.show(b, this.nowDate(), mine);
      return mine === this.turn && this.page?.id === b.page.id;
    } catch (e) {
      console.warn('page: could not create a page:', e);
      return false;
    }
  }

  async step(dir: 'prev' | 'next', mayCreate: boolean): Promise<void> {
    const page = this.page;
    if (this.transitioning || !page) return;
    const s = navStep(this.focusList, page.id, dir, { mayCreate, shownDate: this.shownDate, today: this.nowDate() });
    if (!s) return;
    if ('create' in s) return void (await this.createToday());
    this.slideDir = s.direction;
    await this.openEntry(s.open);
  }

  // `focus`: asked for from a control ("+", "new page"), which would keep
  // the keyboard and let the first keys typed go nowhere, or arrive after
  // the ones that follow; the new page's editor takes it once it holds the page.
  async newPage(focus = false): Promise<void> {
    if (!this.page) return;
    if (!(await this.createToday()) || !focus) return;
    await tick();
    const editor = this.editor;
    await editor?.whenReady();
    if (!this.gone && editor === this.editor) editor?.focusInput();
  }

  async selectDate(date: string): Promise<void> {
    try {
      const pages = ((await cmd.get_focuses_for_date(date)) ?? []) as FocusEntry[];
      const c = dateChoice(pages, date, this.nowDate());
      if ('warn' in c) return this.warn(c.warn);
      if ('create' in c) return void (await this.createToday());
      const b = await cmd.get_page(...addressOf(c.open));
      if (b) await this.show(b, date);
    } catch (e) {
      console.warn('page: could not open that day:', e);
    }
  }

  async mentionNavigate(pageId: string): Promise<void> {
    try {
      const row = await cmd.get_page_for_mention(pageId);
      if (!row) return this.warn(WARN.pageGone);
      const b = await this.bundleForRow(row);
      if (!b) return this.warn(WARN.pageGone);
      await this.show(b, row.date);
    } catch {
      this.warn(WARN.openFailed);
    }
  }

  // Deleting a page; for the shown one its pending save lands first, and
  // the editor then forgets it, so nothing tries to save a deleted page.
  async deletePage(pageId: string): Promise<void> {
    const shown = this.page?.id === pageId;
    let neighbour: PageWithLines | null = null;
    if (shown) {
      for (const dir of ['prev', 'next'] as const) {
        try {
          neighbour = await cmd.get_adjacent_page(pageId, dir);
        } catch {
          neighbour = null;
        }
        if (neighbour) break;
      }
      try {
        await this.editor?.flushPendingSave();
      } catch {
        // the queue keeps it and says so
      }
    }
    try {
      await cmd.delete_focus(pageId);
    } catch (e) {
      console.warn('page: could not delete the page:', e);
      return;
    }
    if (shown) this.editor?.forgetPage(pageId);
    await this.rebuildList();
    if (!shown) return;
    if (neighbour) await this.show(neighbour, neighbour.page.date);
    else await this.loadToday();
  }

  // ---- reload ----

  async reload(): Promise<void> {
    const p = this.page;
    if (!p) return;
    await reloadShown({
      read: async () => (await cmd.get_page(p.date, p.page_number ?? null, p.id))?.page ?? null,
      stillShown: () => this.page?.id === p.id,
      take: (fresh) => {
        if (!this.bundle) return;
        this.bundle = { ...this.bundle, page: fresh as PageWithLines['page'] };
        this.storedFocus = (fresh as PageWithLines['page']).what_matters_now ?? null;
      },
      apply: (content) => this.editor?.reloadFromContent(content),
      flush: async () => this.editor?.flushPendingSave(),
      gone: async () => {
        if (this.shownDate !== this.nowDate()) return;
        try {
          const b = await cmd.get_or_create_today();
          this.todayPageId = b.page.id;
          await this.show(b, this.nowDate());
        } catch {
          // stays as it is
        }
      },
    });
  }

  private async afterPull(c: Changes): Promise<void> {
    const reads = pullReads(c, this.page?.id ?? null, this.page?.lineage_id ?? null);
    if (!reads.page && !reads.trail && !reads.list) return;
    fireTrailMutated();
    if (reads.page) await this.reload();
    if (reads.trail) await this.refreshTrail();
    if (reads.list) await this.rebuildList();
  }

  // ---- the day turning ----

  private dateCheck(): void {
    const turn = dayTurn(this.rememberedDate, this.nowDate(), this.page?.date ?? null);
    if (!turn) return;
    this.today = turn.today;
    if (turn.prompt) this.midnight = { open: true, pageId: this.page?.id ?? null };
    this.rememberedDate = turn.today;
  }

  async startFresh(): Promise<void> {
    this.midnight = { open: false, pageId: null };
    await this.loadToday();
  }

  async stayOnYesterday(): Promise<void> {
    const id = this.midnight.pageId;
    this.midnight = { open: false, pageId: null };
    if (!id) return;
    try {
      const b = await cmd.clone_page_for_new_day(id, this.nowDate());
      await this.show(b, this.nowDate());
    } catch (e) {
      console.warn('page: could not carry the page into today:', e);
    }
  }

  // ---- the focus line ----

  readonly focusTyped = (text: string): void => {
    if (this.bundle) this.bundle.page.what_matters_now = text;
  };

  readonly focusSaved = (pageId: string, text: string): void => {
    const page = this.page;
    if (this.gone || page?.id !== pageId) return;
    this.storedFocus = text;
    this.focusList = withFocusText(this.focusList, page, text, this.shownDate, this.continuous);
    if (this.continuous) this.editor?.stampDayMarker(this.nowDate(), text);
  };

  // ---- trails ----

  // The trail chip's choice: null unlinks.
  async chooseTrail(lineageId: string | null): Promise<void> {
    const p = this.page;
    if (!p) return;
    const chosen = lineageId ? this.trails.find((t) => t.id === lineageId) : null;
    const plan = trailChoice({ id: lineageId, mode: chosen?.mode ?? null }, { continuous: this.continuous, lineageId: p.lineage_id ?? null });
    if (plan.do === 'refuse') return this.warn(plan.warn);
    if (plan.do === 'unlink') {
      try {
        await cmd.set_focus_lineage(p.id, null);
      } catch {
        return this.warn(WARN.unlinkFailed);
      }
      this.trailMode = 'discrete';
      await this.reloadBundleTrail(null);
      return;
    }
    if (plan.do === 'moveDiscrete') {
      try {
        await cmd.set_focus_lineage(p.id, lineageId);
      } catch {
        return this.warn(WARN.moveFailed);
      }
      await this.reloadBundleTrail(lineageId);
      if (plan.carryForward) await this.carryForward(lineageId!, p.id);
      return;
    }
    await this.joinContinuous(lineageId!, p);
  }

  private async reloadBundleTrail(lineageId: string | null): Promise<void> {
    if (this.bundle) this.bundle = { ...this.bundle, page: { ...this.bundle.page, lineage_id: lineageId } };
    await this.refreshTrail();
    await this.rebuildList();
  }

  private async carryForward(lineageId: string, pageId: string): Promise<void> {
    try {
      const pins = ((await cmd.get_carry_forward_pins(lineageId)) ?? []) as {
        id: string;
        source_page_id: string | null;
        title?: string | null;
        content?: unknown;
      }[];
      if (this.page?.id !== pageId) return;
      const nodes = carryForwardNodes(pinsToCarry(pins, pageId, this.currentDoc()));
      if (nodes.length) this.editor?.appendNodesToDoc(nodes);
    } catch (e) {
      console.warn('page: could not carry pins forward:', e);
    }
  }

  // The shown document, read from the editor when asked.
  private currentDoc(): unknown {
    return this.editor?.doc() ?? this.bundle?.page.content_json ?? null;
  }

  private async joinContinuous(lineageId: string, p: ShownPage): Promise<void> {
    let canonical: PageWithLines | null;
    try {
      canonical = await cmd.get_canonical_trail_page(lineageId);
    } catch (e) {
      console.warn('page: could not read the trail:', e);
      return;
    }
    const plan = joinPlan({ canonicalId: canonical?.page.id ?? null, shownId: p.id, fromContinuous: this.continuous, shownDoc: this.currentDoc() });
    const focus = (p.what_matters_now ?? '').trim();
    switch (plan.do) {
      case 'refuse':
        return this.warn(plan.warn);
      case 'start':
        try {
          await cmd.set_focus_lineage(p.id, lineageId);
        } catch {
          return this.warn(WARN.attachFailed);
        }
        await this.reloadBundleTrail(lineageId);
        this.editor?.stampDayMarker(this.nowDate(), p.what_matters_now ?? '');
        return;
      case 'already':
        await this.refreshTrail();
        this.editor?.stampDayMarker(this.nowDate(), p.what_matters_now ?? '');
        return;
      case 'switch':
        stampJoin(canonical!.page.id);
        await this.show(canonical!, this.nowDate());
        await tick();
        this.editor?.stampDayMarker(this.nowDate(), canonical!.page.what_matters_now ?? '');
        return;
      case 'merge': {
        try {
          await this.editor?.flushPendingSave();
          const merged = (await cmd.append_page_to_canonical(p.id, lineageId)) as PageWithLines | null;
          const target = merged?.page ? merged : await cmd.get_canonical_trail_page(lineageId);
          if (!target) throw new Error('no canonical page');
          // the source page is gone now; nothing may save it again
          this.editor?.forgetPage(p.id);
          stampJoin(target.page.id);
          await this.show(target, this.nowDate());
        } catch {
          this.warn(WARN.mergeFailed);
        }
        return;
      }
      case 'absorb': {
        const c = canonical!;
        stampJoin(c.page.id);
        await this.show(c, this.nowDate());
        if (c.page.id !== p.id) {
          this.editor?.forgetPage(p.id);
          try {
            await cmd.delete_focus(p.id);
          } catch (e) {
            console.warn('page: could not delete the empty page:', e);
          }
          await this.rebuildList();
        }
        await tick();
        this.editor?.stampDayMarker(this.nowDate(), focus || (c.page.what_matters_now ?? ''));
        return;
      }
    }
  }

  // A trail made from the editor's @ menu, with a new page on it.
  async createTrail(name: string, kind: string, mode?: string): Promise<void> {
    const n = name.trim();
    if (!n) return;
    const parent = kind === 'subtrail' ? (this.page?.lineage_id ?? null) : null;
    const made = await makeTrailWithPage(cmd, { name: n, mode, parentId: parent, date: this.nowDate() });
    if (!made.ok) return this.warn(trailWarning(made.step, n));
    const { trail, page: fresh } = made;
    try {
      this.editor?.linkPendingPageRef(n, fresh.page.id);
    } catch (e) {
      console.warn('page: could not link the reference:', e);
    }
    try {
      await this.readTrails();
      await this.show({ ...fresh, page: { ...fresh.page, lineage_id: trail.id } }, this.nowDate());
    } catch {
      this.warn(trailWarning('navigate', n));
    }
  }

  // ---- intents and continue focus ----

  // A launch intent for the shown page, once per sequence number.
  runIntent(intent: DesktopIntent | null): void {
    const p = this.page;
    const ed = this.editor;
    if (!intent || !p || !ed || intent.pageId !== p.id) return;
    if (!this.intents.take(intent.seq)) return;
    const plan = intentPlan(intent, this.writable);
    if (!plan) return;
    if (plan.do === 'capture') ed.appendNodesToDoc(plan.nodes);
    else if (plan.do === 'refuseCapture') console.warn("capture: today's page is not writable");
    else if (plan.do === 'attach') void ed.attachFromPath(plan.path).catch((e) => console.warn('attach failed:', e));
    else {
      const pin = plan.pinId;
      let tries = 0;
      const attempt = () => {
        if (this.gone || ed.scrollToPinId(pin) || ++tries >= REVEAL_TRIES) return;
        requestAnimationFrame(attempt);
      };
      requestAnimationFrame(attempt);
    }
  }

  private async openContinue(f: ContinueFocus): Promise<void> {
    const mine = this.begin();
    try {
      let b: PageWithLines | null = null;
      if (f.page_id) {
        const row = await cmd.get_page_for_mention(f.page_id);
        if (row && opensCanonical(row)) b = await cmd.get_canonical_trail_page(row.lineage_id!);
      }
      if (!b) b = await cmd.get_page(f.date, f.page_number, f.page_id || null);
      if (b) await this.show(b, f.date, mine);
    } catch (e) {
      console.warn('page: could not open the page asked for:', e);
    }
  }

  // A "continue" asked for after the start; the start itself takes the
  // one it was mounted with.
  continueAsked(f: ContinueFocus | null): void {
    if (!continueWanted(f, this.lastFocusObject, this.started)) return;
    this.lastFocusObject = f;
    void this.openContinue(f!);
  }

  // ---- start ----

  private async start(continueFocus: ContinueFocus | null): Promise<void> {
    this.today = this.nowDate();
    const f = continueFocus;
    const continuing = !!(f && f.date && f.page_number);
    // Settings the clean-ups leave alone go out beside them.
    const last = continuing ? null : Promise.all([cmd.get_setting('restore_last_page'), cmd.get_setting('last_open_page_id')]);
    last?.catch(() => {});
    const cleaned = Promise.all([cmd.cleanup_orphan_pages().catch(() => {}), cmd.cleanup_empty_day_markers().catch(() => {})]);
    await cleaned;
    if (this.gone) return;
    void loadEditEarlier();
    // The date picker's lower bound is read once the page is shown (today's
    // page reads it itself).
    if (continuing) {
      this.lastFocusObject = f;
      this.started = true;
      await this.openContinue(f!);
      if (!this.bundle) await this.loadToday();
      else void this.readEarliest();
    } else {
      this.started = true;
      if (!(await this.restoreLast(last!))) await this.loadToday();
      else void this.readEarliest();
    }
    this.rememberedDate = this.today;
  }

  private async restoreLast(settings: Promise<[string | null, string | null]>): Promise<boolean> {
    try {
      const [restore, id] = await settings;
      if (restore !== 'true') return false;
      if (!id) return false;
      const row = await cmd.get_page_for_mention(id);
      if (!row) return false;
      const b = await this.bundleForRow(row);
      if (!b) return false;
      await this.show(b, row.date);
      return true;
    } catch {
      return false;
    }
  }

  // ---- keys, palette, link ----

  runKey(action: Exclude<KeyAction, null>): void {
    if (action === 'prev') void this.step('prev', true);
    else if (action === 'next') void this.step('next', true);
    else if (action === 'memory') this.hooks.navigateMemory();
    else if (action === 'settings') fire(EV.toggleSettings);
    else if (action === 'palette') this.openPaletteOrIndex();
    else if (action === 'focusEditor') this.editor?.focusInput();
  }

  private openPaletteOrIndex(): void {
    const m = this.editor?.getDayMarkers() ?? [];
    if (paletteChoice(this.continuous, m) === 'index') {
      this.markers = m;
      this.trailIndexOpen = true;
    } else this.paletteOpen = true;
  }

  async copyLink(): Promise<void> {
    const link = pageLink('page', this.page?.id);
    if (!link) return;
    try {
      await navigator.clipboard.writeText(link);
    } catch (e) {
      console.warn('page: could not copy the link:', e);
    }
  }

  // ---- pins ----

  // The panel reads the shown document from the moment it opens.
  openPins(pinId: string | null = null): void {
    if (pinId !== null) this.pinToOpen = pinId;
    if (!this.pinsOpen) this.editorDoc = this.editor?.doc() ?? null;
    this.pinsOpen = true;
  }

  closePins(): void {
    this.pinsOpen = false;
    void this.readPinCount(this.page?.lineage_id);
  }

  togglePins(): void {
    if (this.pinsOpen) this.closePins();
    else this.openPins();
  }

  pinCreated(): void {
    void this.readPinCount(this.page?.lineage_id);
    this.pinsToken += 1;
  }

  async beforePageWrite(pageId: string): Promise<void> {
    if (this.page?.id === pageId) await this.editor?.flushPendingSave();
  }

  pageWritten(pageId: string): void {
    if (this.page?.id === pageId) void this.reload();
  }

  async navigateToSource(pageId: string): Promise<void> {
    this.pinsOpen = false;
    await this.mentionNavigate(pageId);
  }

  // ---- lifecycle ----

  mount(continueFocus: ContinueFocus | null): void {
    const stops = this.stops;
    stops.push(subscribeEditEarlier((on) => (this.editEarlier = on)));
    stops.push(saveHealth.subscribe((h) => (this.saveFailing = h.failing)));
    stops.push(subscribeOverlays((s) => (this.overlayDepth = s.depth)));
    stops.push(subscribeKeyboard((open) => (this.keyboardOpen = open)));
    stops.push(onWindow(EV.navPrev, () => void this.step('prev', false)));
    stops.push(onWindow(EV.navNext, () => void this.step('next', false)));
    stops.push(onWindow(EV.navCreate, () => void this.newPage()));
    stops.push(onWindow(EV.syncJoined, () => void this.reload()));
    const timer = setInterval(() => this.dateCheck(), DATE_CHECK_MS);
    stops.push(() => clearInterval(timer));
    // Pulls only: the page's own writes re-read what they change themselves.
    stops.push(journal.subscribe((c, pulled) => void (pulled && this.afterPull(c))));
    void this.start(continueFocus);
  }

  media(): void {
    this.phone = matches(QUERY.phoneLike);
    this.narrow = matches(QUERY.narrow);
  }

  destroy(): void {
    this.gone = true;
    this.stops.splice(0).forEach((s) => s());
    if (this.warnTimer) clearTimeout(this.warnTimer);
  }
}
