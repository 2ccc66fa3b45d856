// Per-window caches behind reference labels and previews. Everything is
// dropped when `quorvel:trail-mutated` fires (pin and trail changes, page
// trail or focus changes, page deletes) and every live view is told to
// resolve again. A failed lookup is never cached, so the next try asks again.
import * as cmd from '../../shell/commands';
import { journal } from '../../shell/journal/store.svelte';
import type { MentionRow, Page, PageWithLines, PinRefRow, TrailRow } from '../../shell/commands';
import { EV } from '../../shell/events';
import { pageLabel } from '../blocks/kinds';
import { pinLabel } from './items';
import { asDoc, previewPath, previewSnippet } from './previewRules';
import type { NodeJSON } from '../schema/json';

// What a preview reads of a page answer.
type PreviewBody = { page: Pick<Page, 'content_json' | 'updated_at'> };

export interface RefFetchers {
  pageForMention: (pageId: string) => Promise<MentionRow | null>;
  pinForReference: (pinId: string) => Promise<PinRefRow | null>;
  trails: () => Promise<TrailRow[]>;
  page: (date: string | null, pageNumber: number | null, pageId: string | null) => Promise<PreviewBody | null>;
  canonicalPage: (lineageId: string) => Promise<PreviewBody | null>;
}

export const commandRefFetchers: RefFetchers = {
  pageForMention: (id) => cmd.get_page_for_mention(id),
  pinForReference: (id) => cmd.get_pin_for_reference(id),
  trails: () => journal.loadTrails(),
  page: (date, n, id) => cmd.get_page(date, n, id),
  canonicalPage: (id) => cmd.get_canonical_trail_page(id),
};

export interface PinInfo {
  label: string;
  scope: string;
  content: string | null;
  updatedAt: string;
}

export interface PreviewData {
  /** Header path: the trail path (" › "), or "↗ " and the pin label. */
  path: string;
  /** The date, or for a pin its scope. */
  date: string;
  doc: NodeJSON | null;
  cacheKey: string;
  snippet: string;
}

export class RefCaches {
  private trailList: Promise<TrailRow[]> | null = null;
  private pages = new Map<string, Promise<string | null>>();
  private pins = new Map<string, Promise<PinInfo | null>>();
  private previews = new Map<string, Promise<PreviewData | null>>();
  private listeners = new Set<() => void>();
  private listening = false;
  private generation = 0;

  constructor(private fetchers: RefFetchers = commandRefFetchers) {}

  /** Keeps a promise only while it succeeds; a failure is forgotten (when still the cached one). */
  private keep<T>(map: Map<string, Promise<T>>, key: string, make: () => Promise<T>): Promise<T> {
    const hit = map.get(key);
    if (hit) return hit;
    const p = make();
    map.set(key, p);
    p.catch(() => {
      if (map.get(key) === p) map.delete(key);
    });
    return p;
  }

  trails(): Promise<TrailRow[]> {
    if (!this.trailList) {
      const p = this.fetchers.trails().then((t) => t ?? []);
      this.trailList = p;
      p.catch(() => {
        if (this.trailList === p) this.trailList = null;
      });
    }
    return this.trailList;
  }

  /** The live label of a page, null when the page is gone; rejects when the lookup failed. */
  pageLabel(pageId: string): Promise<string | null> {
    return this.keep(this.pages, pageId, async () => {
      const [row, trails] = await Promise.all([this.fetchers.pageForMention(pageId), this.trails()]);
      return row ? pageLabel(row, trails) : null;
    });
  }

  pin(pinId: string): Promise<PinInfo | null> {
    return this.keep(this.pins, pinId, async () => {
      const row = await this.fetchers.pinForReference(pinId);
      if (!row) return null;
      return { label: pinLabel(row.title), scope: row.scope_label || 'global', content: row.content ?? null, updatedAt: row.updated_at };
    });
  }

  pagePreview(pageId: string): Promise<PreviewData | null> {
    return this.keep(this.previews, 'page:' + pageId, async () => {
      const [row, trails] = await Promise.all([this.fetchers.pageForMention(pageId), this.trails()]);
      if (!row) return null;
      const onContinuous = row.lineage_mode === 'continuous' && !!row.lineage_id;
      const body = onContinuous ? await this.fetchers.canonicalPage(row.lineage_id!) : await this.fetchers.page(row.date, row.page_number, row.page_id);
      const page = body?.page ?? null;
      const doc = page ? asDoc(page.content_json) : null;
      return {
        path: previewPath(row.lineage_id, trails),
        date: row.date,
        doc,
        cacheKey: `${pageId}:${page?.updated_at ?? ''}:preview`,
        snippet: doc ? previewSnippet(doc) : '',
      };
    });
  }

  async pinPreview(pinId: string): Promise<PreviewData | null> {
    const pin = await this.pin(pinId);
    if (!pin) return null;
    return { path: '↗ ' + pin.label, date: pin.scope, doc: asDoc(pin.content), cacheKey: `pin:${pinId}:${pin.updatedAt}:preview`, snippet: '' };
  }

  /** Called after every drop; answers the unsubscribe function. */
  subscribe(listener: () => void): () => void {
    this.listen();
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Counts drops, so an answer that began before one is not trusted. */
  get epoch(): number {
    return this.generation;
  }

  drop(): void {
    this.generation++;
    this.trailList = null;
    this.pages.clear();
    this.pins.clear();
    this.previews.clear();
    for (const l of [...this.listeners]) l();
  }

  private listen(): void {
    if (this.listening || typeof window === 'undefined') return;
    this.listening = true;
    window.addEventListener(EV.trailMutated, () => this.drop());
  }
}

let shared: RefCaches | null = null;

/** The window's caches. */
export function refCaches(): RefCaches {
  shared ??= new RefCaches();
  return shared;
}
