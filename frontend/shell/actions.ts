// Launch actions the native side queued for the page (a second launch, a
// deep link, the tray): normalised to what the page does, then performed in
// order. A failing action is logged and the next one follows.
import type { Action, MentionRow, PageWithLines, PinRefRow } from './commands';

export type Normalised =
  | { do: 'today' }
  | { do: 'new' }
  | { do: 'page'; id: string }
  | { do: 'pin'; id: string }
  | { do: 'capture'; text: string }
  | { do: 'attach'; path: string }
  | { do: 'ignore'; reason: string };

export function normaliseAction(action: Action): Normalised {
  const kind = action?.kind;
  const value = typeof action?.value === 'string' ? action.value : '';
  switch (kind) {
    case 'today':
      return { do: 'today' };
    case 'new-page':
      return { do: 'new' };
    case 'page':
      return value ? { do: 'page', id: value } : { do: 'ignore', reason: 'a page link with no id' };
    case 'pin':
      return value ? { do: 'pin', id: value } : { do: 'ignore', reason: 'a pin link with no id' };
    case 'capture':
      return value.trim() ? { do: 'capture', text: value } : { do: 'ignore', reason: 'nothing to capture' };
    case 'file':
      return value ? { do: 'attach', path: value } : { do: 'ignore', reason: 'a file with no path' };
    case 'toggle':
    case 'show':
    case 'hidden':
      return { do: 'ignore', reason: "the window's own" };
    case 'unknown':
      return { do: 'ignore', reason: `not understood: ${value}` };
    default:
      return { do: 'ignore', reason: `no such action: ${String(kind)}` };
  }
}

export interface ContinueFocus {
  page_id: string;
  date: string;
  page_number: number;
}
export type Intent = { revealPin: string } | { capture: string } | { attach: string };
export type DesktopIntent = { seq: number; pageId: string } & Partial<{ revealPin: string; capture: string; attach: string }>;

export const NOTICE_PAGE_MISSING = 'this page is not on this device.';
export const NOTICE_PIN_MISSING = 'this pin is not on this device.';
export const NOTICE_PIN_PAGE_GONE = "this pin's page is gone. the pin is still in memory.";
export const NOTICE_MS = 6000;

// A reference row may name its source page; the pin records always do.
type PinRef = PinRefRow & { source_page_id?: string | null };

export interface ActionDeps {
  take(): Promise<Action[]>;
  getOrCreateToday(): Promise<PageWithLines>;
  createNewPage(date: string): Promise<PageWithLines>;
  pageForMention(id: string): Promise<MentionRow | null>;
  pinForReference(id: string): Promise<PinRef | null>;
  // The pin records of a scope; they carry the source page the reference row lacks.
  pinsOfScope(lineageId: string | null): Promise<{ id: string; source_page_id: string | null }[]>;
  today(): string;
  open(focus: ContinueFocus | null, intent?: Intent): void;
  notice(text: string): void;
  log(...args: unknown[]): void;
}

function focusOf(p: { id?: string; page_id?: string; date: string; page_number: number }): ContinueFocus {
  return { page_id: (p.page_id ?? p.id) as string, date: p.date, page_number: p.page_number };
}

async function pinSourcePage(deps: ActionDeps, ref: PinRef): Promise<string | null> {
  if (typeof ref.source_page_id === 'string' && ref.source_page_id) return ref.source_page_id;
  const pins = await deps.pinsOfScope(ref.lineage_id ?? null);
  return pins.find((p) => p.id === ref.id)?.source_page_id ?? null;
}

export async function performAction(deps: ActionDeps, n: Normalised): Promise<void> {
  switch (n.do) {
    case 'today': {
      const t = await deps.getOrCreateToday();
      deps.open(focusOf(t.page));
      return;
    }
    case 'new': {
      const created = await deps.createNewPage(deps.today());
      deps.open(created?.page ? focusOf(created.page) : null);
      return;
    }
    case 'page': {
      const row = await deps.pageForMention(n.id);
      if (row) deps.open(focusOf(row));
      else deps.notice(NOTICE_PAGE_MISSING);
      return;
    }
    case 'pin': {
      const ref = await deps.pinForReference(n.id);
      if (!ref) return deps.notice(NOTICE_PIN_MISSING);
      const source = await pinSourcePage(deps, ref);
      if (!source) return deps.notice(NOTICE_PIN_PAGE_GONE);
      const row = await deps.pageForMention(source);
      if (row) deps.open(focusOf(row), { revealPin: n.id });
      else deps.notice(NOTICE_PIN_PAGE_GONE);
      return;
    }
    case 'capture':
    case 'attach': {
      const t = await deps.getOrCreateToday();
      deps.open(focusOf(t.page), n.do === 'capture' ? { capture: n.text } : { attach: n.path });
      return;
    }
    case 'ignore':
      deps.log('desktop action ignored:', n.reason);
      return;
  }
}

// One drain: takes what the queue holds now, so overlapping drains never
// perform an action twice.
export async function drainActions(deps: ActionDeps): Promise<void> {
  let actions: Action[];
  try {
    actions = await deps.take();
  } catch {
    return;
  }
  if (!Array.isArray(actions)) return;
  for (const action of actions) {
    try {
      await performAction(deps, normaliseAction(action));
    } catch (e) {
      deps.log('desktop action failed:', action, e);
    }
  }
}

// The local date "YYYY-MM-DD" of the page's clock.
export function localDate(now: Date = new Date()): string {
  const y = now.getFullYear();
  const m = String(now.getMonth() + 1).padStart(2, '0');
  const d = String(now.getDate()).padStart(2, '0');
  return `${y}-${m}-${d}`;
}
