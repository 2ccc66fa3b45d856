// The editor frame's state: the bubble and the selection pin, the revealed
// block's handles, the block sheet, the table bar, the image preview, find,
// the chart builder's request, the two notices with their timers, and the
// touch in progress. Plain transitions; the frame measures, asks the editor
// and draws.
import type { Editor } from '@tiptap/core';
import type { ChartOpenRequest } from '../blocks/chart';
import type { BlockAction } from './actions';
import type { ConvertTarget } from './convert';
import { bubbleModeOnPlace, handlesShown, type BubbleMode, type FindMode, type Revealed } from './rules';

export const NOTICE_MS = 3000;
export const TOAST_MS = 1600;

export interface FrameClock {
  set(fn: () => void, ms: number): unknown;
  clear(t: unknown): void;
}

const realClock: FrameClock = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (t) => clearTimeout(t as ReturnType<typeof setTimeout>),
};

export interface FrameHooks {
  readOnly(): boolean;
  // Every notice also goes to the page.
  notice?(message: string): void;
  // The back stack's entry for the image preview.
  openOverlay(tag: string, onClose: () => void): number;
  closeOverlay(id: number): void;
}

export interface Bubble {
  shown: boolean;
  mode: BubbleMode;
  link: string;
  top: number;
  left: number;
  flipped: boolean;
  bottomRow: boolean;
}

export interface Sheet<E = HTMLElement> {
  open: boolean;
  el: E | null;
  page: 'root' | 'convert';
  actions: BlockAction[];
  targets: ConvertTarget[];
}

export interface Press<B> {
  timer: unknown;
  x: number;
  y: number;
  block: B | null;
  chrome: boolean;
  moved: boolean;
}

export interface Drag {
  travel: number;
  lastY: number;
  dragged: boolean;
}

const CLOSED_SHEET: Sheet<never> = { open: false, el: null, page: 'root', actions: [], targets: [] };

export class FrameState<B = unknown, E = HTMLElement> {
  bubble = $state<Bubble>({ shown: false, mode: 'buttons', link: '', top: 0, left: 0, flipped: false, bottomRow: false });
  pinBtn = $state({ shown: false, top: 0, left: 0 });
  popupOpen = $state(false);
  handles = $state.raw<Revealed<B> | null>(null);
  sheet = $state.raw<Sheet<E>>(CLOSED_SHEET);
  // Bumped to draw the sheet anew.
  sheetKey = $state(0);
  previewSrc = $state<string | null>(null);
  tableBar = $state({ shown: false, top: 0, left: 0, width: 0 });
  toast = $state<string | null>(null);
  notice = $state<string | null>(null);
  findOpen = $state(false);
  findMode = $state<FindMode>('find');
  chartRequest = $state<ChartOpenRequest | null>(null);
  coarse = $state(false);
  // Bumped when what the bubble's buttons and the handles read may have changed.
  redraw = $state(0);

  readonly handlesShown = $derived.by(() => {
    void this.redraw;
    return handlesShown(this.handles, { coarse: this.coarse, readOnly: this.hooks.readOnly(), pinShown: this.pinBtn.shown });
  });

  // Not drawn.
  destroyed = false;
  tipShown = false;
  lastTouchChrome = false;
  press: Press<B> | null = null;
  drag: Drag | null = null;
  private chartEditor: Editor | null = null;
  private previewOverlay = 0;
  private readonly timers = new Set<unknown>();
  private toastTimer: unknown = null;
  private noticeTimer: unknown = null;

  constructor(
    private hooks: FrameHooks,
    coarse = false,
    private clock: FrameClock = realClock,
  ) {
    this.coarse = coarse;
  }

  // ---- timers: none runs once the frame is gone ----

  later(fn: () => void, ms: number): unknown {
    const t = this.clock.set(() => {
      this.timers.delete(t);
      if (!this.destroyed) fn();
    }, ms);
    this.timers.add(t);
    return t;
  }

  cancel(t: unknown): void {
    if (t === null || t === undefined) return;
    this.clock.clear(t);
    this.timers.delete(t);
  }

  // ---- notices ----

  showToast(message: string, ms = TOAST_MS): void {
    this.cancel(this.toastTimer);
    this.toast = message;
    this.toastTimer = this.later(() => (this.toast = null), ms);
  }

