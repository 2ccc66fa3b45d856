// A trail made from the @ menu, with a fresh page on it: three writes (the
// trail, the page, the link). When a later one fails the earlier ones are
// taken back, so a failure never leaves a trail without its page or a page
// that was meant to be on a trail.
import type { Lineage, PageWithLines } from '../../shell/commands';

export interface TrailWrites {
  create_lineage(name: string, mode: 'discrete' | 'continuous', parentId: string | null): Promise<Lineage | null>;
  create_new_page(date: string): Promise<PageWithLines | null>;
  set_focus_lineage(pageId: string, lineageId: string): Promise<unknown>;
  delete_lineage(lineageId: string): Promise<unknown>;
  delete_focus(pageId: string): Promise<unknown>;
}

export interface TrailAsk {
  name: string;
  // anything but 'continuous' makes a discrete trail
  mode?: string;
  parentId: string | null;
  // the new page's day
  date: string;
}

// The write that failed: 'create' the trail, 'open' its page, 'link' the two.
export type TrailStep = 'create' | 'open' | 'link';

export type TrailMade =
  | { ok: true; trail: { id: string }; page: PageWithLines }
  | { ok: false; step: TrailStep; error: unknown };

const missing = (what: string) => new Error(`no ${what} in the answer`);

export async function makeTrailWithPage(w: TrailWrites, ask: TrailAsk): Promise<TrailMade> {
  const mode = ask.mode === 'continuous' ? 'continuous' : 'discrete';
  let trailId: string;
  try {
    const t = await w.create_lineage(ask.name, mode, ask.parentId);
    if (typeof t?.id !== 'string') throw missing('trail');
    trailId = t.id;
  } catch (error) {
    return { ok: false, step: 'create', error };
  }
  let fresh: PageWithLines;
  try {
    const p = await w.create_new_page(ask.date);
    if (typeof p?.page?.id !== 'string') throw missing('page');
    fresh = p;
  } catch (error) {
    await undo(() => w.delete_lineage(trailId), 'trail');
    return { ok: false, step: 'open', error };
  }
  try {
    await w.set_focus_lineage(fresh.page.id, trailId);
  } catch (error) {
    // The link may have landed even though its answer did not: the page
    // goes first, so the trail's removal has nothing of it to move.
    await undo(() => w.delete_focus(fresh.page.id), 'page');
    await undo(() => w.delete_lineage(trailId), 'trail');
    return { ok: false, step: 'link', error };
  }
  return { ok: true, trail: { id: trailId }, page: fresh };
}

// A failed undo is logged; the failure the caller hears is the write's own.
async function undo(take: () => Promise<unknown>, what: string): Promise<void> {
  try {
    await take();
  } catch (e) {
    console.warn(`page: could not take back the new ${what}:`, e);
  }
}
