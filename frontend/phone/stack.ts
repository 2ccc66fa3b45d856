// The layout's frame state as plain functions: tabs, the stack of pushed
// screens, what a tab switch does and what a sync pull refreshes.

export type Tab = 'page' | 'memory' | 'settings';
export const TABS: readonly { id: Tab; label: string }[] = [
  { id: 'page', label: 'page' },
  { id: 'memory', label: 'memory' },
  { id: 'settings', label: 'settings' },
];

export type PushedKind =
  | 'reading'
  | 'pins'
  | 'pin-artifact'
  | 'trail'
  | 'settings'
  | 'lock'
  | 'sync'
  | 'sync-pair'
  | 'sync-scan'
  | 'sync-setup';

export interface StackEntry {
  id: string;
  kind: PushedKind;
}

export interface RenderedEntry {
  id: string;
  kind: PushedKind | 'root';
  top: boolean;
}

// Ids count from 1 for the life of the layout.
export class EntryIds {
  private n = 0;
  next(kind: PushedKind): StackEntry {
    this.n += 1;
    return { id: `${kind}-${this.n}`, kind };
  }
}

// The root screen and, above it, at most the top two pushed screens.
export function renderedEntries(tab: Tab, stack: readonly StackEntry[]): RenderedEntry[] {
  const shown: RenderedEntry[] = [{ id: `root:${tab}`, kind: 'root', top: false }];
  for (const e of stack.slice(-2)) shown.push({ id: e.id, kind: e.kind, top: false });
  shown[shown.length - 1]!.top = true;
  return shown;
}

export type SwitchStep = 'reread-page' | 'close-all' | 'set-tab' | 'reset-baseline' | 'load-memory' | 'load-settings';

export function switchTabSteps(current: Tab, target: Tab): SwitchStep[] {
  if (current === target) return [];
  const steps: SwitchStep[] = [];
  if (target === 'page') steps.push('reread-page');
  steps.push('close-all', 'set-tab', 'reset-baseline');
  if (target === 'memory') steps.push('load-memory');
  if (target === 'settings') steps.push('load-settings');
  return steps;
}

export type RefreshStep = 'trail-mutated' | 'memory' | 'pins' | 'trail-sheet' | 'reading' | 'page';

export interface RefreshFacts {
  tab: Tab;
  stack: readonly StackEntry[];
  openSheet: string | null;
  pageOpen: boolean;
}

// What a sync pull refreshes, in order.
export function refreshSteps(f: RefreshFacts): RefreshStep[] {
  const kinds = new Set(f.stack.map((e) => e.kind));
  const steps: RefreshStep[] = ['trail-mutated'];
  if (f.tab === 'memory') steps.push('memory');
  if (kinds.has('pins')) steps.push('pins');
  if (f.openSheet === 'trail') steps.push('trail-sheet');
  if (kinds.has('reading')) steps.push('reading');
  if (f.pageOpen) steps.push('page');
  return steps;
}