  showNotice(message: string): void {
    this.cancel(this.noticeTimer);
    this.notice = message;
    this.noticeTimer = this.later(() => (this.notice = null), NOTICE_MS);
    this.hooks.notice?.(message);
  }

  // ---- bubble and selection pin ----

  hideBubble(): void {
    if (this.bubble.shown) this.bubble = { ...this.bubble, shown: false, mode: 'buttons', link: '' };
  }

  placeBubble(place: { top: number; left: number; flipped: boolean }, bottomRow: boolean): void {
    const b = this.bubble;
    this.bubble = { ...b, ...place, shown: true, bottomRow, mode: bubbleModeOnPlace(b.shown, b.mode) };
  }

  openLink(href: string): void {
    this.bubble = { ...this.bubble, mode: 'link-input', link: href };
  }

  closeLink(): void {
    this.bubble = { ...this.bubble, mode: 'buttons', link: '' };
  }

  hidePin(): void {
    if (this.pinBtn.shown) this.pinBtn = { ...this.pinBtn, shown: false };
  }

  placePin(place: { top: number; left: number }): void {
    this.pinBtn = { shown: true, ...place };
  }

  // ---- table bar ----

  hideTableBar(): void {
    if (this.tableBar.shown) this.tableBar = { ...this.tableBar, shown: false };
  }

  placeTableBar(place: { top: number; left: number; width: number }): void {
    this.tableBar = { shown: true, ...place };
  }

  // The editor went away: nothing floats over it.
  editorGone(): void {
    this.handles = null;
    this.bubble = { ...this.bubble, shown: false };
    this.pinBtn = { ...this.pinBtn, shown: false };
    this.tableBar = { ...this.tableBar, shown: false };
  }

  // ---- block sheet ----

  openSheet(el: E, actions: BlockAction[], targets: ConvertTarget[]): boolean {
    if (!actions.length) return false;
    this.sheet = { open: true, el, page: 'root', actions, targets };
    return true;
  }

  showConvert(): void {
    this.sheet = { ...this.sheet, page: 'convert' };
  }

  showRoot(): void {
    this.sheet = { ...this.sheet, page: 'root' };
  }

  // Closing from the convert page returns to the first page; the sheet is
  // drawn anew so it holds a back-stack entry again (a back press took it).
  closeSheet(): void {
    if (this.sheet.page === 'convert') {
      this.sheet = { ...this.sheet, page: 'root' };
      this.sheetKey++;
      return;
    }
    this.sheet = { ...this.sheet, open: false, el: null };
  }

  /** Closes the sheet for one of its rows and hands back the block element it was opened on. */
  takeSheet(): E | null {
    const el = this.sheet.el;
    this.sheet = { ...this.sheet, open: false, el: null, page: 'root' };
    return el;
  }

  // ---- find ----

  openFind(mode: FindMode): void {
    this.findMode = mode;
    this.findOpen = true;
  }

  // ---- image preview ----

  openPreview(src: string): void {
    if (this.previewSrc === null) this.previewOverlay = this.hooks.openOverlay('image-preview', () => (this.previewSrc = null));
    this.previewSrc = src;
  }

  closePreview(): void {
    this.previewSrc = null;
    if (this.previewOverlay) this.hooks.closeOverlay(this.previewOverlay);
    this.previewOverlay = 0;
  }

  get previewEntry(): number {
    return this.previewOverlay;
  }

  // ---- chart builder ----

  openChart(request: ChartOpenRequest, ed: Editor): void {
    this.chartEditor = ed;
    this.chartRequest = request;
  }

  /** Closes the builder and hands back what it was opened for. */
  takeChart(): { request: ChartOpenRequest | null; editor: Editor | null } {
    const out = { request: this.chartRequest, editor: this.chartEditor };
    this.chartRequest = null;
    this.chartEditor = null;
    return out;
  }

  // ---- touch ----

  /** Ends the press (its long-press timer with it) and hands it back. */
  endPress(): Press<B> | null {
    const p = this.press;
    this.press = null;
    if (p) this.cancel(p.timer);
    return p;
  }

  // ---- life ----

  destroy(): void {
    this.destroyed = true;
    for (const t of this.timers) this.clock.clear(t);
    this.timers.clear();
  }

  // The frame went with its preview shown: its back-stack entry goes too.
  releasePreview(): void {
    if (this.previewOverlay) this.hooks.closeOverlay(this.previewOverlay);
  }
}
