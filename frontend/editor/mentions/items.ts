// Pure rules of the mention menu: the items for a query, the search that
// drops answers for a query the menu has moved past, the rows and their
// texts, the width rule and the keys.
import { pageLabel } from '../blocks/kinds';
import * as cmd from '../../shell/commands';
import { journal } from '../../shell/journal/store.svelte';
import type { MentionRow, PinRefRow, TrailRow } from '../../shell/commands';

export type MentionMode = 'discrete' | 'continuous';
export type CreateKind = 'subtrail' | 'toplevel';

export interface CurrentTrail {
  id: string;
  name: string;
}

export type MentionItem =
  | { kind: 'ref'; pageId: string; label: string }
  | { kind: 'pin-ref'; pinId: string; label: string; scope: string }
  | { kind: 'create-subtrail'; query: string; mode: MentionMode; trailId: string; trailName: string }
  | { kind: 'create-toplevel'; query: string; mode: MentionMode };

export const PAGE_LIMIT = 50;
export const PIN_LIMIT = 10;

export function pinLabel(title: string | null | undefined): string {
  const t = (title ?? '').trim();
  return t === '' ? 'untitled pin' : t;
}

export function createItems(query: string, current: CurrentTrail | null): MentionItem[] {
  const q = query.trim();
  if (q === '') return [];
  const out: MentionItem[] = [];
  if (current) out.push({ kind: 'create-subtrail', query: q, mode: 'discrete', trailId: current.id, trailName: current.name });
  out.push({ kind: 'create-toplevel', query: q, mode: 'discrete' });
  return out;
}

export interface MentionAnswers {
  pages: readonly MentionRow[];
  pins: readonly PinRefRow[];
  trails: readonly TrailRow[];
}

/** Page items (one per page id), pin items, then the create items; `answers` null when a request failed. */
export function mentionItems(query: string, answers: MentionAnswers | null, current: CurrentTrail | null): MentionItem[] {
  const out: MentionItem[] = [];
  if (answers) {
    const seen = new Set<string>();
    for (const row of answers.pages) {
      if (seen.has(row.page_id)) continue;
      seen.add(row.page_id);
      out.push({ kind: 'ref', pageId: row.page_id, label: pageLabel(row, answers.trails) });
    }
    for (const pin of answers.pins) out.push({ kind: 'pin-ref', pinId: pin.id, label: pinLabel(pin.title), scope: pin.scope_label || 'global' });
  }
  return [...out, ...createItems(query, current)];
}

export interface MentionFetchers {
  pages: (query: string, limit: number) => Promise<MentionRow[]>;
  pins: (query: string, limit: number, lineageId: string | null) => Promise<PinRefRow[]>;
  trails: () => Promise<TrailRow[]>;
}

export const commandFetchers: MentionFetchers = {
  pages: (q, limit) => cmd.search_pages_for_mention(q, limit),
  pins: (q, limit, lineageId) => cmd.search_pins_for_mention(q, limit, lineageId),
  trails: () => journal.loadTrails(),
};

/**
 * Every query change starts a search and answers come back in any order;
 * only the answer to the latest query is kept, so the items for "p" never
 * replace those for "pl".
 */
export class MentionSearch {
  private seq = 0;
  constructor(private fetchers: MentionFetchers = commandFetchers) {}

  /** The items for `query`, or null when a later search (or `cancel`) overtook it. */
  async run(query: string, current: CurrentTrail | null): Promise<MentionItem[] | null> {
    const n = ++this.seq;
    const q = query.trim();
    let answers: MentionAnswers | null;
    try {
      const [pages, pins, trails] = await Promise.all([
        this.fetchers.pages(q, PAGE_LIMIT),
        this.fetchers.pins(q, PIN_LIMIT, current?.id ?? null),
        this.fetchers.trails(),
      ]);
      answers = { pages: pages ?? [], pins: pins ?? [], trails: trails ?? [] };
    } catch {
      answers = null;
    }
    if (n !== this.seq) return null;
    return mentionItems(q, answers, current);
  }

  cancel(): void {
    this.seq++;
  }
}

export type Group = 'pages' | 'pins' | 'create';

export function groupOf(item: MentionItem): Group {
  return item.kind === 'ref' ? 'pages' : item.kind === 'pin-ref' ? 'pins' : 'create';
}

export type MenuEntry = { type: 'header'; group: Group; divider: boolean } | { type: 'row'; index: number };

/** Headers before the first item of each group; "pins" and "create" get a divider when something precedes them. */
export function menuEntries(items: readonly MentionItem[]): MenuEntry[] {
  const out: MenuEntry[] = [];
  let last: Group | null = null;
  items.forEach((item, index) => {
    const g = groupOf(item);
    if (g !== last) {
      out.push({ type: 'header', group: g, divider: g !== 'pages' && last !== null });
      last = g;
    }
    out.push({ type: 'row', index });
  });
  return out;
}

export interface RowText {
  lead: string;
  label: string;
  /** Right side, before the selection hint. */
  aside: string;
  hint: string;
}

export function rowText(item: MentionItem, selected: boolean): RowText {
  switch (item.kind) {
    case 'ref':
      return { lead: '→ ', label: item.label, aside: '', hint: selected ? 'enter ↵' : '' };
    case 'pin-ref':
      return { lead: '↗', label: item.label, aside: item.scope, hint: selected ? 'enter ↵' : '' };
    case 'create-subtrail':
      return {
        lead: '',
        label: `new subtrail of "${item.trailName || 'trail'}" · ${item.query}`,
        aside: item.mode,
        hint: selected ? 'tab toggles · enter ↵' : '',
      };
    case 'create-toplevel':
      return { lead: '', label: `new trail · ${item.query}`, aside: item.mode, hint: selected ? 'tab toggles · enter ↵' : '' };
  }
}

export const MENU_MAX_WIDTH = 480;
export function menuWidth(windowWidth: number): { min: number; max: number } {
  return { min: Math.max(0, Math.min(320, windowWidth - 16)), max: MENU_MAX_WIDTH };
}

/** The selection after the list changed: kept unless beyond the new list. */
export function keptSelection(selected: number, count: number): number {
  return selected >= 0 && selected < count ? selected : 0;
}

export type KeyAnswer =
  | { taken: false }
  | { taken: true; selected: number; toggled?: boolean; choose?: boolean; close?: boolean };

/** What a key does while the menu is open. */
export function menuKey(key: string, items: readonly MentionItem[], selected: number): KeyAnswer {
  const n = items.length;
  if (key === 'ArrowDown' || key === 'ArrowUp') {
    if (n < 2) return { taken: false };
    return { taken: true, selected: (selected + (key === 'ArrowDown' ? 1 : n - 1)) % n };
  }
  if (key === 'Tab') {
    const item = items[selected];
    if (!item || groupOf(item) !== 'create') return { taken: false };
    return { taken: true, selected, toggled: true };
  }
  if (key === 'Enter') return { taken: true, selected, choose: n > 0 };
  if (key === 'Escape') return { taken: true, selected, close: true };
  return { taken: false };
}

export function toggledMode(mode: MentionMode): MentionMode {
  return mode === 'discrete' ? 'continuous' : 'discrete';
}
