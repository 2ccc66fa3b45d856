// The one reference preview of the window: shown 300 ms after the pointer
// enters a live reference, hidden 80 ms after it leaves (unless the pointer
// went onto the preview), cached HTML of the target's first four nodes.
import { textWithIcons } from '../icons/icons';
import { renderStaticHtml, fillBlobImages, type LocalSrc } from '../schema/static';
import { placePreview, previewHeader } from './previewRules';
import type { PreviewData } from './caches';

export const SHOW_DELAY_MS = 300;
export const HIDE_DELAY_MS = 80;
export const PREVIEW_TOP_NODES = 4;

/** What the preview needs of the reference that owns it. */
export interface PreviewOwner {
  anchor(): HTMLElement;
  load(): Promise<PreviewData | null>;
  activate(): void;
}

export class PreviewController {
  private el: HTMLElement | null = null;
  private owner: PreviewOwner | null = null;
  private hovered: PreviewOwner | null = null;
  private overPreview = false;
  private showTimer: ReturnType<typeof setTimeout> | null = null;
  private hideTimer: ReturnType<typeof setTimeout> | null = null;
  private timerOwner: PreviewOwner | null = null;

  constructor(private localSrc?: LocalSrc) {}

  enter(owner: PreviewOwner): void {
    this.hovered = owner;
    this.cancelShow();
    this.timerOwner = owner;
    this.showTimer = setTimeout(() => {
      this.showTimer = null;
      void owner.load().then(
        (data) => {
          if (!data) return;
          if (this.hovered === owner || this.owner === owner) this.show(owner, data);
        },
        () => undefined,
      );
    }, SHOW_DELAY_MS);
  }

  leave(owner: PreviewOwner): void {
    if (this.timerOwner === owner) this.cancelShow();
    if (this.hovered === owner) this.hovered = null;
    this.scheduleHide();
  }

  /** Hides the preview when `owner` shows it (or always without an owner). */
  hide(owner?: PreviewOwner): void {
    if (owner && this.owner !== owner) return;
    if (owner && this.timerOwner === owner) this.cancelShow();
    if (this.hideTimer !== null) clearTimeout(this.hideTimer);
    this.hideTimer = null;
    this.el?.remove();
    this.el = null;
    this.owner = null;
    this.overPreview = false;
  }

  /** A view going away: its timers stop and its preview goes. */
  forget(owner: PreviewOwner): void {
    if (this.timerOwner === owner) this.cancelShow();
    if (this.hovered === owner) this.hovered = null;
    this.hide(owner);
  }

  showing(): PreviewOwner | null {
    return this.owner;
  }

  private cancelShow(): void {
    if (this.showTimer !== null) clearTimeout(this.showTimer);
    this.showTimer = null;
    this.timerOwner = null;
  }

  // One timer for every leave: whichever reference was left last, the
  // preview goes unless the pointer is over it or back on its reference.
  private scheduleHide(): void {
    if (this.hideTimer !== null) clearTimeout(this.hideTimer);
    this.hideTimer = setTimeout(() => {
      this.hideTimer = null;
      if (this.owner && this.hovered !== this.owner && !this.overPreview) this.hide();
    }, HIDE_DELAY_MS);
  }

  private show(owner: PreviewOwner, data: PreviewData): void {
    const anchor = owner.anchor();
    if (!anchor.isConnected) return;
    this.hide();
    const el = document.createElement('div');
    el.className = 'page-ref-preview';
    el.setAttribute('role', 'tooltip');
    const head = document.createElement('div');
    head.className = 'page-ref-preview-header';
    head.replaceChildren(...textWithIcons(previewHeader(data.path, data.date)));
    el.append(head, this.body(data));
    el.addEventListener('mouseenter', () => {
      this.overPreview = true;
    });
    el.addEventListener('mouseleave', () => {
      this.overPreview = false;
      if (this.owner === owner) this.hide();
    });
    el.addEventListener('mousedown', (e) => e.preventDefault());
    el.addEventListener('click', () => {
      this.hide();
      owner.activate();
    });
    el.style.visibility = 'hidden';
    document.body.append(el);
    this.el = el;
    this.owner = owner;
    this.place();
    el.style.visibility = '';
    void fillBlobImages(el, this.localSrc).then(() => {
      if (this.el === el) this.place();
    });
  }

  private body(data: PreviewData): HTMLElement {
    let html = '';
    if (data.doc) {
      try {
        html = renderStaticHtml(data.doc, { maxTopNodes: PREVIEW_TOP_NODES, cacheKey: data.cacheKey });
      } catch {
        html = '';
      }
    }
    if (html.trim() !== '') {
      const box = document.createElement('div');
      box.className = 'prose page-ref-preview-body';
      box.innerHTML = html;
      return box;
    }
    const text = document.createElement('div');
    if (data.snippet) {
      text.className = 'page-ref-preview-snippet';
      text.textContent = data.snippet;
    } else {
      text.className = 'page-ref-preview-empty';
      const em = document.createElement('em');
      em.textContent = '(empty page)';
      text.append(em);
    }
    return text;
  }

  private place(): void {
    const el = this.el;
    const anchor = this.owner?.anchor();
    if (!el || !anchor) return;
    const r = anchor.getBoundingClientRect();
    const { width, height } = el.getBoundingClientRect();
    const at = placePreview({ top: r.top, bottom: r.bottom, left: r.left }, { width, height }, { width: window.innerWidth, height: window.innerHeight });
    el.style.top = `${at.top}px`;
    el.style.left = `${at.left}px`;
  }
}

let shared: PreviewController | null = null;

/** The window's one preview. */
export function previewController(): PreviewController {
  shared ??= new PreviewController();
  return shared;
}
