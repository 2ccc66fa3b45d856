// Memory's keys, heard on the window: Escape steps back one layer at a
// time, Mod+Down goes back to the page, and outside fields 1/2/3 choose the
// mode and j/k (or the arrows) walk the page cards, Enter opening one.
import type { Mode } from './filters';

export interface KeyFacts {
  key: string;
  mod: boolean;
  alt: boolean;
  defaultPrevented: boolean;
  inSearch: boolean;
  editable: boolean;
  dialog: boolean;
  preview: boolean;
  filtersOpen: boolean;
  drawerOpen: boolean;
  mode: Mode;
  focused: number;
  cards: number;
}

export type KeyOutcome =
  | { do: 'none' }
  | { do: 'escape-preview' }
  | { do: 'close-filters' }
  | { do: 'close-drawer' }
  | { do: 'to-page' }
  | { do: 'mode'; mode: Mode }
  | { do: 'focus'; index: number }
  | { do: 'open-card'; index: number };

const MODES = ['pages', 'trailmap', 'pins'] as const;

/** What a key does, and whether the browser's own handling is cancelled. */
export function memoryKey(k: KeyFacts): { out: KeyOutcome; prevent: boolean } {
  const none = { out: { do: 'none' } as KeyOutcome, prevent: false };
  if (k.key === 'Escape') {
    // the pin dialog closes itself, saving on the way
    if (k.defaultPrevented || k.inSearch || k.dialog) return none;
    if (k.preview) return { out: { do: 'escape-preview' }, prevent: true };
    if (k.filtersOpen) return { out: { do: 'close-filters' }, prevent: true };
    if (k.drawerOpen) return { out: { do: 'close-drawer' }, prevent: true };
    return { out: { do: 'to-page' }, prevent: true };
  }
  if (k.mod && k.key === 'ArrowDown') return { out: { do: 'to-page' }, prevent: true };
  if (k.inSearch || k.editable || k.mod || k.alt || k.dialog || k.preview) return none;
  if (k.key === '1' || k.key === '2' || k.key === '3') return { out: { do: 'mode', mode: MODES[Number(k.key) - 1]! }, prevent: false };
  if (k.mode === 'pages' && (k.key === 'j' || k.key === 'ArrowDown' || k.key === 'k' || k.key === 'ArrowUp')) {
    const by = k.key === 'j' || k.key === 'ArrowDown' ? 1 : -1;
    return { out: { do: 'focus', index: Math.max(0, Math.min(k.cards - 1, k.focused + by)) }, prevent: true };
  }
  if (k.key === 'Enter' && k.mode === 'pages' && k.focused >= 0 && k.focused < k.cards) return { out: { do: 'open-card', index: k.focused }, prevent: true };
  return none;
}
